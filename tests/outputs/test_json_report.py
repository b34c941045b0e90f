"""The JSON report: the payload's keys and parts, the run's inputs, the symbols
summary, the top-level conversions, the arguments, reading only the sorted
copy, host errors reaching the caller, the file, and a property test that holds
the rendered text to the host encoder's (`json.dumps` with sorted keys) over
generated payloads, including the values only the host writes exactly.
"""

import collections
import enum
import io
import json
import math
import os
import re
import sys
import types
import unittest.mock
from pathlib import PurePosixPath
from types import SimpleNamespace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quelmark.domain import (
    AnalysisReport,
    BuildArtifactSet,
    IssueSeverity,
    MemoryRegion,
    MemoryRegionCategory,
    ReportMetadata,
    ReportSummary,
    SectionPlacement,
    SymbolEntry,
)
from quelmark.domain.serialization import to_json_dict
from quelmark.domain.value_objects import AttributeSet
from quelmark.outputs import json_report

build_json_payload = json_report.build_json_payload
render_json_report = json_report.render_json_report
write_json_report = json_report.write_json_report
_as_dict = json_report._as_dict
_as_list = json_report._as_list

PAYLOAD_KEYS = [
    "metadata",
    "inputs",
    "summary",
    "regions",
    "sections",
    "symbols_summary",
    "components",
    "issues",
    "visualization",
    "diff",
    "diagnostics",
]


def host_text(payload, indent=2):
    return json.dumps(payload, sort_keys=True, indent=indent)


# ---- building reports ----


def make_report(**parts):
    """A report of the shared records. Call inside a test, never at import."""
    fields = {"metadata": ReportMetadata(target_name="fw"), "summary": ReportSummary()}
    fields.update(parts)
    return AnalysisReport(**fields)


def make_symbol(name, size, address=0x100):
    return SymbolEntry(
        name=name,
        symbol_type="map_symbol",
        section_name=".text",
        address=address,
        size=size,
        object_file="main.o",
    )


def stand_in(**parts):
    """A report of plain objects whose sorted copy is itself."""
    fields = {
        "metadata": None,
        "summary": None,
        "regions": [],
        "sections": [],
        "symbols": [],
        "components": [],
        "issues": [],
        "trends": {},
        "regressions": {},
        "diagnostics": {},
    }
    fields.update(parts)
    report = SimpleNamespace(**fields)
    report.sorted_copy = lambda: report
    return report


@pytest.fixture
def plain_records(monkeypatch):
    """to_json_dict replaced by one that takes the stand-ins' attributes."""
    monkeypatch.setattr(
        json_report, "to_json_dict", lambda record: {} if record is None else dict(vars(record))
    )


# ---- the payload ----


def test_payload_of_shared_records_in_the_sorted_copy_order():
    report = make_report(
        metadata=ReportMetadata(target_name="board"),
        summary=ReportSummary(total_flash=10, utilization_by_region={"FLASH": 0.25}),
        symbols=[make_symbol("b", 4, 0x20), make_symbol("a", 6, 0x10)],
        trends={"top_symbols_by_size": [{"name": "a", "size": 6}]},
    )
    payload = build_json_payload(report)
    assert list(payload) == PAYLOAD_KEYS
    assert payload["metadata"] == to_json_dict(report.metadata)
    assert payload["summary"]["utilization_by_region"] == {"FLASH": 0.25}
    summary = payload["symbols_summary"]
    assert list(summary) == [
        "total_symbols",
        "total_symbol_bytes",
        "top_symbols_by_size",
        "top_objects_by_size",
        "symbols",
    ]
    assert [s["name"] for s in summary["symbols"]] == ["a", "b"]
    assert summary["symbols"][0] == to_json_dict(make_symbol("a", 6, 0x10))
    assert summary["top_symbols_by_size"] == [{"name": "a", "size": 6}]
    assert (payload["visualization"], payload["diff"], payload["diagnostics"]) == ({}, {}, {})
    assert payload["regions"] == payload["sections"] == payload["issues"] == []


