"""Symbol comparison: the symbol list of a payload (missing or misshapen levels
read as empty), how each entry becomes a trimmed name, an integer size and its
details (entries without a name skipped, duplicates merged with the later
entry winning, first occurrence fixing the place), the details mapping's
layout and key order, how the diff model is called (keywords only, in a fixed
order, its result returned unchanged), the bound names looked up per call
(including for plain dict rows and int sizes), errors passing through, a
property test against a reference written in Python, and the real diff model
end to end.
"""

import copy
import math
from collections.abc import Mapping
from types import MappingProxyType

import pytest
from diff_support import Recorder, assert_hands_over_like_reference
from hypothesis import given, settings
from hypothesis import strategies as st
from symbol_diff_reference import reference_symbol_diff, reference_symbols_list

from quelmark.diff import model
from quelmark.diff import symbol_diff as module
from quelmark.diff.model import DiffEntry

symbol_diff = module.symbol_diff
symbols_list = module._symbols_list


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(module, "compare_named_numeric_values", rec)
    return rec


def payload(symbols):
    return {"symbols_summary": {"symbols": symbols}}


def sym(name, size=None, section=None, obj=None):
    return {"name": name, "size": size, "section_name": section, "object_file": obj}


def typed_items(mapping):
    """The entries with the type of each value, so 1 and 1.0 differ."""
    return [(name, type(value), value) for name, value in mapping.items()]


def layout(details):
    """Names and their details as nested lists, so key order is compared too."""
    return [(name, list(entry.items())) for name, entry in details.items()]


# ---- the symbol list ----


SHARED_LIST = [sym("a", 1)]

LIST_CASES = [
    pytest.param({}, [], id="no_symbols_summary"),
    pytest.param({"symbols_summary": None}, [], id="symbols_summary_none"),
    pytest.param({"symbols_summary": ["symbols"]}, [], id="symbols_summary_not_a_mapping"),
    pytest.param({"symbols_summary": {}}, [], id="no_symbols"),
    pytest.param(payload((sym("a"),)), [], id="symbols_a_tuple"),
    pytest.param(payload({"a": 1}), [], id="symbols_a_mapping"),
    pytest.param(payload(SHARED_LIST), SHARED_LIST, id="symbols_list"),
]


@pytest.mark.parametrize(("given_payload", "want"), LIST_CASES)
def test_symbols_list(given_payload, want):
    got = symbols_list(given_payload)
    assert got == want
    if want:
        assert got is given_payload["symbols_summary"]["symbols"]


# ---- what is handed to the model ----

ONE_EMPTY = {"section_name_current": None, "object_file_current": None}

READ_CASES = [
    pytest.param(
        [{"size": 3}, {"name": "  \t\n", "size": 4}, {"name": "", "size": 5}],
        [],
        {},
        id="entries_without_name_skipped",
    ),
    pytest.param(
        ["text", None, 5, ["name", "x"], ("name", "y")], [], {}, id="entries_not_mappings_skipped"
    ),
    pytest.param(
        [{"name": None, "size": 2}],
        [("None", int, 2)],
        {"None": ONE_EMPTY},
        id="name_none_compared_as_text",
    ),
    pytest.param(
        [{"name": 7, "size": 1}, {"name": 1.5}, {"name": True}],
        [("7", int, 1), ("1.5", int, 0), ("True", int, 0)],
        {"7": ONE_EMPTY, "1.5": ONE_EMPTY, "True": ONE_EMPTY},
        id="names_in_text_form",
    ),
    pytest.param(
        [{"name": "\u2003main\u3000", "size": 1}, {"name": "\x1c\x85"}],
        [("main", int, 1)],
        {"main": ONE_EMPTY},
        id="unicode_white_space_trimmed",
    ),
    pytest.param(
        [sym(" main", 4, ".text", "a.o"), sym("main\t", 9, ".text.main", "b.o")],
        [("main", int, 9)],
        {"main": {"section_name_current": ".text.main", "object_file_current": "b.o"}},
        id="names_equal_after_trimming_merge",
    ),
    pytest.param(
        [sym("a", 1), sym("b", 2), sym("a", 3)],
        [("a", int, 3), ("b", int, 2)],
        {"a": ONE_EMPTY, "b": ONE_EMPTY},
        id="first_occurrence_keeps_place",
    ),
    pytest.param(
        [sym("a", 12.9), sym("b", -3.5), sym("c", -0.5), {"name": "d"}],
        [("a", int, 12), ("b", int, -3), ("c", int, 0), ("d", int, 0)],
        {n: ONE_EMPTY for n in "abcd"},
        id="sizes_truncated_missing_zero",
    ),
    pytest.param(
        [
            sym("a", "42"),
            sym("b", " 7 "),
            sym("c", "1e3"),
            sym("d", "abc"),
            sym("e", True),
            sym("f", [1]),
            sym("g", 10**30),
        ],
        [
            ("a", int, 42),
            ("b", int, 7),
            ("c", int, 1000),
            ("d", int, 0),
            ("e", int, 0),
            ("f", int, 0),
            ("g", int, 10**30),
        ],
        {n: ONE_EMPTY for n in "abcdefg"},
        id="sizes_read_by_the_model",
    ),
    pytest.param(
        [{"name": "a", "size": 1, "section_name": {"raw": 1}, "object_file": 3}],
        [("a", int, 1)],
        {"a": {"section_name_current": {"raw": 1}, "object_file_current": 3}},
        id="details_raw_values",
    ),
]


