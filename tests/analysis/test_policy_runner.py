"""Policy engine: the names the module binds, the result record and its debug
mapping, merging report and rule issues (the first of each id wins),
suppressions applied after de-duplication, the canonical order, the blocking
verdict and its settings (read only when an issue reaches them), errors
passing through unchanged, and a run with the real rule registry.

Fake rules replace the registry on the module so each case controls exactly
which issues the rules produce.
"""

import copy
import importlib
import subprocess
import sys
from types import SimpleNamespace

import pytest

from quelmark.analysis import policy_runner
from quelmark.config import QuelmarkConfig, load_config
from quelmark.config.loader import PoliciesConfig
from quelmark.domain import (
    AnalysisReport,
    Issue,
    IssueCategory,
    IssueSeverity,
    ReportMetadata,
    ReportSummary,
)
from quelmark.parsers.models import ToolchainKind
from quelmark.rules import RuleContext, RuleEvaluation, SuppressedIssue, SuppressionSet
from quelmark.rules.registry import RuleRegistry
from quelmark.toolchains.base import NormalizedBuildModel

PolicyEvaluationResult = policy_runner.PolicyEvaluationResult
evaluate_policies = policy_runner.evaluate_policies
deduplicate_issues = policy_runner._deduplicate_issues
is_blocking_issue = policy_runner._is_blocking_issue

ERROR, WARNING, INFO = IssueSeverity.ERROR, IssueSeverity.WARNING, IssueSeverity.INFO
OVERFLOW, POLICY = IssueCategory.OVERFLOW, IssueCategory.POLICY
RESERVED, PLACEMENT = IssueCategory.RESERVED, IssueCategory.PLACEMENT

FIELDS = ("issues", "blocking_issue_ids", "suppressed_issues", "rule_evaluations", "blocking")


# ---- building inputs ----


def make_issue(issue_id, severity="warning", category="policy", title="t"):
    """An issue; severity and category may be given as their value texts."""
    return Issue(
        id=issue_id,
        severity=IssueSeverity(severity),
        category=IssueCategory(category),
        title=title,
        description="d",
        remediation_hint="h",
    )


def make_model():
    return NormalizedBuildModel(toolchain=ToolchainKind.GNU)


def make_report(issues=(), utilization=None):
    return AnalysisReport(
        metadata=ReportMetadata(),
        summary=ReportSummary(utilization_by_region=dict(utilization or {})),
        issues=list(issues),
    )


def make_config(**policies):
    return QuelmarkConfig(policies=PoliciesConfig(**policies))


def stand_in_config(**settings):
    """A configuration stand-in: no suppressions plus only the given settings."""
    policies = SimpleNamespace(
        suppress_issue_ids=(), suppress_issue_prefixes=(), suppress_categories=(), **settings
    )
    return SimpleNamespace(policies=policies)


class FakeRule:
    """Returns the given issues (and notes, when given); records each context."""

    description = "a fake rule"

    def __init__(self, rule_id, issues=(), notes=None):
        self.rule_id = rule_id
        self.issues = list(issues)
        self.notes = notes
        self.contexts = []

    def evaluate(self, context):
        self.contexts.append(context)
        if self.notes is None:
            return RuleEvaluation(rule_id=self.rule_id, issues=list(self.issues))
        return RuleEvaluation(rule_id=self.rule_id, issues=list(self.issues), notes=self.notes)


class RaisingRule:
    rule_id = "raising"
    description = "a rule that fails"

    def __init__(self, error):
        self.error = error

    def evaluate(self, context):
        raise self.error


@pytest.fixture
def use_rules(monkeypatch):
    """Makes the engine's registry hold exactly the given rule objects."""

    def install(*rules):
        monkeypatch.setattr(policy_runner, "default_rule_registry", lambda: RuleRegistry(rules))
        return rules

    return install


def run(report, config=None, model=None):
    return evaluate_policies(
        model if model is not None else make_model(),
        report,
        config if config is not None else make_config(),
    )


def ids_of(issues):
    return [issue.id for issue in issues]


# ---- the module ----


@pytest.mark.parametrize(
    ("name", "source"),
    [
        ("QuelmarkConfig", "quelmark.config"),
        ("AnalysisReport", "quelmark.domain"),
        ("Issue", "quelmark.domain"),
        ("IssueCategory", "quelmark.domain"),
        ("IssueSeverity", "quelmark.domain"),
        ("sort_issues", "quelmark.domain.sorting"),
        ("RuleContext", "quelmark.rules"),
        ("SuppressedIssue", "quelmark.rules"),
        ("SuppressionSet", "quelmark.rules"),
        ("apply_suppressions", "quelmark.rules"),
        ("RuleEvaluation", "quelmark.rules.base"),
        ("default_rule_registry", "quelmark.rules.registry"),
        ("NormalizedBuildModel", "quelmark.toolchains.base"),
    ],
)
def test_binds_the_host_names(name, source):
    assert getattr(policy_runner, name) is getattr(importlib.import_module(source), name)


