"""The rules facade: the rule context and evaluation records and the issue
suppressions. The registry lives in ``quelmark.rules.registry`` and is not
imported here (the rules themselves import this package)."""

from quelmark.rules.base import RuleContext, RuleEvaluation
from quelmark.rules.suppression_filter import (
    SuppressedIssue,
    SuppressionResult,
    SuppressionSet,
    apply_suppressions,
)

__all__ = [
    "RuleContext",
    "RuleEvaluation",
    "SuppressedIssue",
    "SuppressionResult",
    "SuppressionSet",
    "apply_suppressions",
]
