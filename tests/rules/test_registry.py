"""Tests for the rule registry."""

import pytest

from quelmark.domain import AnalysisReport, ReportMetadata, ReportSummary
from quelmark.rules.base import RuleContext, RuleEvaluation
from quelmark.rules.registry import RuleRegistry, default_rule_registry
from quelmark.toolchains.base import NormalizedBuildModel


class RecordingRule:
    """Returns a fixed evaluation and notes each call in a shared log."""

    def __init__(self, rule_id, log, result=None):
        self.rule_id = rule_id
        self.description = f"rule {rule_id}"
        self.log = log
        self.result = RuleEvaluation(rule_id) if result is None else result

    def evaluate(self, context):
        self.log.append((self.rule_id, context))
        return self.result


class FailingRule:
    rule_id = "failing"
    description = "always raises"

    def __init__(self, error):
        self.error = error

    def evaluate(self, context):
        raise self.error


@pytest.fixture
def context():
    report = AnalysisReport(ReportMetadata("board"), ReportSummary())
    return RuleContext(NormalizedBuildModel("gnu"), report, config=None)


def test_evaluates_each_rule_once_in_order(context):
    log = []
    rules = [RecordingRule(rule_id, log) for rule_id in ("c", "a", "b")]
    results = RuleRegistry(rules).evaluate_all(context)
    assert type(results) is tuple
    assert [rule_id for rule_id, _ in log] == ["c", "a", "b"]
    assert all(seen is context for _, seen in log)
    assert all(result is rule.result for result, rule in zip(results, rules, strict=True))


def test_results_are_returned_unchanged(context):
    # Whatever a rule returns is passed on as is, duplicates and stand-ins included.
    shared = RuleEvaluation("dup", notes=("n",))
    stand_in = object()
    log = []
    rules = [
        RecordingRule("dup", log, shared),
        RecordingRule("dup", log, shared),
        RecordingRule("odd", log, stand_in),
    ]
    results = RuleRegistry(rules).evaluate_all(context)
    assert len(results) == 3
    assert results[0] is shared and results[1] is shared and results[2] is stand_in


def test_same_rule_object_twice_runs_twice(context):
    log = []
    rule = RecordingRule("twice", log)
    assert len(RuleRegistry([rule, rule]).evaluate_all(context)) == 2
    assert len(log) == 2


def test_registry_keeps_its_own_order_after_the_input_changes(context):
    log = []
    rules = [RecordingRule("a", log), RecordingRule("b", log)]
    registry = RuleRegistry(rules)
    rules.append(RecordingRule("c", log))
    registry.evaluate_all(context)
    assert [rule_id for rule_id, _ in log] == ["a", "b"]


def test_empty_registry_returns_an_empty_tuple(context):
    assert RuleRegistry([]).evaluate_all(context) == ()
    assert RuleRegistry().evaluate_all(context) == ()


# Exception types, not instances: a raised instance keeps its traceback (and
# the records in its frames) for as long as the parameter lives.
@pytest.mark.parametrize("error_type", [ValueError, KeyError, RuntimeError, KeyboardInterrupt])
def test_a_rule_exception_propagates_unchanged(context, error_type):
    error = error_type("from the rule")
    log = []
    registry = RuleRegistry(
        [RecordingRule("before", log), FailingRule(error), RecordingRule("after", log)]
    )
    with pytest.raises(error_type) as raised:
        registry.evaluate_all(context)
    assert raised.value is error
    assert [rule_id for rule_id, _ in log] == ["before"]


def test_default_registry_is_new_on_each_call():
    first, second = default_rule_registry(), default_rule_registry()
    assert isinstance(first, RuleRegistry) and isinstance(second, RuleRegistry)
    assert first is not second
    assert [type(rule) for rule in first.rules] == [type(rule) for rule in second.rules]


def test_default_registry_holds_every_rule_once_in_order():
    rule_ids = [rule.rule_id for rule in default_rule_registry().rules]
    assert rule_ids == [
        "budget_thresholds",
        "reserved_region_violation",
        "unexpected_section_location",
        "missing_stack_heap_definition",
        "forbidden_component_placement",
        "advanced_memory_policies",
        "ota_partition_fit",
    ]
