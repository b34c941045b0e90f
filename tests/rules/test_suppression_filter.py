"""Issue suppressions: the three records, building a set from the
configuration (on the class and on a subclass), the reasons and their
precedence for native issues and stand-ins, the split into active and
suppressed issues, stand-in and subclassed sets answering for themselves, and
a property test that holds `match_reason` to `reference_reason`, a
plain-Python reading of the same rule, over generated ids of every text width.
"""

import enum
from types import SimpleNamespace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quelmark.config import QuelmarkConfig
from quelmark.config.loader import PoliciesConfig
from quelmark.domain import Issue, IssueCategory, IssueSeverity
from quelmark.rules import suppression_filter as sf

SuppressedIssue = sf.SuppressedIssue
SuppressionResult = sf.SuppressionResult
SuppressionSet = sf.SuppressionSet
apply_suppressions = sf.apply_suppressions

OVERFLOW, POLICY, RESERVED = IssueCategory.OVERFLOW, IssueCategory.POLICY, IssueCategory.RESERVED


def make_issue(issue_id, category=POLICY):
    return Issue(
        id=issue_id,
        severity=IssueSeverity.WARNING,
        category=category,
        title="t",
        description="d",
        remediation_hint="h",
    )


def make_stand_in(issue_id, category=POLICY):
    return SimpleNamespace(id=issue_id, category=category)


ISSUE_KINDS = [
    pytest.param(make_issue, id="record"),
    pytest.param(make_stand_in, id="stand_in"),
]


def make_config(ids=(), prefixes=(), categories=()):
    return QuelmarkConfig(
        policies=PoliciesConfig(
            suppress_issue_ids=tuple(ids),
            suppress_issue_prefixes=tuple(prefixes),
            suppress_categories=tuple(categories),
        )
    )


def reference_reason(suppressions, issue):
    if issue.id in suppressions.issue_ids:
        return "issue_id:" + issue.id
    for prefix in suppressions.issue_prefixes:
        if issue.id.startswith(prefix):
            return "issue_prefix:" + prefix
    if issue.category in suppressions.categories:
        return "category:" + issue.category.value
    return None


# ---- the module ----


def test_exports_the_records_and_the_function():
    assert set(sf.__all__) == {
        "SuppressedIssue",
        "SuppressionResult",
        "SuppressionSet",
        "apply_suppressions",
    }
    public = {name for name in dir(sf) if not name.startswith("__")}
    assert public == set(sf.__all__) | {"IssueCategory"}
    assert sf.IssueCategory is IssueCategory
    for name in sf.__all__:
        assert getattr(sf, name).__module__ == "quelmark.rules.suppression_filter"


# ---- the records ----


def test_suppressed_issue_is_frozen_hashable_and_compared_by_value():
    issue = make_issue("a")
    record = SuppressedIssue(issue=issue, reason="issue_id:a")
    assert record.issue is issue
    assert record == SuppressedIssue(make_issue("a"), "issue_id:a")
    assert record != SuppressedIssue(issue, "issue_prefix:")
    assert record != SuppressedIssue(make_issue("b"), "issue_id:a")
    assert hash(record) == hash(SuppressedIssue(make_issue("a"), "issue_id:a"))
    assert repr(record) == f"SuppressedIssue(issue={issue!r}, reason='issue_id:a')"
    assert SuppressedIssue.__match_args__ == ("issue", "reason")
    with pytest.raises(AttributeError):
        record.reason = "other"
    with pytest.raises(AttributeError):
        record.extra = 1


@pytest.mark.parametrize(
    ("kwargs", "missing"),
    [
        pytest.param({"reason": "r"}, "'issue'", id="issue_missing"),
        pytest.param({"issue": None}, "'reason'", id="reason_missing"),
        pytest.param({}, "'issue' and 'reason'", id="both_missing"),
    ],
)
def test_suppressed_issue_requires_both_fields(kwargs, missing):
    with pytest.raises(TypeError, match=f"missing .* required positional arguments?: {missing}"):
        SuppressedIssue(**kwargs)


