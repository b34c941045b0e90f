"""Component grouping: the native glob against the host's, pattern scopes, the
built-in and configured groups, ownership labels and the RAM decision."""

import warnings
from fnmatch import fnmatchcase

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quelmark.analysis import component_groups as cg

# ---- the glob, against the host's on lower-cased text ----

# Characters that steer the glob, letters on both sides of ranges, path
# separators, white space and texts whose lower-casing is not one-to-one.
GLOB_ALPHABET = st.sampled_from(
    list("ab-z![]*?^\\/:&|~ ") + ["A", "Z", "\n", "É", "İ", "ẞ", "Σ", "K", "\u212a", "\U0001f600"]
)
GLOB_TEXT = st.text(GLOB_ALPHABET, max_size=10)


def host_glob(value: str, pattern: str) -> bool:
    """What a scoped pattern test means: trimmed, lower-cased, split at the
    first colon, and the host's case-sensitive glob on a non-empty value."""
    expression = pattern.strip().lower().partition(":")[2]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the host warns about "[[" as a nested set
        return bool(value) and fnmatchcase(value.lower(), expression)


@settings(max_examples=1000, deadline=None)
@given(value=GLOB_TEXT, expression=GLOB_TEXT)
def test_glob_matches_host_glob(value, expression):
    pattern = "symbol:" + expression
    assert cg._pattern_matches({"symbol": value}, pattern) is host_glob(value, pattern)


@settings(max_examples=300, deadline=None)
@given(
    value=GLOB_TEXT, parts=st.lists(st.sampled_from(["*", "a", "b", "ab", "-", "?"]), max_size=6)
)
def test_glob_of_stars_and_literals_matches_host_glob(value, parts):
    pattern = "symbol:" + "".join(parts)
    assert cg._pattern_matches({"symbol": value}, pattern) is host_glob(value, pattern)


@pytest.mark.parametrize(
    ("value", "expression", "expected"),
    [
        pytest.param("abc", "a*c", True, id="star_inside"),
        pytest.param("a/b/c", "a*c", True, id="star_crosses_separators"),
        pytest.param("a\nb", "a?b", True, id="question_mark_takes_a_line_break"),
        pytest.param("abc", "ab", False, id="whole_value_only"),
        pytest.param("b", "[a-c]", True, id="range"),
        pytest.param("b", "[!a-c]", False, id="negated_range"),
        pytest.param("]", "[]]", True, id="bracket_first_in_set"),
        pytest.param("[", "[", True, id="unclosed_bracket_is_literal"),
        pytest.param("[ab", "[ab", True, id="unclosed_set_is_literal"),
        pytest.param("m", "[z-a]", False, id="reversed_range_matches_nothing"),
        pytest.param("m", "[!z-a]", True, id="negated_reversed_range_matches_anything"),
        pytest.param("-", "[a-]", True, id="trailing_hyphen_is_a_member"),
        pytest.param("\\x", "\\x", True, id="backslash_is_literal"),
        pytest.param("*", "\\*", False, id="no_escapes"),
        pytest.param("aaa", "a*a*a", True, id="stars_share_characters_correctly"),
        pytest.param("aa", "a*a*a", False, id="too_short_for_three_literals"),
    ],
)
def test_glob_cases(value, expression, expected):
    assert cg._pattern_matches({"symbol": value}, "symbol:" + expression) is expected
    assert host_glob(value, "symbol:" + expression) is expected