def test_every_part_comes_from_the_sorted_copy_taken_once(plain_records):
    copy = stand_in(
        metadata=SimpleNamespace(target_name="copy"),
        regions=[SimpleNamespace(name="RAM")],
        sections=[SimpleNamespace(name=".data")],
        symbols=[SimpleNamespace(name="s", size=3)],
        components=[SimpleNamespace(name="App")],
        issues=[SimpleNamespace(id="i")],
        trends={"visualization": {"v": 1}, "top_objects_by_size": [{"o": 1}]},
        regressions={"status": "ok"},
        diagnostics={"d": 1},
    )
    calls = []
    report = SimpleNamespace(sorted_copy=lambda: calls.append(1) or copy)  # nothing else
    payload = build_json_payload(report)
    assert calls == [1]
    assert payload["metadata"] == {"target_name": "copy"}
    assert payload["regions"] == [{"name": "RAM"}]
    assert payload["sections"] == [{"name": ".data"}]
    assert payload["components"] == [{"name": "App"}]
    assert payload["issues"] == [{"id": "i"}]
    assert payload["symbols_summary"]["symbols"] == [{"name": "s", "size": 3}]
    assert payload["symbols_summary"]["top_objects_by_size"] == [{"o": 1}]
    assert (payload["visualization"], payload["diff"], payload["diagnostics"]) == (
        {"v": 1},
        {"status": "ok"},
        {"d": 1},
    )


@pytest.mark.parametrize(
    ("make_artifacts", "baseline", "expected"),
    [
        pytest.param(lambda: None, None, {}, id="no_artifacts"),
        pytest.param(
            lambda: None,
            PurePosixPath("base/report.json"),
            {"baseline_json": "base/report.json"},
            id="no_artifacts_baseline_path",
        ),
        pytest.param(
            lambda: BuildArtifactSet(map_path=PurePosixPath("out/fw.map")),
            None,
            {"map_path": "out/fw.map"},
            id="elf_unset_map_set",
        ),
        pytest.param(
            lambda: BuildArtifactSet(elf_path="", map_path=PurePosixPath("fw.map")),
            None,
            {"map_path": "fw.map"},
            id="elf_empty_text",
        ),
        pytest.param(
            lambda: BuildArtifactSet(elf_path=PurePosixPath("../b/./fw.elf"), linker_path="fw.ld"),
            None,
            {"elf_path": "../b/fw.elf", "linker_path": "fw.ld"},
            id="path_text_not_resolved_and_text_unchanged",
        ),
        pytest.param(
            lambda: BuildArtifactSet(target_name="", toolchain_hint="gnu"),
            None,
            {"target_name": "", "toolchain_hint": "gnu"},
            id="empty_target_name_passes_through",
        ),
        pytest.param(lambda: None, "", {}, id="baseline_empty_text"),
        pytest.param(lambda: None, "base.json", {"baseline_json": "base.json"}, id="baseline_text"),
    ],
)
def test_inputs(make_artifacts, baseline, expected):
    payload = build_json_payload(
        make_report(), artifacts=make_artifacts(), baseline_json_path=baseline
    )
    keys = ["elf_path", "map_path", "linker_path", "target_name", "toolchain_hint", "baseline_json"]
    assert list(payload["inputs"]) == keys
    assert payload["inputs"] == {key: expected.get(key) for key in keys}


@pytest.mark.parametrize(
    ("sizes", "expected"),
    [
        pytest.param([], 0, id="no_symbols"),
        pytest.param([10, -2, 4], 12, id="negative_size_lowers_the_sum"),
        pytest.param([1, 0.5, 2], 3.5, id="float_size_makes_a_float"),
        pytest.param([2**63 - 1, 1, -(2**70)], 2**63 - 2**70, id="beyond_64_bits_exact"),
        pytest.param([True, 2], 3, id="bool_size_adds_as_the_host_does"),
    ],
)
@pytest.mark.parametrize("kind", ["record", "stand_in"])
def test_symbols_summary_counts_and_sums(sizes, expected, kind, monkeypatch):
    if kind == "record":
        report = make_report(symbols=[make_symbol(f"s{i}", size) for i, size in enumerate(sizes)])
    else:
        monkeypatch.setattr(json_report, "to_json_dict", lambda record: {})
        report = stand_in(symbols=[SimpleNamespace(size=size) for size in sizes])
    summary = build_json_payload(report)["symbols_summary"]
    assert summary["total_symbols"] == len(sizes)
    assert summary["total_symbol_bytes"] == expected
    assert type(summary["total_symbol_bytes"]) is type(expected)
    assert len(summary["symbols"]) == len(sizes)