def test_suppression_result_is_mutable_with_fresh_lists():
    first, second = SuppressionResult(), SuppressionResult()
    assert first.active_issues == [] and first.suppressed_issues == []
    assert type(first.active_issues) is list and type(first.suppressed_issues) is list
    assert first.active_issues is not second.active_issues
    assert first.suppressed_issues is not second.suppressed_issues
    assert first.active_issues is not first.suppressed_issues
    first.active_issues.append(1)
    assert second.active_issues == []
    first.suppressed_issues = ["x"]
    assert first == SuppressionResult([1], ["x"]) and first != second
    assert repr(second) == "SuppressionResult(active_issues=[], suppressed_issues=[])"
    with pytest.raises(TypeError, match="unhashable"):
        hash(first)
    with pytest.raises(AttributeError):
        first.extra = 1


def test_suppression_set_defaults_and_frozen_value():
    empty = SuppressionSet()
    assert empty.issue_ids == frozenset() and type(empty.issue_ids) is frozenset
    assert empty.issue_prefixes == ()
    assert empty.categories == frozenset() and type(empty.categories) is frozenset
    # The frozen-set default is one immutable object, shared like a class default.
    assert SuppressionSet().issue_ids is empty.issue_ids
    assert repr(empty) == (
        "SuppressionSet(issue_ids=frozenset(), issue_prefixes=(), categories=frozenset())"
    )
    full = SuppressionSet(frozenset({"a"}), ("p",), frozenset({OVERFLOW}))
    assert full == SuppressionSet(
        issue_ids=frozenset({"a"}), issue_prefixes=("p",), categories=frozenset({OVERFLOW})
    )
    assert full != empty and full != SuppressionSet(frozenset({"a"}), ("p", "q"))
    assert hash(full) == hash(SuppressionSet(frozenset({"a"}), ("p",), frozenset({OVERFLOW})))
    assert {empty, SuppressionSet()} == {empty}
    with pytest.raises(AttributeError):
        full.issue_prefixes = ()


# ---- from_config ----

# (ids, prefixes, categories, expected issue_ids, issue_prefixes, categories)
FROM_CONFIG_CASES = [
    pytest.param((), (), (), frozenset(), (), frozenset(), id="nothing_configured"),
    pytest.param(
        ("b", "a", "b"), (), (), frozenset({"a", "b"}), (), frozenset(), id="repeated_ids_collapse"
    ),
    pytest.param(
        (),
        ("z", "", "a", "z"),
        (),
        frozenset(),
        ("z", "", "a", "z"),
        frozenset(),
        id="prefixes_keep_order_and_repeats",
    ),
    pytest.param(
        (),
        (),
        ("overflow", "placement", "overflow"),
        frozenset(),
        (),
        frozenset({OVERFLOW, IssueCategory.PLACEMENT}),
        id="categories_to_members",
    ),
    pytest.param(
        (),
        (),
        ("Overflow", "POLICY", " reserved", "reserved ", "unknown", ""),
        frozenset(),
        (),
        frozenset(),
        id="case_blanks_and_unknown_values_ignored",
    ),
    pytest.param(
        (" a ", "A"),
        (" p",),
        (),
        frozenset({" a ", "A"}),
        (" p",),
        frozenset(),
        id="ids_and_prefixes_taken_as_they_are",
    ),
]


@pytest.mark.parametrize(
    ("ids", "prefixes", "categories", "want_ids", "want_prefixes", "want_categories"),
    FROM_CONFIG_CASES,
)
def test_from_config(ids, prefixes, categories, want_ids, want_prefixes, want_categories):
    built = SuppressionSet.from_config(make_config(ids, prefixes, categories))
    assert type(built) is SuppressionSet
    assert type(built.issue_ids) is frozenset and built.issue_ids == want_ids
    assert type(built.issue_prefixes) is tuple and built.issue_prefixes == want_prefixes
    assert type(built.categories) is frozenset and built.categories == want_categories
    assert all(type(member) is IssueCategory for member in built.categories)