@pytest.mark.parametrize(
    ("source", "name"),
    [
        ("quelmark.domain.sorting", "sort_issues"),
        ("quelmark.rules", "SuppressionSet"),
        ("quelmark.rules.registry", "default_rule_registry"),
    ],
)
def test_import_fails_when_a_bound_name_is_missing(source, name):
    code = (
        f"import importlib; source = importlib.import_module({source!r}); "
        f"delattr(source, {name!r}); "
        "import quelmark.analysis.policy_runner"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], check=False, capture_output=True, text=True, timeout=120
    )
    assert done.returncode != 0
    assert name in done.stderr


# ---- the result record ----


def make_result(**changes):
    values = {
        "issues": [make_issue("a")],
        "blocking_issue_ids": ("a",),
        "suppressed_issues": (),
        "rule_evaluations": (RuleEvaluation(rule_id="r"),),
        "blocking": True,
    }
    values.update(changes)
    return PolicyEvaluationResult(**values)


def test_record_is_built_by_keyword_and_keeps_its_values():
    values = {name: object() for name in FIELDS}
    result = PolicyEvaluationResult(**values)
    for name in FIELDS:
        assert getattr(result, name) is values[name]


@pytest.mark.parametrize("missing", FIELDS)
def test_record_requires_every_field(missing):
    values = {name: None for name in FIELDS if name != missing}
    with pytest.raises(TypeError):
        PolicyEvaluationResult(**values)


def test_record_is_mutable():
    result = make_result()
    for name in FIELDS:
        value = object()
        setattr(result, name, value)
        assert getattr(result, name) is value


def test_record_is_plain_with_a_fixed_set_of_fields():
    result = make_result()
    assert PolicyEvaluationResult.__bases__ == (object,)
    with pytest.raises(AttributeError):
        result.extra = 1
    assert not hasattr(result, "extra")


def test_record_is_unhashable():
    with pytest.raises(TypeError):
        hash(make_result())


@pytest.mark.parametrize(
    "changed",
    [
        pytest.param(("issues", []), id="issues"),
        pytest.param(("blocking_issue_ids", ()), id="blocking_issue_ids"),
        pytest.param(("suppressed_issues", ("x",)), id="suppressed_issues"),
        pytest.param(("rule_evaluations", ()), id="rule_evaluations"),
        pytest.param(("blocking", False), id="blocking"),
    ],
)
def test_record_equality_is_by_value_over_every_field(changed):
    name, value = changed
    assert make_result() == make_result()
    assert make_result() != make_result(**{name: value})


def test_record_is_not_equal_to_another_kind_of_object():
    result = make_result()
    stand_in = SimpleNamespace(**{name: getattr(result, name) for name in FIELDS})
    assert result != stand_in
    assert result != object()


def test_record_text_lists_the_fields_in_order():
    result = make_result(blocking_issue_ids=("a", "b"))
    text = repr(result)
    assert text.startswith("PolicyEvaluationResult(")
    positions = []
    for name in FIELDS:
        part = f"{name}={getattr(result, name)!r}"
        assert part in text
        positions.append(text.index(part))
    assert positions == sorted(positions)


# ---- one evaluation: nothing found ----


@pytest.mark.parametrize("rule_ids", [(), ("only",), ("c", "a", "b")], ids=["none", "one", "three"])
def test_nothing_found_gives_an_empty_non_blocking_result(use_rules, rule_ids):
    use_rules(*(FakeRule(rule_id) for rule_id in rule_ids))
    result = run(make_report())

    assert result.issues == []
    assert result.blocking_issue_ids == () and type(result.blocking_issue_ids) is tuple
    assert result.suppressed_issues == () and type(result.suppressed_issues) is tuple
    assert result.blocking is False
    assert [evaluation.rule_id for evaluation in result.rule_evaluations] == list(rule_ids)

    debug = result.to_debug_dict()
    assert debug == {
        "blocking": False,
        "blocking_issue_ids": [],
        "issues_total": 0,
        "issues_by_severity": {"info": 0, "warning": 0, "error": 0},
        "suppressed_issues": [],
        "rule_trace": [
            {"rule_id": rule_id, "produced_issue_ids": [], "notes": []} for rule_id in rule_ids
        ],
    }
    for row in debug["rule_trace"]:
        assert type(row["produced_issue_ids"]) is list and type(row["notes"]) is list


# ---- what the rules get and what the result keeps ----


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_rules_get_the_arguments_unchanged_in_one_context(use_rules, by_keyword):
    first, second = use_rules(FakeRule("first"), FakeRule("second"))
    # Stand-ins: the engine itself reads only the report's issues.
    model, report = object(), SimpleNamespace(issues=[])
    config = make_config()
    if by_keyword:
        evaluate_policies(model=model, report=report, config=config)
    else:
        evaluate_policies(model, report, config)

    assert len(first.contexts) == 1 and len(second.contexts) == 1
    context = first.contexts[0]
    assert type(context) is RuleContext
    assert second.contexts[0] is context
    assert context.model is model
    assert context.report is report
    assert context.config is config