@pytest.mark.parametrize(("symbols", "want_values", "want_details"), READ_CASES)
def test_current_side_handed_to_the_model(recorder, symbols, want_values, want_details):
    result = symbol_diff(payload(symbols), {})
    assert result is recorder.result
    kwargs = recorder.kwargs
    assert list(kwargs) == ["kind", "current", "baseline", "details_by_name"]
    assert kwargs["kind"] == "symbol"
    assert typed_items(kwargs["current"]) == want_values
    assert kwargs["baseline"] == {}
    assert layout(kwargs["details_by_name"]) == layout(want_details)


def test_baseline_side_mirrors_the_current_side(recorder):
    symbols = [sym(" a", 4.5, ".bss", "x.o"), {"name": "b"}, sym("a ", 9, ".data", "y.o"), "t"]
    symbol_diff({}, payload(symbols))
    kwargs = recorder.kwargs
    assert kwargs["current"] == {}
    assert typed_items(kwargs["baseline"]) == [("a", int, 9), ("b", int, 0)]
    assert layout(kwargs["details_by_name"]) == [
        ("a", [("section_name_baseline", ".data"), ("object_file_baseline", "y.o")]),
        ("b", [("section_name_baseline", None), ("object_file_baseline", None)]),
    ]


def test_details_layout_across_both_sides(recorder):
    """Current names first (first occurrence), then baseline-only names; a name
    on both sides holds the current keys, then the baseline keys."""
    current = [sym("shared", 8, ".text", "new.o"), sym("gone", 4, ".data", "old.o")]
    baseline = [
        sym("added", 2, ".bss", "b.o"),
        sym("shared", 6, ".rodata", "a.o"),
        sym("added", 3, ".bss2", "c.o"),
    ]
    symbol_diff(payload(current), payload(baseline))
    kwargs = recorder.kwargs
    assert typed_items(kwargs["current"]) == [("shared", int, 8), ("gone", int, 4)]
    assert typed_items(kwargs["baseline"]) == [("added", int, 3), ("shared", int, 6)]
    assert layout(kwargs["details_by_name"]) == [
        (
            "shared",
            [
                ("section_name_current", ".text"),
                ("object_file_current", "new.o"),
                ("section_name_baseline", ".rodata"),
                ("object_file_baseline", "a.o"),
            ],
        ),
        ("gone", [("section_name_current", ".data"), ("object_file_current", "old.o")]),
        ("added", [("section_name_baseline", ".bss2"), ("object_file_baseline", "c.o")]),
    ]


def test_each_call_builds_new_mappings_and_leaves_payloads_alone(recorder):
    current = payload([sym(" a ", 1.5, ".text", "a.o"), {"name": "b"}])
    baseline = payload([sym("a", 2)])
    before = copy.deepcopy((current, baseline))
    symbol_diff(current, baseline)
    symbol_diff(current_payload=current, baseline_payload=baseline)
    first, second = (kwargs for _, kwargs in recorder.calls)
    for key in ("current", "baseline", "details_by_name"):
        assert first[key] is not second[key]
    assert first["details_by_name"]["a"] is not second["details_by_name"]["a"]
    assert (current, baseline) == before


# ---- rows of other kinds read as the host reads them ----


ROW_GETS = []