def test_size_added_by_its_own_type():
    class Size(int):
        def __radd__(self, other):
            return "taken by the size"

    report = make_report(symbols=[make_symbol("a", 1), make_symbol("b", Size(2))])
    assert build_json_payload(report)["symbols_summary"]["total_symbol_bytes"] == (
        "taken by the size"
    )


@pytest.mark.parametrize(
    ("trends", "symbols_top", "objects_top", "visualization"),
    [
        pytest.param({}, [], [], {}, id="no_entries"),
        pytest.param(
            {"top_symbols_by_size": ({"n": 1},), "visualization": [("k", 1)]},
            [],
            [],
            {},
            id="tuple_list_and_list_mapping_give_empty",
        ),
        pytest.param(
            {"top_objects_by_size": [{"n": 1}], "visualization": {"b": 1, "a": 2}},
            [],
            [{"n": 1}],
            {"a": 2, "b": 1},
            id="present",
        ),
    ],
)
def test_trends_entries(trends, symbols_top, objects_top, visualization):
    payload = build_json_payload(make_report(trends=trends))
    assert payload["symbols_summary"]["top_symbols_by_size"] == symbols_top
    assert payload["symbols_summary"]["top_objects_by_size"] == objects_top
    assert payload["visualization"] == visualization


def test_mapping_parts_get_text_keys_in_order_and_lists_stay_the_same_object(plain_records):
    top = [SimpleNamespace(unconverted=True)]
    nested = {2: "nested keys stay"}
    report = stand_in(
        trends={"top_symbols_by_size": top}, regressions={2: "two", "a": nested}, diagnostics=None
    )
    payload = build_json_payload(report)
    assert list(payload["diff"].items()) == [("2", "two"), ("a", nested)]
    assert payload["diff"]["a"] is nested
    assert payload["symbols_summary"]["top_symbols_by_size"] is top
    assert payload["diagnostics"] == {}


# ---- the top-level conversions ----


class PlainDict(dict):
    pass


class PlainList(list):
    pass


@pytest.mark.parametrize(
    ("make_value", "expected_items"),
    [
        pytest.param(lambda: None, [], id="none"),
        pytest.param(lambda: [("a", 1)], [], id="list"),
        pytest.param(lambda: types.MappingProxyType({"a": 1}), [], id="mapping_not_a_dict"),
        pytest.param(lambda: make_symbol("s", 1), [], id="record"),
        pytest.param(
            lambda: {"b": 1, "B": 2, "é": 3, "a": 4, "😀": 5, "\uffff": 6},
            [("B", 2), ("a", 4), ("b", 1), ("é", 3), ("\uffff", 6), ("😀", 5)],
            id="code_point_order",
        ),
        pytest.param(
            lambda: {2: "int", "a": "text"}, [("2", "int"), ("a", "text")], id="int_and_text_keys"
        ),
        pytest.param(
            lambda: {None: 1, 1.5: 2, True: 3, (1, 2): 4},
            [("(1, 2)", 4), ("1.5", 2), ("None", 1), ("True", 3)],
            id="keys_of_other_types_as_text",
        ),
        pytest.param(
            lambda: collections.OrderedDict([("b", 1), ("a", 2)]),
            [("a", 2), ("b", 1)],
            id="dict_subclass",
        ),
        pytest.param(
            lambda: {IssueSeverity.INFO: 2, IssueSeverity.ERROR: 1},
            [("error", 1), ("info", 2)],
            id="text_subclass_keys",
        ),
    ],
)
def test_as_dict(make_value, expected_items):
    value = make_value()
    result = _as_dict(value)
    assert type(result) is dict and result is not value
    assert list(result.items()) == expected_items


def test_as_dict_keeps_text_subclass_keys_and_nested_values_unchanged():
    nested = {3: "x"}
    result = _as_dict({IssueSeverity.INFO: nested})
    (key,) = result
    assert key is IssueSeverity.INFO
    assert result[key] is nested


def test_as_dict_keys_with_the_same_text_leave_one_entry():
    result = _as_dict({1: "int", "1": "text"})
    assert list(result) == ["1"] and result["1"] in ("int", "text")