def test_the_context_is_built_by_keyword_and_the_registry_called_without_arguments(monkeypatch):
    calls = []

    def context_factory(*args, **kwargs):
        calls.append(("context", args, kwargs))
        return "the context"

    class Registry:
        def evaluate_all(self, *args, **kwargs):
            calls.append(("evaluate_all", args, kwargs))
            return ()

    def registry_factory(*args, **kwargs):
        calls.append(("registry", args, kwargs))
        return Registry()

    monkeypatch.setattr(policy_runner, "RuleContext", context_factory)
    monkeypatch.setattr(policy_runner, "default_rule_registry", registry_factory)
    model, report, config = make_model(), make_report(), make_config()
    evaluate_policies(model, report, config)

    assert calls[0][0] == "context" and calls[0][1] == ()
    assert calls[0][2].keys() == {"model", "report", "config"}
    assert calls[0][2]["model"] is model
    assert calls[0][2]["report"] is report
    assert calls[0][2]["config"] is config
    assert calls[1:] == [("registry", (), {}), ("evaluate_all", ("the context",), {})]


def test_rule_evaluations_is_the_tuple_the_registry_returned(monkeypatch):
    evaluations = (
        RuleEvaluation(rule_id="a", issues=[make_issue("x")]),
        RuleEvaluation(rule_id="b"),
    )
    registry = SimpleNamespace(evaluate_all=lambda context: evaluations)
    monkeypatch.setattr(policy_runner, "default_rule_registry", lambda: registry)

    result = run(make_report())

    assert result.rule_evaluations is evaluations
    assert ids_of(result.issues) == ["x"]


def test_issues_is_the_very_list_sort_issues_returned(use_rules, monkeypatch):
    use_rules(FakeRule("r", [make_issue("b", "error"), make_issue("hide"), make_issue("a")]))
    real_sort = policy_runner.sort_issues
    calls = []

    def recording_sort(issues):
        returned = real_sort(issues)
        calls.append((list(issues), returned))
        return returned

    monkeypatch.setattr(policy_runner, "sort_issues", recording_sort)
    report_issue = make_issue("c", "info")
    result = run(make_report([report_issue]), make_config(suppress_issue_ids=("hide",)))

    assert len(calls) == 1
    given, returned = calls[0]
    # The active issues in de-duplicated order go in; its own list comes out.
    assert ids_of(given) == ["c", "b", "a"]
    assert result.issues is returned
    assert ids_of(result.issues) == ["b", "a", "c"]


def test_suppressions_see_the_deduplicated_issues_and_the_configured_set(use_rules, monkeypatch):
    report_issue = make_issue("dup", title="report")
    use_rules(FakeRule("r", [make_issue("dup", title="rule"), make_issue("x")]))
    real_apply = policy_runner.apply_suppressions
    seen = {}

    class RecordingSet:
        @classmethod
        def from_config(cls, config):
            seen["config"] = config
            seen["set"] = SuppressionSet.from_config(config)
            return seen["set"]

    def recording_apply(*args, **kwargs):
        seen["args"], seen["kwargs"] = args, kwargs
        return real_apply(*args, **kwargs)

    monkeypatch.setattr(policy_runner, "SuppressionSet", RecordingSet)
    monkeypatch.setattr(policy_runner, "apply_suppressions", recording_apply)
    config = make_config(suppress_issue_prefixes=("d",))
    result = run(make_report([report_issue]), config)

    assert seen["config"] is config
    assert seen["kwargs"] == {}
    issues, suppressions = seen["args"]
    assert suppressions is seen["set"]
    assert ids_of(issues) == ["dup", "x"] and issues[0] is report_issue
    assert type(result.suppressed_issues) is tuple
    assert result.suppressed_issues == (
        SuppressedIssue(issue=report_issue, reason="issue_prefix:d"),
    )


# ---- merging and de-duplication ----

# (report issues, issues of each rule in registry order, kept title per id);
# every issue is a (id, title) warning, so the result is ordered by id.
MERGE_CASES = [
    pytest.param([("a", "report")], [[("a", "rule")]], {"a": "report"}, id="report_beats_rule"),
    pytest.param(
        [], [[("a", "first")], [("a", "second")]], {"a": "first"}, id="earlier_rule_beats_later"
    ),
    pytest.param(
        [("b", "report")],
        [[("a", "r1"), ("b", "r1")], [("b", "r2"), ("a", "r2"), ("c", "r2")]],
        {"a": "r1", "b": "report", "c": "r2"},
        id="mixed",
    ),
    pytest.param(
        [("a", "report-1"), ("a", "report-2")],
        [[]],
        {"a": "report-1"},
        id="duplicate_within_the_report",
    ),
    pytest.param(
        [], [[("a", "first"), ("a", "again")]], {"a": "first"}, id="duplicate_within_one_rule"
    ),
    pytest.param(
        [("x", "report")], [[("y", "rule")]], {"x": "report", "y": "rule"}, id="distinct_ids"
    ),
]