class LoggedRow(dict):
    """A dict whose own `get` is used; it logs how it is called in ROW_GETS."""

    def get(self, *args):
        ROW_GETS.append(args)
        return super().get(*args)


class ProxyRow(Mapping):
    """A mapping that is not a dict."""

    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


@pytest.mark.parametrize(
    "make_row",
    [
        pytest.param(dict, id="plain_dict"),
        pytest.param(LoggedRow, id="dict_subclass"),
        pytest.param(ProxyRow, id="mapping_not_dict"),
        pytest.param(MappingProxyType, id="mapping_proxy"),
    ],
)
def test_rows_of_every_mapping_kind_read_alike(recorder, make_row):
    rows = [make_row({"name": " a ", "size": 5.9, "section_name": ".text"}), make_row({})]
    symbol_diff(payload(rows), {})
    assert typed_items(recorder.kwargs["current"]) == [("a", int, 5)]
    assert layout(recorder.kwargs["details_by_name"]) == [
        ("a", [("section_name_current", ".text"), ("object_file_current", None)])
    ]


def test_row_get_is_called_with_the_stated_arguments(recorder):
    ROW_GETS.clear()
    symbol_diff(payload([LoggedRow(sym("a", 1)), LoggedRow({"name": " "})]), {})
    assert ROW_GETS == [
        ("name", ""),
        ("size",),
        ("section_name",),
        ("object_file",),
        ("name", ""),
    ]


# ---- the bound names ----


@pytest.mark.parametrize(
    "name", ["DiffEntry", "as_list", "as_mapping", "compare_named_numeric_values", "extract_number"]
)
def test_model_names_are_module_attributes(name):
    assert getattr(module, name) is getattr(model, name)


def test_replaced_as_mapping_sees_every_level_and_row(monkeypatch, recorder):
    """Plain dict rows too go through a replaced as_mapping."""
    seen = []

    def as_mapping(value, /):
        seen.append(value)
        return model.as_mapping(value) if len(seen) <= 2 else {"name": "forced", "size": 1}

    monkeypatch.setattr(module, "as_mapping", as_mapping)
    rows = [sym("a", 1), "text"]
    current, baseline = payload(rows), {}
    symbol_diff(current, baseline)
    assert seen == [current["symbols_summary"], None, *rows]
    assert typed_items(recorder.kwargs["current"]) == [("forced", int, 1)]


def test_replaced_extract_number_sees_every_size(monkeypatch, recorder):
    """Plain int, float and None sizes too go through a replaced extract_number,
    with the value positionally and the integer default by keyword."""
    numbers = []

    def extract_number(value, /, *, default):
        numbers.append((value, default, type(default)))
        return 2.5

    monkeypatch.setattr(module, "extract_number", extract_number)
    symbol_diff(payload([sym("a", 12), sym("b", 1.5), {"name": "c"}]), payload([sym("a", "x")]))
    assert numbers == [(12, 0, int), (1.5, 0, int), (None, 0, int), ("x", 0, int)]
    assert typed_items(recorder.kwargs["current"]) == [("a", int, 2), ("b", int, 2), ("c", int, 2)]


def test_replaced_as_list_is_used(monkeypatch, recorder):
    monkeypatch.setattr(module, "as_list", lambda value: [sym("from_as_list", 3)])
    assert symbols_list({})[0]["name"] == "from_as_list"
    symbol_diff({}, {})
    assert list(recorder.kwargs["current"]) == ["from_as_list"]
    assert list(recorder.kwargs["baseline"]) == ["from_as_list"]


# ---- errors pass through ----


def raise_lookup(*args, **kwargs):
    raise LookupError("from the model")


class BadStr:
    def __str__(self):
        raise LookupError("no text form")


ERROR_CASES = [
    pytest.param([], {}, {}, AttributeError, id="current_without_get"),
    pytest.param({}, None, {}, AttributeError, id="baseline_without_get"),
    pytest.param(payload([sym("a", math.inf)]), {}, {}, OverflowError, id="size_infinite"),
    pytest.param(payload([sym("a", math.nan)]), {}, {}, ValueError, id="size_nan"),
    pytest.param(payload([sym(BadStr(), 1)]), {}, {}, LookupError, id="name_without_text_form"),
    pytest.param(
        payload([sym("a", 1)]),
        {},
        {"extract_number": lambda v, default: "many"},
        ValueError,
        id="integer_conversion_refuses_text",
    ),
    pytest.param(
        payload([sym("a", 1)]),
        {},
        {"extract_number": raise_lookup},
        LookupError,
        id="extract_number_raises",
    ),
    pytest.param({}, {}, {"as_list": raise_lookup}, LookupError, id="as_list_raises"),
    pytest.param(
        {}, {}, {"compare_named_numeric_values": raise_lookup}, LookupError, id="compare_raises"
    ),
]


