"""The rule registry: the rules a policy evaluation runs, in a fixed order.

The order is the order of the rule trace and decides which of two issues with
one id survives de-duplication (the earlier rule wins). It is:

1. ``budget_thresholds`` (overflow, budgets, near capacity, unknown budget keys)
2. ``reserved_region_violation`` (sections in reserved regions)
3. ``unexpected_section_location`` (unmapped sections, code in RAM, RAM sections in flash)
4. ``missing_stack_heap_definition`` (no stack or heap section or marker symbol)
5. ``forbidden_component_placement`` (component symbols in regions forbidden to them)
6. ``advanced_memory_policies`` (DMA, cacheability and retention placement)
7. ``ota_partition_fit`` (partition limits, OTA slot fit)
"""

from collections.abc import Sequence
from typing import Protocol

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


def _rule_classes() -> tuple[type, ...]:
    # Imported when a registry is made, so importing this module loads no rule
    # module (the rules import the rule context from this package).
    from quelmark.rules.evaluators.attribute_policy_rule import AdvancedMemoryPolicyRule
    from quelmark.rules.evaluators.budget_rule import BudgetThresholdRule
    from quelmark.rules.evaluators.forbidden_placement_rule import (
        ForbiddenComponentPlacementRule,
    )
    from quelmark.rules.evaluators.ota_fit_rule import OtaPartitionFitRule
    from quelmark.rules.evaluators.placement_rules import (
        ReservedRegionViolationRule,
        UnexpectedSectionLocationRule,
    )
    from quelmark.rules.evaluators.stack_heap_rule import MissingStackHeapDefinitionRule

    return (
        BudgetThresholdRule,
        ReservedRegionViolationRule,
        UnexpectedSectionLocationRule,
        MissingStackHeapDefinitionRule,
        ForbiddenComponentPlacementRule,
        AdvancedMemoryPolicyRule,
        OtaPartitionFitRule,
    )


def default_rule_registry() -> RuleRegistry:
    """A new registry holding one instance of every built-in rule, in registry order."""
    return RuleRegistry([rule_class() for rule_class in _rule_classes()])