@pytest.mark.parametrize(("report_issues", "rule_issues", "kept"), MERGE_CASES)
def test_first_issue_of_each_id_wins(use_rules, report_issues, rule_issues, kept):
    use_rules(
        *(
            FakeRule(f"rule{index}", [make_issue(i, title=t) for i, t in issues])
            for index, issues in enumerate(rule_issues)
        )
    )
    result = run(make_report([make_issue(i, title=t) for i, t in report_issues]))

    assert [(issue.id, issue.title) for issue in result.issues] == sorted(kept.items())
    # The trace shows every rule's issues as it returned them.
    trace = result.to_debug_dict()["rule_trace"]
    assert [row["produced_issue_ids"] for row in trace] == [
        [issue_id for issue_id, _ in issues] for issues in rule_issues
    ]


# (ids in order; expected kept positions)
DEDUP_CASES = [
    pytest.param([], [], id="empty"),
    pytest.param(["a"], [0], id="single"),
    pytest.param(["b", "a", "c"], [0, 1, 2], id="no_duplicates_keeps_order"),
    pytest.param(["a", "a"], [0], id="adjacent"),
    pytest.param(["a", "b", "a", "c", "b"], [0, 1, 3], id="interleaved"),
    pytest.param(["z", "a", "z", "z", "a"], [0, 1], id="first_occurrence_order"),
    pytest.param(["a", "A", "a "], [0, 1, 2], id="ids_compared_exactly"),
]

ITERABLES = [
    pytest.param(list, id="list"),
    pytest.param(tuple, id="tuple"),
    pytest.param(lambda issues: (issue for issue in issues), id="generator"),
    pytest.param(iter, id="iterator"),
]


@pytest.mark.parametrize("wrap", ITERABLES)
@pytest.mark.parametrize(("ids", "kept"), DEDUP_CASES)
def test_deduplicate_keeps_the_first_issue_of_each_id(ids, kept, wrap):
    issues = [make_issue(issue_id, title=str(index)) for index, issue_id in enumerate(ids)]
    result = deduplicate_issues(wrap(issues))

    assert type(result) is list
    assert len(result) == len(kept)
    for got, position in zip(result, kept, strict=True):
        assert got is issues[position]


def test_deduplicate_returns_a_new_list_and_leaves_its_input_alone():
    issues = [make_issue("a"), make_issue("b")]
    before = list(issues)
    result = deduplicate_issues(issues)
    assert result is not issues
    result.append(make_issue("c"))
    assert issues == before


# ---- suppressions ----

SUPPRESSIONS = [
    pytest.param({"suppress_issue_ids": ("hidden",)}, "issue_id:hidden", id="by_id"),
    pytest.param({"suppress_issue_prefixes": ("hid",)}, "issue_prefix:hid", id="by_prefix"),
    pytest.param({"suppress_categories": ("placement",)}, "category:placement", id="by_category"),
]


@pytest.mark.parametrize(("suppression", "reason"), SUPPRESSIONS)
def test_a_suppressed_duplicate_gives_one_suppressed_issue(use_rules, suppression, reason):
    report_issue = make_issue("hidden", "error", "placement", title="report")
    use_rules(FakeRule("r", [make_issue("hidden", "error", "placement", title="rule")]))
    result = run(make_report([report_issue]), make_config(**suppression))

    assert result.issues == []
    assert len(result.suppressed_issues) == 1
    assert result.suppressed_issues[0].issue is report_issue
    assert result.suppressed_issues[0].reason == reason
    assert result.blocking is False
    assert result.to_debug_dict()["rule_trace"][0]["produced_issue_ids"] == ["hidden"]


@pytest.mark.parametrize(("suppression", "reason"), SUPPRESSIONS)
def test_a_suppressed_error_neither_blocks_nor_counts(use_rules, suppression, reason):
    use_rules(FakeRule("r", [make_issue("hidden", "error", "placement"), make_issue("w")]))
    result = run(make_report(), make_config(**suppression))

    assert ids_of(result.issues) == ["w"]
    assert result.blocking_issue_ids == ()
    assert result.blocking is False
    debug = result.to_debug_dict()
    assert debug["issues_total"] == 1
    assert debug["issues_by_severity"] == {"info": 0, "warning": 1, "error": 0}
    assert debug["suppressed_issues"] == [{"id": "hidden", "reason": reason, "severity": "error"}]
    assert list(debug["suppressed_issues"][0]) == ["id", "reason", "severity"]


