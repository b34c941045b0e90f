"""What a rule sees (``RuleContext``) and what it returns (``RuleEvaluation``)."""

from quelmark._records import RuleContext, RuleEvaluation

__all__ = ["RuleContext", "RuleEvaluation"]