def test_from_config_reads_any_sequences():
    policies = SimpleNamespace(
        suppress_issue_ids=["a", "a"],
        suppress_issue_prefixes=iter(["x", "y"]),
        suppress_categories=["policy"],
    )
    built = SuppressionSet.from_config(SimpleNamespace(policies=policies))
    assert built == SuppressionSet(frozenset({"a"}), ("x", "y"), frozenset({POLICY}))


def test_from_config_on_a_subclass_returns_the_subclass():
    calls = []

    class Recorded(SuppressionSet):
        def __init__(self, **kwargs):
            calls.append(kwargs)
            super().__init__(**kwargs)

    built = Recorded.from_config(make_config(["a"], ["p"], ["overflow"]))
    assert type(built) is Recorded
    assert calls == [
        {
            "issue_ids": frozenset({"a"}),
            "issue_prefixes": ("p",),
            "categories": frozenset({OVERFLOW}),
        }
    ]
    assert built.match_reason(make_issue("a")) == "issue_id:a"
    # Called on an instance, it is still the class that builds.
    assert type(built.from_config(make_config())) is Recorded


def test_from_config_takes_the_categories_from_the_enumeration_each_call(monkeypatch):
    class Category(enum.StrEnum):
        STACK = "stack"

    monkeypatch.setattr(sf, "IssueCategory", Category)
    built = SuppressionSet.from_config(make_config(categories=["stack", "overflow"]))
    assert built.categories == frozenset({Category.STACK})
    monkeypatch.undo()
    built = SuppressionSet.from_config(make_config(categories=["stack", "overflow"]))
    assert built.categories == frozenset({OVERFLOW})


def test_from_config_host_errors_pass_through():
    with pytest.raises(AttributeError, match="policies"):
        SuppressionSet.from_config(SimpleNamespace())
    policies = SimpleNamespace(suppress_categories=(), suppress_issue_prefixes=())
    with pytest.raises(AttributeError, match="suppress_issue_ids"):
        SuppressionSet.from_config(SimpleNamespace(policies=policies))


# ---- match_reason ----

# (set: (ids, prefixes, categories), issue id, issue category, expected reason)
REASON_CASES = [
    pytest.param(((), (), ()), "overflow.RAM", OVERFLOW, None, id="empty_set_matches_nothing"),
    pytest.param((("a.b",), (), ()), "a.b", POLICY, "issue_id:a.b", id="exact_id"),
    pytest.param((("A.B",), (), ()), "a.b", POLICY, None, id="id_case_sensitive"),
    pytest.param((("a.b ",), (), ()), "a.b", POLICY, None, id="id_not_trimmed"),
    pytest.param(
        (("budget.RAM",), ("budget.",), ("policy",)),
        "budget.RAM",
        POLICY,
        "issue_id:budget.RAM",
        id="id_beats_prefix_and_category",
    ),
    pytest.param(
        ((), ("budget.R", "budget."), ()),
        "budget.RAM",
        POLICY,
        "issue_prefix:budget.R",
        id="first_configured_prefix_wins",
    ),
    pytest.param(
        ((), ("budget.", "budget.R"), ()),
        "budget.RAM",
        POLICY,
        "issue_prefix:budget.",
        id="first_configured_prefix_wins_even_if_shorter",
    ),
    pytest.param(((), ("",), ()), "anything", POLICY, "issue_prefix:", id="empty_prefix_all"),
    pytest.param(((), ("",), ()), "", POLICY, "issue_prefix:", id="empty_prefix_empty_id"),
    pytest.param(((), ("abc",), ()), "ab", POLICY, None, id="prefix_longer_than_id"),
    pytest.param(((), ("Budget.",), ()), "budget.x", POLICY, None, id="prefix_case_sensitive"),
    pytest.param(((), ("RAM",), ()), "budget.RAM", POLICY, None, id="prefix_not_substring"),
    pytest.param(((), ("ü",), ()), "u\u0308x", POLICY, None, id="prefix_code_points_no_norm"),
    pytest.param(((), ("é",), ()), "éx", POLICY, "issue_prefix:é", id="prefix_latin1_id"),
    pytest.param(((), ("x.Ω",), ()), "x.Ωy", POLICY, "issue_prefix:x.Ω", id="prefix_ucs2"),
    pytest.param(((), ("𝔸",), ()), "𝔸.x", POLICY, "issue_prefix:𝔸", id="prefix_astral"),
    pytest.param(((), ("x",), ()), "𝔸x", POLICY, None, id="ascii_prefix_wide_id"),
    pytest.param(
        ((), (), ("overflow",)), "overflow.RAM", OVERFLOW, "category:overflow", id="category"
    ),
    pytest.param(
        ((), ("overflow.",), ("overflow",)),
        "overflow.RAM",
        OVERFLOW,
        "issue_prefix:overflow.",
        id="prefix_beats_category",
    ),
    pytest.param(((), (), ("overflow", "reserved")), "x", POLICY, None, id="category_not_listed"),
]