def test_suppressed_issues_keep_the_deduplicated_order(use_rules):
    use_rules(
        FakeRule("one", [make_issue("s.z"), make_issue("keep"), make_issue("s.a")]),
        FakeRule("two", [make_issue("s.m"), make_issue("s.z")]),
    )
    result = run(make_report(), make_config(suppress_issue_prefixes=("s.",)))

    assert type(result.suppressed_issues) is tuple
    assert [entry.issue.id for entry in result.suppressed_issues] == ["s.z", "s.a", "s.m"]
    assert [row["id"] for row in result.to_debug_dict()["suppressed_issues"]] == [
        "s.z",
        "s.a",
        "s.m",
    ]


# ---- blocking ----

# (severity, category, fail_on_overflow, fail_on_reserved_region_violation, blocks)
BLOCKING_CASES = [
    pytest.param("error", "overflow", True, True, True, id="overflow_error_switch_on"),
    pytest.param("error", "overflow", False, True, False, id="overflow_error_switch_off"),
    pytest.param("error", "overflow", True, False, True, id="overflow_ignores_reserved_switch"),
    pytest.param("error", "reserved", True, True, True, id="reserved_error_switch_on"),
    pytest.param("error", "reserved", True, False, False, id="reserved_error_switch_off"),
    pytest.param("error", "reserved", False, True, True, id="reserved_ignores_overflow_switch"),
    pytest.param("error", "policy", False, False, True, id="policy_error_always"),
    pytest.param("error", "placement", False, False, True, id="placement_error_always"),
    pytest.param("warning", "overflow", True, True, False, id="overflow_warning_never"),
    pytest.param("warning", "reserved", True, True, False, id="reserved_warning_never"),
    pytest.param("warning", "policy", True, True, False, id="policy_warning_never"),
    pytest.param("info", "placement", True, True, False, id="placement_info_never"),
    pytest.param("info", "overflow", True, True, False, id="overflow_info_never"),
]


@pytest.mark.parametrize(
    ("severity", "category", "on_overflow", "on_reserved", "blocks"), BLOCKING_CASES
)
def test_blocking_verdict(use_rules, severity, category, on_overflow, on_reserved, blocks):
    use_rules(FakeRule("r", [make_issue("the.issue", severity, category)]))
    config = make_config(
        fail_on_overflow=on_overflow, fail_on_reserved_region_violation=on_reserved
    )
    result = run(make_report(), config)

    assert ids_of(result.issues) == ["the.issue"]
    assert result.blocking is blocks
    assert result.blocking_issue_ids == (("the.issue",) if blocks else ())
    debug = result.to_debug_dict()
    assert debug["blocking"] is blocks
    assert debug["blocking_issue_ids"] == list(result.blocking_issue_ids)


def test_default_configuration_blocks_on_overflow_and_reserved_errors(use_rules):
    use_rules(
        FakeRule("r", [make_issue("o", "error", "overflow"), make_issue("r", "error", "reserved")])
    )
    result = run(make_report(), QuelmarkConfig())
    assert result.blocking_issue_ids == ("o", "r")


ON_OVERFLOW, ON_RESERVED = object(), object()

# (severity, category, expected: "false", "true" or the sentinel setting)
IS_BLOCKING_CASES = [
    pytest.param("warning", "overflow", False, id="warning_overflow"),
    pytest.param("warning", "policy", False, id="warning_policy"),
    pytest.param("info", "reserved", False, id="info_reserved"),
    pytest.param("info", "placement", False, id="info_placement"),
    pytest.param("error", "overflow", ON_OVERFLOW, id="error_overflow"),
    pytest.param("error", "reserved", ON_RESERVED, id="error_reserved"),
    pytest.param("error", "policy", True, id="error_policy"),
    pytest.param("error", "placement", True, id="error_placement"),
]


@pytest.mark.parametrize(("severity", "category", "expected"), IS_BLOCKING_CASES)
def test_is_blocking_returns_the_setting_unchanged(severity, category, expected):
    config = stand_in_config(
        fail_on_overflow=ON_OVERFLOW, fail_on_reserved_region_violation=ON_RESERVED
    )
    assert is_blocking_issue(make_issue("i", severity, category), config) is expected


# (setting value, blocks): the engine uses the setting's truth value.
TRUTH_CASES = [
    pytest.param("no", True, id="text_no_is_true"),
    pytest.param("false", True, id="text_false_is_true"),
    pytest.param(1, True, id="one"),
    pytest.param([0], True, id="non_empty_list"),
    pytest.param(0, False, id="zero"),
    pytest.param("", False, id="empty_text"),
    pytest.param(None, False, id="none"),
    pytest.param((), False, id="empty_tuple"),
]


@pytest.mark.parametrize(
    ("category", "key"),
    [
        ("overflow", "fail_on_overflow"),
        ("reserved", "fail_on_reserved_region_violation"),
    ],
)
@pytest.mark.parametrize(("value", "blocks"), TRUTH_CASES)
def test_a_setting_counts_by_its_truth_value(use_rules, category, key, value, blocks):
    issue = make_issue("i", "error", category)
    config = stand_in_config(**{key: value})
    assert is_blocking_issue(issue, config) is value

    use_rules(FakeRule("r", [issue]))
    result = run(make_report(), config)
    assert result.blocking is blocks
    assert result.blocking_issue_ids == (("i",) if blocks else ())


