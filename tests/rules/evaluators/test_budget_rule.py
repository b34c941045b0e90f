"""The budget and capacity rule: the class and its module, each check and how
the checks combine, the exact texts, the three-decimal number form on hard
values, exact number comparisons, inputs left unchanged, and a property test
that holds `evaluate` to `reference_evaluate`, a plain-Python reading of the
same rule, over generated utilisation mappings, budgets, thresholds and
already reported ids.
"""

from types import SimpleNamespace

import pytest
from budget_rule_reference import (
    BUDGET_HINT,
    NEAR_HINT,
    OVERFLOW_HINT,
    reference_evaluate,
    warning,
)
from hypothesis import given, settings
from hypothesis import strategies as st

import quelmark.domain
import quelmark.rules.base
from quelmark.config import QuelmarkConfig
from quelmark.config.loader import BudgetsConfig, PoliciesConfig
from quelmark.domain import (
    AnalysisReport,
    Issue,
    IssueCategory,
    IssueSeverity,
    ReportMetadata,
    ReportSummary,
)
from quelmark.rules.base import RuleContext, RuleEvaluation
from quelmark.rules.evaluators import budget_rule

BudgetThresholdRule = budget_rule.BudgetThresholdRule


# ---- building contexts ----


def make_context(utilization=None, flash=None, ram=None, threshold=None, existing=()):
    """A context of the shared records and the real configuration classes."""
    issues = [
        Issue(
            id=issue_id,
            severity=IssueSeverity.INFO,
            category=IssueCategory.POLICY,
            title="t",
            description="d",
            remediation_hint="h",
        )
        for issue_id in existing
    ]
    report = AnalysisReport(
        metadata=ReportMetadata(),
        summary=ReportSummary(utilization_by_region=dict(utilization or {})),
        issues=issues,
    )
    config = QuelmarkConfig(
        policies=PoliciesConfig(warn_on_near_capacity_ratio=threshold),
        budgets=BudgetsConfig(flash=dict(flash or {}), ram=dict(ram or {})),
    )
    return RuleContext(model=None, report=report, config=config)


def make_stand_in_context(utilization=None, flash=None, ram=None, threshold=None, existing=()):
    """Only the attributes the rule reads, on plain objects."""
    report = SimpleNamespace(
        issues=tuple(SimpleNamespace(id=issue_id) for issue_id in existing),
        summary=SimpleNamespace(utilization_by_region=dict(utilization or {})),
    )
    config = SimpleNamespace(
        policies=SimpleNamespace(warn_on_near_capacity_ratio=threshold),
        budgets=SimpleNamespace(flash=dict(flash or {}), ram=dict(ram or {})),
    )
    return SimpleNamespace(model=None, report=report, config=config)


CONTEXT_KINDS = [
    pytest.param(make_context, id="records"),
    pytest.param(make_stand_in_context, id="stand_ins"),
]


def evaluate(**inputs):
    return BudgetThresholdRule().evaluate(make_context(**inputs))


def ids_of(evaluation):
    return [issue.id for issue in evaluation.issues]


# ---- the class and the module ----


def test_class_attributes_and_stateless_instances():
    assert BudgetThresholdRule.rule_id == "budget_thresholds"
    assert BudgetThresholdRule.description == "Checks region overflow and capacity thresholds."
    rule = BudgetThresholdRule()
    assert rule.rule_id == "budget_thresholds"
    assert not hasattr(rule, "__dict__")
    with pytest.raises(TypeError):
        BudgetThresholdRule(None)


def test_module_binds_the_names_it_imports():
    for name in ("Issue", "IssueCategory", "IssueSeverity"):
        assert getattr(budget_rule, name) is getattr(quelmark.domain, name)
    for name in ("RuleContext", "RuleEvaluation"):
        assert getattr(budget_rule, name) is getattr(quelmark.rules.base, name)
    assert budget_rule.__all__ == ("BudgetThresholdRule",)


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_evaluation_record(by_keyword):
    context = make_context({"RAM": 1.5})
    rule = BudgetThresholdRule()
    result = rule.evaluate(context=context) if by_keyword else rule.evaluate(context)
    assert type(result) is RuleEvaluation
    assert result.rule_id == "budget_thresholds"
    assert type(result.issues) is list
    assert ids_of(result) == ["overflow.RAM"]
    assert result.notes == ()