@pytest.mark.parametrize("make", ISSUE_KINDS)
@pytest.mark.parametrize(("keys", "issue_id", "category", "expected"), REASON_CASES)
def test_match_reason(make, keys, issue_id, category, expected):
    suppressions = SuppressionSet.from_config(make_config(*keys))
    issue = make(issue_id, category)
    assert suppressions.match_reason(issue) == expected
    assert suppressions.match_reason(issue=issue) == expected


def test_category_is_read_only_when_id_and_prefixes_miss():
    suppressions = SuppressionSet(frozenset({"a"}), ("p",), frozenset({OVERFLOW}))
    assert suppressions.match_reason(SimpleNamespace(id="a")) == "issue_id:a"
    assert suppressions.match_reason(SimpleNamespace(id="px")) == "issue_prefix:p"
    with pytest.raises(AttributeError, match="category"):
        suppressions.match_reason(SimpleNamespace(id="q"))


def test_match_reason_honours_the_ids_own_startswith():
    class Id(str):
        def startswith(self, prefix):
            return prefix == "any"

    suppressions = SuppressionSet(issue_prefixes=("i", "any"))
    assert suppressions.match_reason(make_stand_in(Id("id"))) == "issue_prefix:any"


@pytest.mark.parametrize(
    ("suppressions", "issue", "error"),
    [
        pytest.param(
            lambda: SuppressionSet(frozenset({"a"})),
            lambda: make_stand_in(["a"]),
            TypeError,
            id="unhashable_id",
        ),
        pytest.param(
            lambda: SuppressionSet(issue_prefixes=(1,)),
            lambda: make_stand_in("a"),
            TypeError,
            id="prefix_not_text",
        ),
        pytest.param(
            lambda: SuppressionSet(),
            lambda: SimpleNamespace(category=POLICY),
            AttributeError,
            id="issue_without_id",
        ),
    ],
)
def test_match_reason_host_errors_pass_through(suppressions, issue, error):
    with pytest.raises(error):
        suppressions().match_reason(issue())


# ---- apply_suppressions ----


def test_nothing_configured_keeps_every_issue_active_in_order():
    issues = [make_issue("b"), make_issue("a"), make_issue("b")]
    result = apply_suppressions(issues, SuppressionSet.from_config(make_config()))
    assert type(result) is SuppressionResult
    assert type(result.active_issues) is list and result.active_issues is not issues
    assert all(a is b for a, b in zip(result.active_issues, issues, strict=True))
    assert result.suppressed_issues == []