# (settings the configuration stand-in has, issues as (id, severity, category));
# every case works because no active issue reaches a missing setting.
LAZY_CASES = [
    pytest.param({}, [("p", "error", "policy"), ("q", "error", "placement")], id="other_errors"),
    pytest.param(
        {},
        [("o", "warning", "overflow"), ("r", "info", "reserved"), ("p", "error", "policy")],
        id="non_errors_of_switched_categories",
    ),
    pytest.param(
        {"fail_on_overflow": True}, [("o", "error", "overflow")], id="only_overflow_setting"
    ),
    pytest.param(
        {"fail_on_reserved_region_violation": True},
        [("r", "error", "reserved")],
        id="only_reserved_setting",
    ),
    pytest.param(
        {},
        [("hidden.o", "error", "overflow"), ("hidden.r", "error", "reserved")],
        id="suppressed_errors_are_never_tested",
    ),
]


@pytest.mark.parametrize(("settings", "issues"), LAZY_CASES)
def test_settings_are_read_only_when_an_issue_reaches_them(use_rules, settings, issues):
    use_rules(FakeRule("r", [make_issue(*spec) for spec in issues]))
    config = stand_in_config(**settings)
    config.policies.suppress_issue_prefixes = ("hidden.",)

    result = run(make_report(), config)
    expected = [
        issue_id
        for issue_id, severity, _ in issues
        if severity == "error" and not issue_id.startswith("hidden.")
    ]
    assert list(result.blocking_issue_ids) == sorted(expected)


@pytest.mark.parametrize(
    ("category", "key"),
    [("overflow", "fail_on_overflow"), ("reserved", "fail_on_reserved_region_violation")],
)
def test_a_missing_setting_fails_once_an_error_reaches_it(use_rules, category, key):
    use_rules(FakeRule("r", [make_issue("i", "error", category)]))
    with pytest.raises(AttributeError, match=key):
        run(make_report(), stand_in_config())


def test_blocking_ids_follow_the_sorted_issues_not_the_rule_order(use_rules):
    use_rules(
        FakeRule("one", [make_issue("z.err", "error", "policy"), make_issue("m.warn")]),
        FakeRule("two", [make_issue("b.over", "error", "overflow"), make_issue("a.info", "info")]),
        FakeRule("three", [make_issue("c.res", "error", "reserved")]),
    )
    result = run(make_report([make_issue("y.place", "error", "placement")]))

    assert ids_of(result.issues) == ["b.over", "c.res", "y.place", "z.err", "m.warn", "a.info"]
    assert result.blocking_issue_ids == ("b.over", "c.res", "y.place", "z.err")


def test_blocking_ids_follow_whatever_order_sort_issues_gives(use_rules, monkeypatch):
    use_rules(FakeRule("r", [make_issue(i, "error") for i in ("b", "a", "c")]))
    monkeypatch.setattr(
        policy_runner,
        "sort_issues",
        lambda issues: sorted(issues, key=lambda i: i.id, reverse=True),
    )
    result = run(make_report())
    assert ids_of(result.issues) == ["c", "b", "a"]
    assert result.blocking_issue_ids == ("c", "b", "a")


# ---- the debug mapping ----


def test_debug_mapping_in_full(use_rules):
    use_rules(
        FakeRule(
            "first",
            [make_issue("e.1", "error"), make_issue("dup", "info"), make_issue("s.1", "error")],
            notes=("looked at 3 regions", "skipped none"),
        ),
        FakeRule("second", [make_issue("dup", "error"), make_issue("w.1")]),
        FakeRule("third", notes=["nothing to do"]),
    )
    report = make_report([make_issue("w.0"), make_issue("s.2", "info")])
    result = run(report, make_config(suppress_issue_prefixes=("s.",)))
    debug = result.to_debug_dict()

    assert debug == {
        "blocking": True,
        "blocking_issue_ids": ["e.1"],
        "issues_total": 4,
        "issues_by_severity": {"info": 1, "warning": 2, "error": 1},
        "suppressed_issues": [
            {"id": "s.2", "reason": "issue_prefix:s.", "severity": "info"},
            {"id": "s.1", "reason": "issue_prefix:s.", "severity": "error"},
        ],
        "rule_trace": [
            {
                "rule_id": "first",
                "produced_issue_ids": ["e.1", "dup", "s.1"],
                "notes": ["looked at 3 regions", "skipped none"],
            },
            {"rule_id": "second", "produced_issue_ids": ["dup", "w.1"], "notes": []},
            {"rule_id": "third", "produced_issue_ids": [], "notes": ["nothing to do"]},
        ],
    }
    assert list(debug) == [
        "blocking",
        "blocking_issue_ids",
        "issues_total",
        "issues_by_severity",
        "suppressed_issues",
        "rule_trace",
    ]
    assert list(debug["issues_by_severity"]) == ["info", "warning", "error"]
    for row in debug["suppressed_issues"]:
        assert list(row) == ["id", "reason", "severity"]
        assert type(row["severity"]) is str
    for row in debug["rule_trace"]:
        assert list(row) == ["rule_id", "produced_issue_ids", "notes"]
        assert type(row["produced_issue_ids"]) is list and type(row["notes"]) is list