@pytest.mark.parametrize(
    ("make_value", "same"),
    [
        pytest.param(lambda: [1, {"a": object()}], True, id="list"),
        pytest.param(lambda: PlainList([1]), True, id="list_subclass"),
        pytest.param(lambda: (1, 2), False, id="tuple"),
        pytest.param(lambda: None, False, id="none"),
        pytest.param(lambda: {"a": 1}, False, id="dict"),
        pytest.param(lambda: "ab", False, id="text"),
    ],
)
def test_as_list(make_value, same):
    value = make_value()
    result = _as_list(value)
    if same:
        assert result is value
    else:
        assert type(result) is list and result == []


# ---- arguments ----


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda r, p: build_json_payload(r, None), id="build_second_positional"),
        pytest.param(lambda r, p: render_json_report(r, None), id="render_second_positional"),
        pytest.param(lambda r, p: write_json_report(p, r, None), id="write_third_positional"),
        pytest.param(lambda r, p: build_json_payload(), id="build_no_report"),
        pytest.param(lambda r, p: render_json_report(artifacts=None), id="render_no_report"),
        pytest.param(lambda r, p: write_json_report(p), id="write_no_report"),
    ],
)
def test_argument_errors(call, tmp_path):
    with pytest.raises(TypeError):
        call(make_report(), tmp_path / "out" / "r.json")
    assert not (tmp_path / "out").exists()


def test_keywords_are_accepted(tmp_path):
    report = make_report()
    expected = build_json_payload(report, baseline_json_path="b.json")
    assert build_json_payload(report=report, artifacts=None, baseline_json_path="b.json") == (
        expected
    )
    assert render_json_report(report=report, baseline_json_path="b.json", indent=2) == (
        host_text(expected)
    )
    path = tmp_path / "r.json"
    assert write_json_report(path=path, report=report, baseline_json_path="b.json") == expected


# ---- host errors ----


class HostFailure(Exception):
    pass


def fail(*args):
    raise HostFailure(args)


@pytest.mark.parametrize(
    ("make_report_", "patch", "error"),
    [
        pytest.param(
            lambda: SimpleNamespace(sorted_copy=fail), {}, HostFailure, id="sorted_copy_fails"
        ),
        pytest.param(make_report, {"to_json_dict": fail}, HostFailure, id="to_json_dict_fails"),
        pytest.param(
            lambda: stand_in(trends=[]),
            {"to_json_dict": lambda r: {}},
            AttributeError,
            id="trends_without_get",
        ),
        pytest.param(
            lambda: stand_in(symbols=[SimpleNamespace(name="no size")]),
            {"to_json_dict": lambda r: {}},
            AttributeError,
            id="symbol_without_size",
        ),
        pytest.param(
            lambda: stand_in(symbols=iter([])),
            {"to_json_dict": lambda r: {}},
            TypeError,
            id="symbols_not_sized",
        ),
    ],
)
def test_errors_of_the_report_and_host_callees_reach_the_caller(
    make_report_, patch, error, monkeypatch
):
    for name, value in patch.items():
        monkeypatch.setattr(json_report, name, value)
    with pytest.raises(error):
        build_json_payload(make_report_())


def test_missing_artifact_attribute_reaches_the_caller():
    with pytest.raises(AttributeError):
        build_json_payload(make_report(), artifacts=SimpleNamespace(elf_path="fw.elf"))


# ---- the text ----


def test_text_shape_and_top_level_key_order():
    text = render_json_report(make_report())
    assert text.startswith('{\n  "components": [],\n  "diagnostics": {},\n')
    assert text.endswith("\n}") and not text.endswith("\n\n}")
    top_keys = re.findall(r'^  "(\w+)":', text, flags=re.MULTILINE)
    assert top_keys == sorted(PAYLOAD_KEYS)
    assert text == host_text(build_json_payload(make_report()))


def test_indent_four_indents_every_level_by_four():
    text = render_json_report(make_report(diagnostics={"a": {"b": [1]}}), indent=4)
    assert '\n    "diagnostics": {\n        "a": {\n            "b": [\n                1\n' in text


def test_accented_target_name_is_escaped_and_the_text_is_ascii():
    text = render_json_report(make_report(metadata=ReportMetadata(target_name="carte-é")))
    assert '"target_name": "carte-\\u00e9"' in text
    text.encode("ascii")


