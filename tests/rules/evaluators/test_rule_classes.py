"""What every policy rule class shares: its class attributes, a constructor
without arguments and without state, `evaluate(context)` by position or by
keyword returning a RuleEvaluation whose issues are a new list and whose notes
are left out, the RuleEvaluation looked up on the module at each call, and the
host names each module binds when it loads."""

import importlib

import pytest
from rule_support import make_context

import quelmark.domain
import quelmark.rules.base
from quelmark.rules.base import RuleEvaluation

EVALUATORS = "quelmark.rules.evaluators."

# (module, class, rule_id, description, names bound from quelmark.domain)
RULES = [
    (
        "placement_rules",
        "ReservedRegionViolationRule",
        "reserved_region_violation",
        "Detects placements in reserved memory regions.",
        (),
    ),
    (
        "placement_rules",
        "UnexpectedSectionLocationRule",
        "unexpected_section_location",
        "Detects suspicious section locations and unmapped regions.",
        (),
    ),
    (
        "stack_heap_rule",
        "MissingStackHeapDefinitionRule",
        "missing_stack_heap_definition",
        "Checks stack/heap hint presence from normalized model.",
        ("Issue", "IssueCategory", "IssueSeverity"),
    ),
    (
        "forbidden_placement_rule",
        "ForbiddenComponentPlacementRule",
        "forbidden_component_placement",
        "Flags symbols belonging to restricted components in forbidden regions.",
        ("Issue", "IssueCategory", "IssueSeverity"),
    ),
    (
        "attribute_policy_rule",
        "AdvancedMemoryPolicyRule",
        "advanced_memory_policies",
        "Checks DMA/cacheability/retention section placement policies.",
        ("Issue", "IssueCategory", "IssueSeverity", "MemoryRegion", "MemoryRegionCategory"),
    ),
    (
        "ota_fit_rule",
        "OtaPartitionFitRule",
        "ota_partition_fit",
        "Checks static partition limits and OTA slot fit constraints.",
        ("Issue", "IssueCategory", "IssueSeverity"),
    ),
]

RULE_PARAMS = [pytest.param(*row, id=row[2]) for row in RULES]


def rule_class(module_name, class_name):
    return getattr(importlib.import_module(EVALUATORS + module_name), class_name)


@pytest.mark.parametrize(("module_name", "class_name", "rule_id", "description", "_"), RULE_PARAMS)
def test_class_attributes_and_stateless_instances(module_name, class_name, rule_id, description, _):
    cls = rule_class(module_name, class_name)
    assert cls.rule_id == rule_id
    assert cls.description == description
    rule = cls()
    assert rule.rule_id == rule_id
    assert not hasattr(rule, "__dict__")
    with pytest.raises(TypeError):
        cls(None)


@pytest.mark.parametrize(("module_name", "class_name", "rule_id", "_d", "_n"), RULE_PARAMS)
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_evaluation_record(module_name, class_name, rule_id, _d, _n, by_keyword):
    rule = rule_class(module_name, class_name)()
    context = make_context()
    first = rule.evaluate(context=context) if by_keyword else rule.evaluate(context)
    second = rule.evaluate(context)
    assert type(first) is RuleEvaluation
    assert first.rule_id == rule_id
    assert first.notes == ()
    assert first == second
    if first.issues:
        assert type(first.issues) is list
        assert first.issues is not second.issues
        assert first.issues[0] is not second.issues[0]


@pytest.mark.parametrize(("module_name", "class_name", "_r", "_d", "domain_names"), RULE_PARAMS)
def test_module_binds_the_names_it_imports(module_name, class_name, _r, _d, domain_names):
    module = importlib.import_module(EVALUATORS + module_name)
    for name in domain_names:
        assert getattr(module, name) is getattr(quelmark.domain, name)
    for name in ("RuleContext", "RuleEvaluation"):
        assert getattr(module, name) is getattr(quelmark.rules.base, name)
    assert class_name in module.__all__


@pytest.mark.parametrize(("module_name", "class_name", "rule_id", "_d", "_n"), RULE_PARAMS)
def test_evaluation_class_is_looked_up_on_the_module_per_call(
    monkeypatch, module_name, class_name, rule_id, _d, _n
):
    module = importlib.import_module(EVALUATORS + module_name)
    calls = []

    def recording_evaluation(**kwargs):
        calls.append(kwargs)
        return "made"

    monkeypatch.setattr(module, "RuleEvaluation", recording_evaluation)
    assert getattr(module, class_name)().evaluate(make_context()) == "made"
    assert len(calls) == 1 and calls[0]["rule_id"] == rule_id