# (severities of the issues, expected counts info/warning/error)
COUNT_CASES = [
    pytest.param([], (0, 0, 0), id="none"),
    pytest.param(["error"], (0, 0, 1), id="one_error"),
    pytest.param(["info", "info", "warning"], (2, 1, 0), id="no_errors"),
    pytest.param(["warning", "error", "info", "error", "warning", "error"], (1, 2, 3), id="mixed"),
]


@pytest.mark.parametrize(("severities", "counts"), COUNT_CASES)
def test_debug_counts_cover_the_result_issues(severities, counts):
    issues = [make_issue(f"i{n}", severity) for n, severity in enumerate(severities)]
    result = make_result(issues=issues, blocking_issue_ids=(), blocking=False)
    debug = result.to_debug_dict()
    assert debug["issues_total"] == len(severities)
    assert debug["issues_by_severity"] == dict(
        zip(("info", "warning", "error"), counts, strict=True)
    )


def test_debug_mapping_is_new_on_each_call(use_rules):
    notes = ["a note"]
    use_rules(FakeRule("r", [make_issue("e", "error"), make_issue("s")], notes=notes))
    result = run(make_report(), make_config(suppress_issue_ids=("s",)))
    first, second = result.to_debug_dict(), result.to_debug_dict()

    assert first == second and first is not second
    for key in ("blocking_issue_ids", "suppressed_issues", "rule_trace", "issues_by_severity"):
        assert first[key] is not second[key]
    assert first["rule_trace"][0]["notes"] is not notes
    assert first["rule_trace"][0]["notes"] is not second["rule_trace"][0]["notes"]
    assert (
        first["rule_trace"][0]["produced_issue_ids"]
        is not (second["rule_trace"][0]["produced_issue_ids"])
    )

    first["blocking_issue_ids"].append("x")
    first["rule_trace"][0]["notes"].append("x")
    first["rule_trace"][0]["produced_issue_ids"].append("x")
    first["suppressed_issues"].clear()
    assert result.blocking_issue_ids == ("e",)
    assert notes == ["a note"]
    assert list(result.rule_evaluations[0].notes) == ["a note"]
    assert ids_of(result.rule_evaluations[0].issues) == ["e", "s"]
    assert len(result.suppressed_issues) == 1
    assert result.to_debug_dict() == second


def test_debug_mapping_follows_changes_to_the_record():
    result = make_result()
    result.blocking = False
    result.blocking_issue_ids = ()
    result.issues = []
    result.rule_evaluations = ()
    assert result.to_debug_dict() == {
        "blocking": False,
        "blocking_issue_ids": [],
        "issues_total": 0,
        "issues_by_severity": {"info": 0, "warning": 0, "error": 0},
        "suppressed_issues": [],
        "rule_trace": [],
    }


# ---- inputs stay as they are ----


def test_inputs_are_not_changed(use_rules):
    rule_issues = [make_issue("dup", "error"), make_issue("s.x", "error"), make_issue("a")]
    rule = FakeRule("r", rule_issues)
    use_rules(rule)
    report_issues = [make_issue("z", "info"), make_issue("dup", "warning")]
    report = make_report(report_issues)
    issues_list = report.issues
    config = make_config(suppress_issue_prefixes=("s.",), fail_on_overflow=False)
    config_copy = copy.deepcopy(config)

    result = run(report, config)

    assert report.issues is issues_list
    assert report.issues == report_issues
    assert config == config_copy
    assert rule.issues == rule_issues
    assert result.issues is not issues_list
    assert ids_of(result.rule_evaluations[0].issues) == ["dup", "s.x", "a"]


def test_each_call_gives_a_new_result(use_rules):
    use_rules(FakeRule("r", [make_issue("e", "error")]))
    report, config = make_report(), make_config()
    first, second = run(report, config), run(report, config)
    assert first is not second
    assert first.issues is not second.issues
    assert first.blocking_issue_ids == second.blocking_issue_ids == ("e",)


# ---- errors pass through ----


class Failure(Exception):
    pass


def fail_rule(monkeypatch, error):
    monkeypatch.setattr(
        policy_runner,
        "default_rule_registry",
        lambda: RuleRegistry([FakeRule("before"), RaisingRule(error), FakeRule("after")]),
    )


def fail_registry(monkeypatch, error):
    def factory():
        raise error

    monkeypatch.setattr(policy_runner, "default_rule_registry", factory)