class Level(enum.IntEnum):
    HIGH = 7


class AlwaysNaN(float):
    def __ne__(self, other):
        return True


class Reversed(list):
    def __iter__(self):
        return iter(list(super().__iter__())[::-1])


class FixedItems(dict):
    def items(self):
        return [("only", 1)]


class Truthy(dict):
    def __len__(self):
        return 1


class ShoutingKey(str):
    def __lt__(self, other):
        return str.__gt__(self, other)


def deeply_nested(depth):
    value = 0
    for i in range(depth):
        value = [value] if i % 2 else {"k": value}
    return value


def fresh(text):
    """A new str object with the text, not the interned one."""
    return "".join(list(text))


def render_natively(report, **kwargs):
    """The native writer's own text: the host encoder must not be called."""
    with unittest.mock.patch.object(json, "dumps", side_effect=AssertionError("host encoder")):
        return render_json_report(report, **kwargs)


NATIVE, HOST = True, False


# The rendered text must be the host encoder's; the native writer takes on the
# values marked NATIVE alone and leaves the others to the host encoder.
@pytest.mark.parametrize(
    ("make_value", "native"),
    [
        pytest.param(
            lambda: [IssueSeverity.ERROR, Level.HIGH, 10**40, -(10**40)],
            NATIVE,
            id="text_int_subclasses_and_big_ints",
        ),
        pytest.param(lambda: {IssueSeverity.INFO: 1, "a": 2}, NATIVE, id="text_subclass_key"),
        pytest.param(
            lambda: [collections.namedtuple("P", "x y")(1, 2), PlainList([3]), PlainDict(b=1, a=2)],
            NATIVE,
            id="plain_subclasses",
        ),
        pytest.param(lambda: "\x7f\x80\u2028\ud800\udfff\U0010ffff", NATIVE, id="top_range_text"),
        pytest.param(
            lambda: [
                {"b": 1, "a": 2},
                {"b": 3, "a": 4},
                {"a": 5, "b": 6},
                {"b": 7},
                {"b": 8, "a": 9, "c": 0},
                {"b": 1, "c": 2},
                {IssueSeverity.INFO: 1, "a": 2},
                {"info": 3, "a": 4},
                {"ab": 1, "c": 2},
                {"a": 3, "c": 4},
            ],
            NATIVE,
            id="dicts_repeating_and_changing_their_keys",
        ),
        pytest.param(
            lambda: (
                [{fresh("name"): 1, fresh("size"): 2} for _ in range(3)]
                + [{fresh("size"): 3, fresh("name"): 4}, {fresh("size"): 5}]
            ),
            NATIVE,
            id="dicts_with_equal_key_texts_in_new_objects",
        ),
        pytest.param(lambda: {False: 0, 1: 1, 2.5: 2, -3: 3}, HOST, id="bool_int_float_keys"),
        pytest.param(lambda: {None: 1}, HOST, id="none_key_alone"),
        pytest.param(lambda: {float("nan"): 1, float("inf"): 2}, HOST, id="non_finite_keys"),
        pytest.param(
            lambda: {ShoutingKey("a"): 1, ShoutingKey("b"): 2}, HOST, id="key_with_its_own_order"
        ),
        pytest.param(lambda: [AlwaysNaN(1.5)], HOST, id="float_with_its_own_comparison"),
        pytest.param(lambda: [Reversed([1, 2, 3])], HOST, id="list_with_its_own_iteration"),
        pytest.param(lambda: FixedItems(a=1), HOST, id="dict_with_its_own_items"),
        pytest.param(
            lambda: [Truthy(), collections.OrderedDict(z=1, a=[])],
            HOST,
            id="dict_with_its_own_length_and_ordered_dict",
        ),
        pytest.param(lambda: deeply_nested(300), HOST, id="deeper_than_the_native_writer_goes"),
    ],
)
def test_values_written_as_the_host_encoder_writes_them(make_value, native):
    report = make_report(diagnostics={"value": make_value()})
    text = render_natively(report) if native else render_json_report(report)
    assert text == host_text(build_json_payload(report))