def test_each_call_returns_new_issues():
    context = make_context({"RAM": 1.5})
    rule = BudgetThresholdRule()
    first, second = rule.evaluate(context), rule.evaluate(context)
    assert first == second
    assert first.issues is not second.issues
    assert first.issues[0] is not second.issues[0]


def test_evaluation_class_is_looked_up_on_the_module_per_call(monkeypatch):
    calls = []

    def recording_evaluation(**kwargs):
        calls.append(kwargs)
        return "made"

    monkeypatch.setattr(budget_rule, "RuleEvaluation", recording_evaluation)
    assert BudgetThresholdRule().evaluate(make_context()) == "made"
    assert calls == [{"rule_id": "budget_thresholds", "issues": []}]


# ---- the four kinds, in full ----


def test_overflow_issue_in_full():
    (issue,) = evaluate(utilization={"RAM": 1.25}).issues
    assert issue == Issue(
        id="overflow.RAM",
        severity=IssueSeverity.ERROR,
        category=IssueCategory.OVERFLOW,
        title="Region overflow detected",
        description="Region RAM utilization ratio is 1.250, above 1.000.",
        affected_entities=("RAM",),
        remediation_hint=OVERFLOW_HINT,
    )
    assert type(issue.affected_entities) is tuple


def test_budget_and_near_capacity_issues_in_full():
    budget, near = evaluate(utilization={"SRAM": 0.95}, ram={"SRAM": 0.8}, threshold=0.9).issues
    assert budget == warning(
        "budget.SRAM",
        "Region budget threshold exceeded",
        "Region SRAM utilization is 0.950, above configured budget 0.800.",
        "SRAM",
        BUDGET_HINT,
    )
    assert near == warning(
        "near_capacity.SRAM",
        "Region near capacity",
        "Region SRAM utilization is 0.950, near configured threshold 0.900.",
        "SRAM",
        NEAR_HINT,
    )


def test_unknown_budget_region_issue_in_full():
    (issue,) = evaluate(flash={"QSPI": 0.5}).issues
    assert issue.id == "unknown_budget_region.QSPI"
    assert issue.severity is IssueSeverity.WARNING
    assert issue.category is IssueCategory.POLICY
    assert issue.title == "Configured budget references unknown region"
    assert issue.description == (
        "`quelmark.toml` configures a budget for region `QSPI`, but no region by that name was "
        "found in the firmware. The budget is silently ignored. Likely causes: a typo in the "
        "budget key, a region renamed in the linker file without updating `quelmark.toml`, or a "
        "region that only exists in a different build variant."
    )
    assert issue.remediation_hint == (
        "Run `quelmark analyze` and check the report's Memory Layout section for the exact "
        "region name; update `quelmark.toml` `[budgets]` keys to match. Suppress with "
        "`id=unknown_budget_region.QSPI` if the mismatch is intentional (e.g. shared config "
        "across build variants)."
    )
    assert issue.affected_entities == ("QSPI",)


def test_names_go_into_ids_and_texts_unchanged():
    name = " Ram 𝔸%s{0}\n"
    overflow, unknown = evaluate(utilization={name: 2.0}, flash={"%U ": None}).issues
    assert overflow.id == f"overflow.{name}"
    assert overflow.description == f"Region {name} utilization ratio is 2.000, above 1.000."
    assert overflow.affected_entities == (name,)
    assert unknown.id == "unknown_budget_region.%U "
    assert "region `%U `, but" in unknown.description
    assert "`id=unknown_budget_region.%U ` if" in unknown.remediation_hint


# ---- the checks and how they combine ----