def fail_evaluate_all(monkeypatch, error):
    def evaluate_all(context):
        raise error

    registry = SimpleNamespace(evaluate_all=evaluate_all)
    monkeypatch.setattr(policy_runner, "default_rule_registry", lambda: registry)


def fail_from_config(monkeypatch, error):
    class FailingSet:
        @classmethod
        def from_config(cls, config):
            raise error

    monkeypatch.setattr(policy_runner, "SuppressionSet", FailingSet)


def fail_apply(monkeypatch, error):
    def apply(issues, suppressions):
        raise error

    monkeypatch.setattr(policy_runner, "apply_suppressions", apply)


def fail_sort(monkeypatch, error):
    def sort(issues):
        raise error

    monkeypatch.setattr(policy_runner, "sort_issues", sort)


FAILURES = [
    pytest.param(fail_rule, id="rule"),
    pytest.param(fail_registry, id="registry_factory"),
    pytest.param(fail_evaluate_all, id="registry_evaluate_all"),
    pytest.param(fail_from_config, id="suppression_set_from_config"),
    pytest.param(fail_apply, id="apply_suppressions"),
    pytest.param(fail_sort, id="sort_issues"),
]


@pytest.mark.parametrize("error_type", [Failure, ValueError, KeyError, AttributeError])
@pytest.mark.parametrize("install", FAILURES)
def test_an_error_reaches_the_caller_unchanged(monkeypatch, use_rules, install, error_type):
    use_rules(FakeRule("r", [make_issue("e", "error")]))
    error = error_type("boom")
    install(monkeypatch, error)
    with pytest.raises(error_type) as caught:
        run(make_report())
    assert caught.value is error


class FailingPolicies:
    suppress_issue_ids = ()
    suppress_issue_prefixes = ()
    suppress_categories = ()

    def __init__(self, error):
        self.error = error

    @property
    def fail_on_overflow(self):
        raise self.error


class FailingTruth:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


@pytest.mark.parametrize(
    "make_config_with",
    [
        pytest.param(lambda error: SimpleNamespace(policies=FailingPolicies(error)), id="read"),
        pytest.param(
            lambda error: stand_in_config(fail_on_overflow=FailingTruth(error)), id="truth_value"
        ),
    ],
)
def test_an_error_of_a_setting_reaches_the_caller_unchanged(use_rules, make_config_with):
    use_rules(FakeRule("r", [make_issue("o", "error", "overflow")]))
    error = Failure("setting")
    with pytest.raises(Failure) as caught:
        run(make_report(), make_config_with(error))
    assert caught.value is error


# ---- with the real rule registry ----


OVERFLOWING = {"FLASH": 0.5, "RAM": 1.25}

# (contents of the configuration file, or None for no file; blocking ids;
#  suppressed ids)
END_TO_END_CASES = [
    pytest.param(None, ("overflow.RAM",), [], id="defaults"),
    pytest.param("[policies]\nfail_on_overflow = true\n", ("overflow.RAM",), [], id="switch_on"),
    pytest.param("[policies]\nfail_on_overflow = false\n", (), [], id="switch_off"),
    pytest.param(
        "[policies]\nfail_on_reserved_region_violation = false\n",
        ("overflow.RAM",),
        [],
        id="other_switch_off",
    ),
    pytest.param(
        '[policies]\nsuppress_issue_ids = ["overflow.RAM"]\n', (), ["overflow.RAM"], id="suppressed"
    ),
]


@pytest.mark.parametrize(("toml", "blocking_ids", "suppressed_ids"), END_TO_END_CASES)
def test_real_registry_flags_an_overflowing_region(tmp_path, toml, blocking_ids, suppressed_ids):
    if toml is None:
        config = QuelmarkConfig()
    else:
        path = tmp_path / "quelmark.toml"
        path.write_text(toml, encoding="utf-8")
        config = load_config(path)
    report = make_report(utilization=OVERFLOWING)

    result = evaluate_policies(make_model(), report, config)

    assert result.blocking_issue_ids == blocking_ids
    assert result.blocking is bool(blocking_ids)
    assert [entry.issue.id for entry in result.suppressed_issues] == suppressed_ids
    active = {issue.id: issue for issue in result.issues}
    if not suppressed_ids:
        overflow = active["overflow.RAM"]
        assert overflow.severity == ERROR and overflow.category == OVERFLOW
    assert not any("FLASH" in issue_id for issue_id in active)
    trace = result.to_debug_dict()["rule_trace"]
    assert len(trace) == len(result.rule_evaluations) >= 1
    assert any("overflow.RAM" in row["produced_issue_ids"] for row in trace)


def test_real_registry_leaves_a_region_within_capacity_alone():
    result = evaluate_policies(
        make_model(), make_report(utilization={"RAM": 1.0, "FLASH": 0.2}), QuelmarkConfig()
    )
    assert not any(issue.id.startswith("overflow.") for issue in result.issues)
    assert result.blocking is False