@pytest.mark.parametrize(("current", "baseline", "replaced", "error"), ERROR_CASES)
def test_errors_reach_the_caller(monkeypatch, current, baseline, replaced, error):
    for name, value in replaced.items():
        monkeypatch.setattr(module, name, value)
    with pytest.raises(error):
        symbol_diff(current, baseline)


def test_symbols_list_without_get_raises():
    with pytest.raises(AttributeError):
        symbols_list(None)


# ---- against the reference ----

raw_values = st.one_of(st.none(), st.text(max_size=3), st.integers(-5, 5))
names = st.one_of(
    st.text(alphabet=" \t\u3000ab", max_size=4),
    st.none(),
    st.integers(-3, 3),
    st.floats(allow_nan=False, width=16),
    st.booleans(),
)
sizes = st.one_of(
    st.integers(),
    st.floats(),
    st.text(alphabet="0123456789.-e x", max_size=5),
    st.none(),
    st.booleans(),
)
entries = st.one_of(
    st.fixed_dictionaries(
        {},
        optional={
            "name": names,
            "size": sizes,
            "section_name": raw_values,
            "object_file": raw_values,
        },
    ),
    st.text(max_size=2),
    st.none(),
    st.lists(st.integers(), max_size=2),
)
symbol_lists = st.one_of(
    st.lists(entries, max_size=12), st.none(), st.text(max_size=2), st.tuples(entries)
)
summaries = st.one_of(
    st.fixed_dictionaries({}, optional={"symbols": symbol_lists}),
    st.none(),
    st.lists(st.integers(), max_size=1),
)
payloads = st.fixed_dictionaries({}, optional={"symbols_summary": summaries})


@settings(deadline=None)
@given(current=payloads, baseline=payloads)
def test_matches_reference(current, baseline):
    assert_hands_over_like_reference(
        module,
        lambda: symbol_diff(current, baseline),
        lambda recorder: reference_symbol_diff(current, baseline, recorder),
    )


@settings(deadline=None)
@given(given_payload=payloads)
def test_symbols_list_matches_reference(given_payload):
    got, want = symbols_list(given_payload), reference_symbols_list(given_payload)
    assert got is want or got == want == []


# ---- the real diff model ----


def test_default_model_end_to_end():
    current = payload(
        [
            sym("main", 120, ".text", "main.o"),
            sym(" buf ", 64.9, ".bss", "io.o"),
            sym("isr", 16, ".text", "isr.o"),
        ]
    )
    baseline = payload(
        [
            sym("main", 100, ".text", "main.o"),
            sym("old", "40", ".data", "x.o"),
            sym("isr", 16, ".text.isr", "isr.o"),
        ]
    )
    entries = symbol_diff(current, baseline)
    assert all(isinstance(entry, DiffEntry) for entry in entries)
    assert [entry.as_dict() for entry in entries] == [
        {
            "kind": "symbol",
            "name": "buf",
            "current": 64,
            "baseline": None,
            "delta": 64,
            "details": {"section_name_current": ".bss", "object_file_current": "io.o"},
        },
        {
            "kind": "symbol",
            "name": "old",
            "current": None,
            "baseline": 40,
            "delta": -40,
            "details": {"section_name_baseline": ".data", "object_file_baseline": "x.o"},
        },
        {
            "kind": "symbol",
            "name": "main",
            "current": 120,
            "baseline": 100,
            "delta": 20,
            "details": {
                "section_name_current": ".text",
                "object_file_current": "main.o",
                "section_name_baseline": ".text",
                "object_file_baseline": "main.o",
            },
        },
        {
            "kind": "symbol",
            "name": "isr",
            "current": 16,
            "baseline": 16,
            "delta": 0,
            "details": {
                "section_name_current": ".text",
                "object_file_current": "isr.o",
                "section_name_baseline": ".text.isr",
                "object_file_baseline": "isr.o",
            },
        },
    ]