# (utilization, flash, ram, threshold, existing ids, expected ids in order)
CHECK_CASES = [
    pytest.param({}, {}, {}, 0.5, (), [], id="nothing_at_all"),
    pytest.param(
        {},
        {"B": 0.5, "A": None},
        {"C": 0.1},
        None,
        (),
        ["unknown_budget_region.A", "unknown_budget_region.B", "unknown_budget_region.C"],
        id="no_regions_every_budget_key_unknown_in_key_order",
    ),
    pytest.param({"R": 1.0}, {}, {}, None, (), [], id="exactly_full_no_overflow"),
    pytest.param(
        {"R": 1.0}, {}, {}, 1.0, (), ["near_capacity.R"], id="exactly_full_near_at_threshold_1"
    ),
    pytest.param({"R": 1}, {}, {}, None, (), [], id="int_ratio_1_no_overflow"),
    pytest.param(
        {"R": 1.0000000000000002}, {}, {}, 0.5, (), ["overflow.R"], id="just_over_full_overflow"
    ),
    pytest.param({"R": 0.8}, {"R": 0.8}, {}, None, (), [], id="ratio_equal_to_budget_no_issue"),
    pytest.param(
        {"R": 0.9}, {}, {}, 0.9, (), ["near_capacity.R"], id="ratio_equal_to_threshold_inclusive"
    ),
    pytest.param({"R": 0.8999999999999999}, {}, {}, 0.9, (), [], id="ratio_just_below_threshold"),
    pytest.param({"R": 0.99}, {}, {}, None, (), [], id="threshold_none_no_near"),
    pytest.param({"R": 1.0}, {}, {}, 1.01, (), [], id="threshold_above_1_no_near"),
    pytest.param({"R": 1.5}, {}, {}, 0.5, (), ["overflow.R"], id="overflow_excludes_near_capacity"),
    pytest.param(
        {"R": 1.5},
        {"R": 0.9},
        {},
        None,
        (),
        ["overflow.R", "budget.R"],
        id="overflow_and_budget_together",
    ),
    pytest.param(
        {"R": 0.95},
        {"R": 0.8},
        {},
        0.9,
        (),
        ["budget.R", "near_capacity.R"],
        id="budget_then_near_capacity",
    ),
    pytest.param(
        {"R": 0.95},
        {"R": 0.8},
        {},
        0.9,
        ("budget.R",),
        [],
        id="reported_budget_holds_back_budget_and_near",
    ),
    pytest.param(
        {"R": 1.5},
        {"R": 0.8},
        {},
        0.9,
        ("budget.R",),
        ["overflow.R"],
        id="reported_budget_leaves_overflow",
    ),
    pytest.param(
        {"R": 1.5},
        {"R": 0.8},
        {},
        0.9,
        ("overflow.R",),
        ["budget.R"],
        id="reported_overflow_withheld_only",
    ),
    pytest.param(
        {"R": 0.95},
        {"R": 0.8},
        {},
        0.9,
        ("near_capacity.R",),
        ["budget.R"],
        id="reported_near_capacity_withheld_only",
    ),
    pytest.param(
        {"R": 0.95},
        {"R": 0.8},
        {},
        0.9,
        ("overflow.R", "budget.S", "near_capacity.S"),
        ["budget.R", "near_capacity.R"],
        id="reported_ids_of_other_kinds_or_regions_do_not_matter",
    ),
    pytest.param(
        {"SRAM": 0.7},
        {"SRAM": 0.5},
        {"SRAM": 0.9},
        None,
        (),
        [],
        id="ram_budget_wins_over_flash",
    ),
    pytest.param(
        {"SRAM": 0.7},
        {"SRAM": 0.9},
        {"SRAM": 0.5},
        None,
        (),
        ["budget.SRAM"],
        id="ram_budget_wins_even_when_lower",
    ),
    pytest.param(
        {"SRAM": 0.7},
        {"SRAM": 0.5},
        {"SRAM": None},
        None,
        (),
        [],
        id="ram_none_cancels_flash_budget",
    ),
    pytest.param(
        {"R": 5.0},
        {"R": None, "GONE": None},
        {},
        None,
        (),
        ["overflow.R", "unknown_budget_region.GONE"],
        id="none_budget_no_check_but_key_still_configured",
    ),
    pytest.param(
        {"RAM": 0.95},
        {},
        {"ram": 0.1},
        None,
        (),
        ["unknown_budget_region.ram"],
        id="budget_key_case_differs_from_region",
    ),
    pytest.param(
        {"RAM": 0.95},
        {"RAM ": 0.1},
        {},
        None,
        (),
        ["unknown_budget_region.RAM "],
        id="budget_key_with_blank_not_trimmed",
    ),
    pytest.param(
        {},
        {"X": 0.5},
        {},
        None,
        ("unknown_budget_region.X",),
        [],
        id="reported_unknown_budget_withheld",
    ),
    pytest.param(
        {"flash": 2.0, "RAM": 2.0, "DTCM": 2.0},
        {},
        {},
        None,
        (),
        ["overflow.DTCM", "overflow.RAM", "overflow.flash"],
        id="regions_in_code_point_order",
    ),
    pytest.param(
        {"b": 2.0, "B": 0.95, "ä": 2.0, "a": 0.1},
        {"z": 0.1, "B": 0.9, "Z": 0.1},
        {},
        0.9,
        (),
        [
            "budget.B",
            "near_capacity.B",
            "overflow.b",
            "overflow.ä",
            "unknown_budget_region.Z",
            "unknown_budget_region.z",
        ],
        id="per_region_kinds_then_unknown_keys",
    ),
]


