"""Tests for the canonical order of issues."""

import pytest

from quelmark.domain import Issue, IssueCategory, IssueSeverity
from quelmark.domain.sorting import sort_issues

ERROR, WARNING, INFO = IssueSeverity.ERROR, IssueSeverity.WARNING, IssueSeverity.INFO


def issue(issue_id, severity, title="t"):
    return Issue(issue_id, severity, IssueCategory.POLICY, title, "d", remediation_hint="h")


def order(issues):
    return [
        (i.severity.value if isinstance(i.severity, IssueSeverity) else i.severity, i.id)
        for i in sort_issues(issues)
    ]


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        pytest.param([], [], id="empty"),
        pytest.param(
            [("a", INFO), ("b", WARNING), ("c", ERROR)],
            [("error", "c"), ("warning", "b"), ("info", "a")],
            id="severity-before-id",
        ),
        pytest.param(
            [("z", ERROR), ("b", WARNING), ("a", ERROR), ("a", WARNING), ("m", INFO)],
            [("error", "a"), ("error", "z"), ("warning", "a"), ("warning", "b"), ("info", "m")],
            id="id-within-severity",
        ),
        pytest.param(
            # Code-point order: upper case before lower case, "10" before "9".
            [("b", ERROR), ("B", ERROR), ("rule.9", ERROR), ("rule.10", ERROR), ("_x", ERROR)],
            [
                ("error", "B"),
                ("error", "_x"),
                ("error", "b"),
                ("error", "rule.10"),
                ("error", "rule.9"),
            ],
            id="code-point-order",
        ),
        pytest.param(
            [("\u00e9", WARNING), ("e", WARNING), ("f", WARNING)],
            [("warning", "e"), ("warning", "f"), ("warning", "\u00e9")],
            id="non-ascii-ids",
        ),
        pytest.param(
            [("a", "fatal"), ("b", INFO), ("c", ERROR)],
            [("error", "c"), ("info", "b"), ("fatal", "a")],
            id="unknown-severity-last",
        ),
        pytest.param(
            [("b", "fatal"), ("a", None), ("z", WARNING)],
            [("warning", "z"), (None, "a"), ("fatal", "b")],
            id="unknown-severities-by-id",
        ),
    ],
)
def test_order(given, expected):
    assert order([issue(i, s) for i, s in given]) == expected


def test_plain_text_severities_sort_as_their_members():
    issues = [issue("a", "info"), issue("b", "error"), issue("c", "warning")]
    assert [i.id for i in sort_issues(issues)] == ["b", "c", "a"]


def test_equal_keys_keep_their_input_order():
    first, second, third = (issue("same", WARNING, title=t) for t in ("1", "2", "3"))
    error = issue("same", ERROR, title="e")
    assert [i.title for i in sort_issues([first, error, second, third])] == ["e", "1", "2", "3"]
    assert [i.title for i in sort_issues([third, first, second])] == ["3", "1", "2"]


def test_returns_a_new_list_of_the_same_objects_and_leaves_the_input_alone():
    issues = [issue("b", INFO), issue("a", ERROR), issue("c", WARNING)]
    snapshot = list(issues)
    result = sort_issues(issues)
    assert type(result) is list and result is not issues
    assert issues == snapshot and all(x is y for x, y in zip(issues, snapshot, strict=True))
    assert sorted(map(id, result)) == sorted(map(id, issues))
    assert [i.id for i in result] == ["a", "c", "b"]
    already_sorted = sort_issues(result)
    assert already_sorted == result and already_sorted is not result


def test_accepts_any_iterable():
    issues = (issue(i, s) for i, s in (("b", INFO), ("a", ERROR)))
    assert [i.id for i in sort_issues(issues)] == ["a", "b"]
    assert [i.id for i in sort_issues((issue("x", WARNING),))] == ["x"]