def test_nesting_near_the_recursion_limit_has_the_hosts_outcome():
    def outcome(render, *args, **kwargs):
        try:
            return render(*args, **kwargs)
        except RecursionError:
            return RecursionError

    depth = 0
    frame = sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + 60)
    try:
        for nesting in range(30, 70):
            report = make_report(diagnostics={"value": deeply_nested(nesting)})
            payload = build_json_payload(report)
            native = outcome(render_json_report, report)
            host = outcome(json.dumps, payload, sort_keys=True, indent=2)
            assert native == host, nesting
    finally:
        sys.setrecursionlimit(limit)


@pytest.mark.parametrize("indent", [0, 1, 3, 8, None, "\t", "--", -2, True, 5000])
def test_indent_as_the_host_encoder_takes_it(indent):
    report = make_report(diagnostics={"a": [1, {"b": []}], "c": {}})
    assert render_json_report(report, indent=indent) == host_text(
        build_json_payload(report), indent
    )


def circular_list():
    value = []
    value.append(value)
    return value


def circular_dict():
    value = {}
    value["self"] = [value]
    return value


# Values the host encoder refuses: the same error, with the host's message.
@pytest.mark.parametrize(
    "make_value",
    [
        pytest.param(lambda: {"a": 1, 2: 3}, id="text_and_int_keys"),
        pytest.param(lambda: {None: 1, "a": 2}, id="none_and_text_keys"),
        pytest.param(lambda: {(1, 2): 1}, id="tuple_key"),
        pytest.param(lambda: [object()], id="object_value"),
        pytest.param(lambda: {"s": {1, 2}}, id="set_value"),
        pytest.param(circular_list, id="circular_list"),
        pytest.param(circular_dict, id="circular_dict"),
        pytest.param(lambda: [1, 10**5000], id="int_beyond_the_digit_limit"),
    ],
)
def test_values_the_host_encoder_refuses_raise_its_error(make_value):
    report = make_report(diagnostics={"value": make_value()})
    payload = build_json_payload(report)
    with pytest.raises((TypeError, ValueError)) as host:
        host_text(payload)
    with pytest.raises(host.type, match=re.escape(str(host.value))):
        render_json_report(report)


def test_unconverted_record_in_a_top_list_raises_the_hosts_error():
    report = make_report(trends={"top_symbols_by_size": [make_symbol("s", 1)]})
    with pytest.raises(TypeError, match="is not JSON serializable"):
        render_json_report(report)


# ---- generated payloads ----

# Every kind of value the native writer takes on alone: plain containers and
# subclasses that keep their behaviour, text and int subclasses, floats and
# texts of every class the encoder tells apart.
ESCAPE_CLASSES = (
    '"\\/\b\f\n\r\t\x00\x01\x1f \x7e\x7f\x80\xff\u0100\u2028\ud7ff\ud800\udbff'
    "\udc00\udfff\ue000\uffff\U00010000\U0001f600\U0010ffff"
)
CHARS = st.sampled_from(ESCAPE_CLASSES) | st.characters(exclude_categories=())
TEXTS = st.text(CHARS, max_size=8)
FLOATS = (
    st.sampled_from(
        [
            0.0,
            -0.0,
            1e16,
            1e15,
            1e-5,
            1e-4,
            5e-324,
            1.7976931348623157e308,
            math.nan,
            math.inf,
            -math.inf,
            0.1 + 0.2,
            100.0,
            0.25,
        ]
    )
    | st.floats()
)
INTS = (
    st.sampled_from([0, -1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 10**40, -(10**40)])
    | st.integers()
)
LEAVES = (
    st.none()
    | st.booleans()
    | INTS
    | FLOATS
    | TEXTS
    | st.sampled_from([IssueSeverity.INFO, Level.HIGH])
)
VALUES = st.recursive(
    LEAVES,
    lambda inner: (
        st.lists(inner, max_size=4)
        | st.lists(inner, max_size=3).map(tuple)
        | st.dictionaries(TEXTS, inner, max_size=4)
        | st.dictionaries(TEXTS, inner, max_size=2).map(PlainDict)
    ),
    max_leaves=12,
)
MAPPINGS = st.dictionaries(TEXTS, VALUES, max_size=3)