@pytest.mark.parametrize("make", CONTEXT_KINDS)
@pytest.mark.parametrize(
    ("utilization", "flash", "ram", "threshold", "existing", "expected"), CHECK_CASES
)
def test_checks(make, utilization, flash, ram, threshold, existing, expected):
    context = make(utilization, flash, ram, threshold, existing)
    result = BudgetThresholdRule().evaluate(context)
    assert ids_of(result) == expected
    assert result.issues == reference_evaluate(context)


def test_overflow_compares_the_full_value_but_shows_three_decimals():
    (issue,) = evaluate(utilization={"R": 1.0004}).issues
    assert issue.description.endswith("utilization ratio is 1.000, above 1.000.")


# ---- exact comparisons ----

# (ratio, budget, whether ratio > budget); a comparison through doubles gets these wrong.
EXACT_COMPARISONS = [
    pytest.param(2**53 + 1, float(2**53), True, id="int_above_float_past_2_53"),
    pytest.param(float(2**53), 2**53 + 1, False, id="float_below_int_past_2_53"),
    pytest.param(2**80 + 1, 2**80, True, id="huge_ints"),
    pytest.param(True, 0.5, True, id="bool_ratio"),
    pytest.param(1, 1.0, False, id="int_equal_to_float"),
]


@pytest.mark.parametrize(("ratio", "budget", "above"), EXACT_COMPARISONS)
def test_numbers_compare_exactly_by_value(ratio, budget, above):
    result = evaluate(utilization={"R": ratio}, flash={"R": budget})
    assert ("budget.R" in ids_of(result)) is above


# ---- the number form ----

# (value, its three-decimal form)
NUMBER_FORMS = [
    pytest.param(0.0005, "0.001", id="0.0005_above_the_tie_rounds_up"),
    pytest.param(1.0005, "1.000", id="1.0005_below_the_tie_rounds_down"),
    pytest.param(2.675, "2.675", id="2.675"),
    pytest.param(1.0004, "1.000", id="1.0004"),
    pytest.param(0.0625, "0.062", id="exact_tie_to_even_down"),
    pytest.param(0.1875, "0.188", id="exact_tie_to_even_up"),
    pytest.param(0.9995, "1.000", id="0.9995_carries_into_units"),
    pytest.param(-0.0004, "-0.000", id="tiny_negative_keeps_its_sign"),
    pytest.param(-0.0, "-0.000", id="negative_zero"),
    pytest.param(1e-7, "0.000", id="1e-7"),
    pytest.param(123456789.0125, "123456789.013", id="large_with_fraction"),
    pytest.param(1e300, str(int(1e300)) + ".000", id="1e300_every_digit"),
    pytest.param(0, "0.000", id="int_0"),
    pytest.param(1, "1.000", id="int_1"),
    pytest.param(-3, "-3.000", id="int_negative"),
    pytest.param(2**80 + 1, "1208925819614629174706177.000", id="int_past_float_precision"),
    pytest.param(True, "1.000", id="bool_true"),
]


