"""The rule registry: the rules a policy evaluation runs, in a fixed order.

The order is the order of the rule trace and decides which of two issues with
one id survives de-duplication (the earlier rule wins).
"""

from collections.abc import Callable, Sequence
from typing import Any, Protocol

from quelmark.rules.base import RuleContext, RuleEvaluation

__all__ = ["RuleRegistry", "default_rule_registry"]


class Rule(Protocol):
    rule_id: str
    description: str

    def evaluate(self, context: RuleContext) -> RuleEvaluation: ...


class RuleRegistry:
    """An ordered collection of rule instances."""

    __slots__ = ("_rules",)

    def __init__(self, rules: Sequence[Rule] = ()) -> None:
        self._rules: tuple[Rule, ...] = tuple(rules)

    @property
    def rules(self) -> tuple[Rule, ...]:
        return self._rules

    def evaluate_all(self, context: RuleContext) -> tuple[RuleEvaluation, ...]:
        """Each rule's evaluation, once per rule, in registry order; nothing is caught."""
        return tuple(rule.evaluate(context) for rule in self._rules)


# Rule classes in registry order. Each is imported when a registry is made, so
# importing this module loads no rule module.
_RULE_FACTORIES: tuple[Callable[[], Any], ...] = ()


def default_rule_registry() -> RuleRegistry:
    """A new registry holding one instance of every built-in rule."""
    return RuleRegistry([factory() for factory in _RULE_FACTORIES])
