"""The rules facade: the rule context and evaluation records, and the issue
suppressions once their module is built. The registry lives in
``quelmark.rules.registry`` and is not imported here."""

from quelmark.rules.base import RuleContext, RuleEvaluation

__all__ = ["RuleContext", "RuleEvaluation"]