@pytest.mark.parametrize(("value", "text"), NUMBER_FORMS)
def test_number_form_of_the_budget(value, text):
    # A ratio above any of these values makes the budget issue show the value.
    (issue,) = evaluate(utilization={"R": 10**400}, flash={"R": value}).issues[1:]
    assert issue.description.endswith(f"above configured budget {text}.")


def test_number_form_of_ratio_and_threshold():
    budget, near = evaluate(utilization={"R": 0.9995}, flash={"R": 0.0625}, threshold=0.0005).issues
    assert budget.description == "Region R utilization is 1.000, above configured budget 0.062."
    assert near.description == "Region R utilization is 1.000, near configured threshold 0.001."


def test_huge_int_ratio_is_written_exactly():
    (issue,) = evaluate(utilization={"R": 10**400}).issues
    assert issue.description == f"Region R utilization ratio is {10**400}.000, above 1.000."


# ---- inputs and host errors ----


def test_inputs_are_not_changed():
    context = make_context(
        {"RAM": 0.95, "FLASH": 1.5},
        {"RAM": 0.5, "X": 0.1},
        {"RAM": 0.9, "Y": None},
        0.9,
        existing=("budget.FLASH",),
    )
    report, config = context.report, context.config
    issues = list(report.issues)
    budgets = (dict(config.budgets.flash), dict(config.budgets.ram))
    utilization = dict(report.summary.utilization_by_region)
    BudgetThresholdRule().evaluate(context)
    assert report.issues == issues
    assert (config.budgets.flash, config.budgets.ram) == budgets
    assert list(config.budgets.flash) == ["RAM", "X"]
    assert report.summary.utilization_by_region == utilization


ERROR_CASES = [
    pytest.param({"utilization": {"R": "full"}}, TypeError, id="ratio_not_a_number"),
    pytest.param({"utilization": {"R": 0.5}, "flash": {"R": "x"}}, TypeError, id="budget_text"),
    pytest.param({"utilization": {"R": 0.5}, "threshold": "x"}, TypeError, id="threshold_text"),
    pytest.param({"utilization": {"R": 1.5, 2: 1.5}}, TypeError, id="names_not_comparable"),
]


@pytest.mark.parametrize(("inputs", "error"), ERROR_CASES)
def test_host_errors_pass_through(inputs, error):
    with pytest.raises(error):
        evaluate(**inputs)


def test_missing_attribute_passes_through():
    context = make_stand_in_context({"R": 0.5})
    del context.config.budgets.ram
    with pytest.raises(AttributeError, match="ram"):
        BudgetThresholdRule().evaluate(context)


# ---- against the reference ----

NAMES = st.sampled_from(["RAM", "ram", "Ram", "FLASH", "flash", "DTCM", "a", "B", "ä", "𝔸", ""])
RATIOS = st.one_of(
    st.floats(min_value=0.0, max_value=2.0, allow_nan=False),
    st.sampled_from([1.0, 0.9, 0.8, 1.0000000000000002, 0.9999999999999999, 0.0005, 1.0005]),
    st.integers(min_value=0, max_value=3),
)
BUDGETS = st.dictionaries(NAMES, st.one_of(st.none(), RATIOS), max_size=4)
PREFIXES = ["overflow.", "budget.", "near_capacity.", "unknown_budget_region."]
EXISTING = st.lists(st.builds(str.__add__, st.sampled_from(PREFIXES), NAMES), max_size=6)


@settings(max_examples=300, deadline=None)
@given(
    utilization=st.dictionaries(NAMES, RATIOS, max_size=6),
    flash=BUDGETS,
    ram=BUDGETS,
    threshold=st.one_of(st.none(), RATIOS),
    existing=EXISTING,
)
def test_matches_reference(utilization, flash, ram, threshold, existing):
    context = make_context(utilization, flash, ram, threshold, existing)
    result = BudgetThresholdRule().evaluate(context)
    expected = reference_evaluate(context)
    assert result.issues == expected
    assert len(set(ids_of(result))) == len(expected)