@settings(max_examples=200, deadline=None)
@given(
    diagnostics=MAPPINGS,
    visualization=MAPPINGS,
    top=st.lists(VALUES, max_size=2),
    target=TEXTS,
    indent=st.sampled_from([0, 1, 2, 4]),
)
def test_text_is_the_host_encoders_on_generated_payloads(
    diagnostics, visualization, top, target, indent
):
    report = make_report(
        metadata=ReportMetadata(target_name=target),
        diagnostics=diagnostics,
        trends={"visualization": visualization, "top_objects_by_size": top},
    )
    text = render_natively(report, indent=indent)
    assert text == host_text(build_json_payload(report), indent)


# ---- the file ----


def test_write_creates_the_directory_writes_the_text_and_returns_the_payload(tmp_path, monkeypatch):
    seen = []
    real = json_report.ensure_parent_dir
    monkeypatch.setattr(
        json_report, "ensure_parent_dir", lambda path: seen.append(path) or real(path)
    )
    report = make_report(metadata=ReportMetadata(target_name="é"), symbols=[make_symbol("s", 4)])
    path = tmp_path / "new" / "dir" / "report.json"
    payload = write_json_report(path, report, baseline_json_path="b.json", indent=4)
    assert seen == [path] and seen[0] is path
    text = render_json_report(report, baseline_json_path="b.json", indent=4)
    assert path.read_bytes() == text.replace("\n", os.linesep).encode("ascii")
    assert payload == build_json_payload(report, baseline_json_path="b.json")
    assert list(payload) == PAYLOAD_KEYS


def test_write_overwrites_an_existing_file(tmp_path):
    path = tmp_path / "report.json"
    path.write_text("x" * 100_000)
    write_json_report(path, make_report())
    assert path.read_text() == render_json_report(make_report())


def test_failed_build_leaves_the_file_system_untouched(tmp_path, monkeypatch):
    monkeypatch.setattr(json_report, "to_json_dict", fail)
    with pytest.raises(HostFailure):
        write_json_report(tmp_path / "new" / "report.json", make_report())
    assert list(tmp_path.iterdir()) == []


def test_failed_encoding_leaves_the_file_untouched(tmp_path):
    path = tmp_path / "report.json"
    path.write_text("before")
    with pytest.raises(TypeError):
        write_json_report(path, make_report(diagnostics={"bad": object()}))
    assert path.read_text() == "before"


