"""The host's diff model: every name of either side, deltas, order by change."""

import math

import pytest

from quelmark.diff.model import (
    DiffEntry,
    as_list,
    as_mapping,
    compare_named_numeric_values,
    extract_number,
)
from quelmark.diff.render_helpers._utils import _as_list, _as_mapping, _as_number


@pytest.mark.parametrize(
    ("value", "default", "expected"),
    [
        pytest.param(3, 0, 3, id="int"),
        pytest.param(0.25, 0.0, 0.25, id="float"),
        pytest.param(True, 0, 0, id="bool_is_no_number"),
        pytest.param(None, 0.0, 0.0, id="none"),
        pytest.param(" 12 ", 0, 12, id="text_int"),
        pytest.param("1.5", 0, 1.5, id="text_float"),
        pytest.param("nan", 7, 7, id="text_nan"),
        pytest.param("12 KiB", 0, 0, id="text_without_number"),
        pytest.param([1], 0, 0, id="list"),
    ],
)
def test_extract_number(value, default, expected):
    got = extract_number(value, default=default)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(("fn", "empty"), [(as_mapping, {}), (_as_mapping, {})])
@pytest.mark.parametrize("value", [None, [("a", 1)], "text", 3])
def test_as_mapping_gives_empty_mapping_for_non_mappings(fn, empty, value):
    result = fn(value)
    assert dict(result) == empty and result.get("a") is None and result.get("a", 5) == 5


@pytest.mark.parametrize("fn", [as_list, _as_list])
def test_as_list_keeps_lists_and_empties_the_rest(fn):
    items = [1, 2]
    assert fn(items) is items
    assert fn((1, 2)) == [] and fn(None) == []


def test_as_number_defaults_to_zero():
    assert _as_number(None) == 0 and _as_number(-16.7) == -16.7


def test_compare_names_of_both_sides_ordered_by_change():
    entries = compare_named_numeric_values(
        kind="symbol",
        current={"grew": 40, "same": 8, "new": 16},
        baseline={"grew": 10, "same": 8, "gone": 32},
        details_by_name={"grew": {"section_name_current": ".text"}},
    )
    assert [(e.name, e.current, e.baseline, e.delta) for e in entries] == [
        ("gone", None, 32, -32),
        ("grew", 40, 10, 30),
        ("new", 16, None, 16),
        ("same", 8, 8, 0),
    ]
    assert entries[1].details == {"section_name_current": ".text"}
    assert all(isinstance(e, DiffEntry) and e.kind == "symbol" for e in entries)


def test_compare_ties_order_by_name_and_floats_stay_floats():
    entries = compare_named_numeric_values(
        kind="region", current={"B": 0.5, "A": 0.25}, baseline={"B": 0.25, "A": 0.5}
    )
    assert [e.name for e in entries] == ["A", "B"]
    assert math.isclose(entries[0].delta, -0.25) and isinstance(entries[0].delta, float)
    assert entries[0].as_dict() == {
        "kind": "region",
        "name": "A",
        "current": 0.25,
        "baseline": 0.5,
        "delta": -0.25,
        "details": {},
    }