def test_split_keeps_input_order_in_both_lists():
    issues = [
        make_issue("overflow.RAM", OVERFLOW),
        make_issue("budget.RAM"),
        make_issue("x.1", RESERVED),
        make_issue("budget.FLASH"),
        make_issue("x.1"),
        make_issue("keep"),
    ]
    suppressions = SuppressionSet.from_config(make_config(["x.1"], ["budget."], ["overflow"]))
    result = apply_suppressions(issues, suppressions)
    assert result.active_issues == [issues[5]]
    assert result.suppressed_issues == [
        SuppressedIssue(issues[0], "category:overflow"),
        SuppressedIssue(issues[1], "issue_prefix:budget."),
        SuppressedIssue(issues[2], "issue_id:x.1"),
        SuppressedIssue(issues[3], "issue_prefix:budget."),
        SuppressedIssue(issues[4], "issue_id:x.1"),
    ]
    # The very issue objects, each twin with its own record.
    assert [s.issue for s in result.suppressed_issues] == issues[:5]
    assert all(s.issue is i for s, i in zip(result.suppressed_issues, issues, strict=False))
    assert result.suppressed_issues[2] is not result.suppressed_issues[4]


@pytest.mark.parametrize(
    "wrap",
    [
        pytest.param(list, id="list"),
        pytest.param(tuple, id="tuple"),
        pytest.param(iter, id="iterator"),
        pytest.param(lambda items: (i for i in items), id="generator"),
    ],
)
def test_issues_may_be_any_iterable_and_are_not_changed(wrap):
    issues = [make_issue("a"), make_stand_in("b"), make_issue("c")]
    given_issues = list(issues)
    result = apply_suppressions(wrap(issues), SuppressionSet(frozenset({"b"})))
    assert issues == given_issues
    assert [i.id for i in result.active_issues] == ["a", "c"]
    assert [(s.issue.id, s.reason) for s in result.suppressed_issues] == [("b", "issue_id:b")]


def test_each_call_returns_a_new_result():
    issues = [make_issue("a"), make_issue("b")]
    suppressions = SuppressionSet(frozenset({"a"}))
    first, second = (
        apply_suppressions(issues, suppressions),
        apply_suppressions(issues, suppressions),
    )
    assert first == second and first is not second
    assert first.active_issues is not second.active_issues
    assert first.suppressed_issues[0] is not second.suppressed_issues[0]


def test_a_stand_in_set_answers_through_its_match_reason():
    seen = []

    class StandInSet:
        def match_reason(self, issue):
            seen.append(issue.id)
            return "custom" if issue.id == "b" else None

    issues = [make_issue("a"), make_issue("b")]
    result = apply_suppressions(issues, StandInSet())
    assert seen == ["a", "b"]
    assert result.active_issues == [issues[0]]
    assert result.suppressed_issues == [SuppressedIssue(issues[1], "custom")]


def test_a_subclassed_set_answers_through_its_override():
    class Everything(SuppressionSet):
        def match_reason(self, issue):
            return "all"

    result = apply_suppressions([make_issue("a")], Everything())
    assert [s.reason for s in result.suppressed_issues] == ["all"]


def test_errors_of_the_set_pass_through():
    class Failing:
        def match_reason(self, issue):
            raise KeyError(issue.id)

    with pytest.raises(KeyError, match="a"):
        apply_suppressions([make_issue("a")], Failing())
    with pytest.raises(AttributeError, match="match_reason"):
        apply_suppressions([make_issue("a")], object())


# ---- against the reference ----

ALPHABET = "ab.Aé Ω𝔸"
TEXTS = st.text(alphabet=ALPHABET, max_size=4)


@settings(max_examples=300, deadline=None)
@given(
    ids=st.lists(TEXTS, max_size=3),
    prefixes=st.lists(TEXTS, max_size=3),
    categories=st.lists(st.sampled_from(["overflow", "policy", "Policy", "x"]), max_size=2),
    issues=st.lists(st.tuples(TEXTS, st.sampled_from(list(IssueCategory))), max_size=6),
)
def test_matches_reference(ids, prefixes, categories, issues):
    suppressions = SuppressionSet.from_config(make_config(ids, prefixes, categories))
    built = [make_issue(issue_id, category) for issue_id, category in issues]
    result = apply_suppressions(built, suppressions)
    active, suppressed = [], []
    for issue in built:
        reason = reference_reason(suppressions, issue)
        assert suppressions.match_reason(issue) == reason
        if reason is None:
            active.append(issue)
        else:
            suppressed.append(SuppressedIssue(issue, reason))
    assert result == SuppressionResult(active, suppressed)