def test_directory_errors_reach_the_caller(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(OSError):
        write_json_report(blocker / "report.json", make_report())


# ---- the streamed file ----

_stream_json_report = json_report._stream_json_report


def streamed(report, **kwargs):
    """The bytes `_stream_json_report` writes into a file opened for it."""
    out = io.BytesIO()
    _stream_json_report(out, report, **kwargs)
    return out.getvalue()


class Nested(enum.Enum):
    PAIR = ("a", 1)


def record_lists(names):
    """Regions, sections and symbols of the shared records, the fields varied."""
    regions = [
        MemoryRegion(
            name=name,
            start_address=0x2000_0000 + i,
            size=10**40 if i % 2 else i,
            category=MemoryRegionCategory.RAM,
            end_address=None,
            attributes=AttributeSet(values=("rw",)),
            source_origin="map",
        )
        for i, name in enumerate(names)
    ]
    sections = [
        SectionPlacement(
            name=f".{name}",
            execution_region=None if i % 2 else name,
            load_region=name,
            vma=i,
            lma=-i,
            size=2.5 if i % 3 else i,
            input_contributors=("map",),
        )
        for i, name in enumerate(names)
    ]
    symbol_types = [MemoryRegionCategory.FLASH, "plain text", Nested.PAIR, None, Level.HIGH]
    symbols = [
        SymbolEntry(
            name=name,
            symbol_type=symbol_types[i % len(symbol_types)],
            section_name=None if i % 3 else ".text",
            address=None if i % 4 else i,
            size=-i,
            object_file=PurePosixPath("o") / name if i % 5 == 1 else "main.o",
            demangled_name=True if i % 2 else 1.5,
            source_file=IssueSeverity.INFO,
        )
        for i, name in enumerate(names)
    ]
    return {"regions": regions, "sections": sections, "symbols": symbols}


@settings(max_examples=100, deadline=None)
@given(
    names=st.lists(TEXTS, max_size=6),
    diagnostics=MAPPINGS,
    indent=st.sampled_from([0, 2, 4]),
)
def test_streamed_text_is_the_rendered_text(names, diagnostics, indent):
    report = make_report(diagnostics=diagnostics, **record_lists(names))
    artifacts = BuildArtifactSet(map_path=PurePosixPath("fw.map"), target_name="fw")
    text = render_json_report(
        report, artifacts=artifacts, baseline_json_path="b.json", indent=indent
    )
    got = streamed(report, artifacts=artifacts, baseline_json_path="b.json", indent=indent)
    assert got == text.encode("ascii")


def test_streamed_text_longer_than_one_write():
    report = make_report(**record_lists([f"symbol_{i:06}_" + "x" * 40 for i in range(20_000)]))
    out = unittest.mock.Mock(wraps=io.BytesIO())
    _stream_json_report(out, report)
    assert out.write.call_count > 1
    assert out.getvalue() == render_json_report(report).encode("ascii")


# Values only the host encoder writes exactly: the stream starts over its way.
@pytest.mark.parametrize(
    ("parts", "indent"),
    [
        pytest.param({"diagnostics": {"value": FixedItems(a=1)}}, 2, id="dict_with_its_own_items"),
        pytest.param({"diagnostics": {"value": deeply_nested(300)}}, 2, id="deep_nesting"),
        pytest.param({}, "\t", id="text_indent"),
        pytest.param({}, None, id="no_indent"),
    ],
)
def test_streamed_text_of_values_only_the_host_writes(tmp_path, parts, indent):
    report = make_report(**parts, **record_lists(["a", "b"]))
    path = tmp_path / "report.json"
    with path.open("wb") as file:
        file.write(b"x" * 10)
        file.seek(0)
        _stream_json_report(file, report, indent=indent)
    assert path.read_text(encoding="ascii") == render_json_report(report, indent=indent)


def test_streamed_records_through_a_replaced_to_json_dict(plain_records):
    report = stand_in(
        metadata=SimpleNamespace(target_name="fw"),
        regions=[SimpleNamespace(name="RAM", size=2)],
        symbols=[SimpleNamespace(name="s", size=3)],
        issues=[SimpleNamespace(id="x")],
    )
    assert streamed(report) == render_json_report(report).encode("ascii")


@pytest.mark.parametrize(
    ("make_parts", "error"),
    [
        pytest.param(
            lambda: {"diagnostics": {"bad": object()}}, TypeError, id="object_in_diagnostics"
        ),
        pytest.param(
            lambda: {"trends": {"top_symbols_by_size": [make_symbol("s", 1)]}},
            TypeError,
            id="unconverted_record_in_a_top_list",
        ),
        pytest.param(
            lambda: {"diagnostics": {"n": 10**5000}}, ValueError, id="int_beyond_the_digit_limit"
        ),
    ],
)
def test_streamed_values_the_host_refuses_raise_its_error(make_parts, error):
    report = make_report(**make_parts())
    with pytest.raises(error) as host:
        render_json_report(report)
    with pytest.raises(error, match=re.escape(str(host.value))):
        streamed(report)


def test_streamed_record_errors_reach_the_caller(monkeypatch):
    monkeypatch.setattr(json_report, "to_json_dict", fail)
    with pytest.raises(HostFailure):
        streamed(make_report(symbols=[make_symbol("s", 1)]))


class PipeLike(io.BytesIO):
    """A file that cannot seek, as a pipe or a terminal."""

    def seekable(self):
        return False


def test_streamed_text_to_a_file_that_cannot_seek():
    report = make_report(diagnostics={"value": FixedItems(a=1)}, **record_lists(["a", "b"]))
    out = unittest.mock.Mock(wraps=PipeLike())
    _stream_json_report(out, report)
    assert out.write.call_count == 1
    assert out.getvalue() == render_json_report(report).encode("ascii")


def test_streamed_records_to_a_file_that_cannot_seek_come_in_chunks():
    # Written natively, in chunks, once the whole text exists.
    report = make_report(**record_lists([f"symbol_{i:06}_" + "x" * 40 for i in range(20_000)]))
    out = unittest.mock.Mock(wraps=PipeLike())
    _stream_json_report(out, report)
    assert out.write.call_count > 1
    assert out.getvalue() == render_json_report(report).encode("ascii")
