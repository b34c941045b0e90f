"""Diff console summary: the header lines (status and schema versions, with
their "unknown" fallbacks), the comparison block of status "ok" (truncated
deltas, top lists cut at five) or the schema error otherwise, the outputs block
(sorted by name, false paths left out), the display form of inserted values,
the order in which the payload is read, the reading helpers bound on the module
and looked up per call, errors passing through, and a property test against a
reference written in Python from the rules of the text, including its own
derivation of the display form of floats.
"""

import math
from collections.abc import Mapping
from pathlib import Path, PurePosixPath

import pytest
from diff_console_reference import display, float_display, reference_render
from hypothesis import given, settings
from hypothesis import strategies as st

from quelmark.diff.render_helpers import _utils
from quelmark.diff.render_helpers import diff_console as module

render = module.render_diff_console_summary

HEAD = ["Quelmark Diff Summary"]


def lines(*rows):
    return "\n".join(rows)


def entry(name, delta, kind="symbol"):
    return {"kind": kind, "name": name, "delta": delta}


# ---- whole texts ----

SEVEN = [entry(f"r{i}", i) for i in range(7)]

TEXT_CASES = [
    pytest.param(
        {},
        lines(*HEAD, "Status: unknown", "Current schema: unknown", "Baseline schema: unknown"),
        id="empty_payload_four_lines",
    ),
    pytest.param(
        {"status": None, "schema_error": "mismatch", "flash_delta_bytes": 5},
        lines(
            *HEAD,
            "Status: None",
            "Current schema: unknown",
            "Baseline schema: unknown",
            "Schema error: mismatch",
        ),
        id="status_none_takes_error_branch",
    ),
    pytest.param(
        {"status": "failed", "current_schema_version": 0, "baseline_schema_version": 2},
        lines(*HEAD, "Status: failed", "Current schema: unknown", "Baseline schema: 2"),
        id="schema_zero_unknown_two_shown",
    ),
    pytest.param(
        {"current_schema_version": "", "baseline_schema_version": False},
        lines(*HEAD, "Status: unknown", "Current schema: unknown", "Baseline schema: unknown"),
        id="schema_false_values_unknown",
    ),
    pytest.param(
        {"current_schema_version": "1.0", "baseline_schema_version": 1.5},
        lines(*HEAD, "Status: unknown", "Current schema: 1.0", "Baseline schema: 1.5"),
        id="schema_text_and_float",
    ),
    pytest.param(
        {"status": "ok", "schema_error": "boom"},
        lines(
            *HEAD,
            "Status: ok",
            "Current schema: unknown",
            "Baseline schema: unknown",
            "Flash delta: 0 B",
            "RAM delta: 0 B",
        ),
        id="ok_hides_schema_error",
    ),
    pytest.param(
        {"status": "schema_mismatch", "schema_error": "", "top_regressions": SEVEN},
        lines(
            *HEAD, "Status: schema_mismatch", "Current schema: unknown", "Baseline schema: unknown"
        ),
        id="not_ok_empty_error_no_line",
    ),
    pytest.param(
        {"status": "ok", "flash_delta_bytes": -16.7, "ram_delta_bytes": 300},
        lines(
            *HEAD,
            "Status: ok",
            "Current schema: unknown",
            "Baseline schema: unknown",
            "Flash delta: -16 B",
            "RAM delta: 300 B",
        ),
        id="ok_deltas_truncated",
    ),
    pytest.param(
        {"status": "ok", "flash_delta_bytes": "12", "ram_delta_bytes": True},
        lines(
            *HEAD,
            "Status: ok",
            "Current schema: unknown",
            "Baseline schema: unknown",
            "Flash delta: 12 B",
            "RAM delta: 0 B",
        ),
        id="deltas_read_by_the_number_helper",
    ),
    pytest.param(
        {"status": "ok", "flash_delta_bytes": 10**20, "ram_delta_bytes": "-1.9"},
        lines(
            *HEAD,
            "Status: ok",
            "Current schema: unknown",
            "Baseline schema: unknown",
            "Flash delta: 100000000000000000000 B",
            "RAM delta: -1 B",
        ),
        id="deltas_large_and_negative_text",
    ),
    pytest.param(
        {
            "status": "ok",
            "top_regressions": SEVEN,
            "top_reductions": [entry("flash", -0.5, "region")],
        },
        lines(
            *HEAD,
            "Status: ok",
            "Current schema: unknown",
            "Baseline schema: unknown",
            "Flash delta: 0 B",
            "RAM delta: 0 B",
            "Top Regressions:",
            *(f"- symbol:r{i} delta={i}" for i in range(5)),
            "Top Reductions:",
            "- region:flash delta=-0.5",
        ),
        id="seven_regressions_show_five",
    ),
    pytest.param(
        {
            "status": "ok",
            "top_regressions": [],
            "top_reductions": [entry("a", -1), "text", {"name": "b"}],
        },
        lines(
            *HEAD,
            "Status: ok",
            "Current schema: unknown",
            "Baseline schema: unknown",
            "Flash delta: 0 B",
            "RAM delta: 0 B",
            "Top Reductions:",
            "- symbol:a delta=-1",
            "- None:None delta=None",
            "- None:b delta=None",
        ),
        id="empty_regressions_reductions_follow",
    ),
    pytest.param(
        {"status": "ok", "top_regressions": (entry("a", 1),), "top_reductions": None},
        lines(
            *HEAD,
            "Status: ok",
            "Current schema: unknown",
            "Baseline schema: unknown",
            "Flash delta: 0 B",
            "RAM delta: 0 B",
        ),
        id="top_lists_not_lists",
    ),
    pytest.param(
        {"status": "OK", "schema_error": "case"},
        lines(
            *HEAD,
            "Status: OK",
            "Current schema: unknown",
            "Baseline schema: unknown",
            "Schema error: case",
        ),
        id="ok_matched_exactly",
    ),
    pytest.param(
        {"status": 1, "schema_error": ["x", 1]},
        lines(
            *HEAD,
            "Status: 1",
            "Current schema: unknown",
            "Baseline schema: unknown",
            "Schema error: ['x', 1]",
        ),
        id="status_and_error_not_texts",
    ),
]


@pytest.mark.parametrize(("payload", "want"), TEXT_CASES)
def test_text(payload, want):
    assert render(payload) == want
    assert render(diff_payload=payload, output_paths=None) == want


OUTPUT_CASES = [
    pytest.param(None, [], id="none"),
    pytest.param({}, [], id="empty"),
    pytest.param({"json": None, "html": ""}, [], id="all_paths_false"),
    pytest.param(
        {"zeta": "z.txt", "alpha": Path("out/a.json"), "mid": None, "empty": ""},
        ["Diff Outputs:", "- alpha: out/a.json", "- zeta: z.txt"],
        id="sorted_by_name_false_left_out",
    ),
    pytest.param(
        {"B": "b", "a": "a", "_": PurePosixPath("/x")},
        ["Diff Outputs:", "- B: b", "- _: /x", "- a: a"],
        id="code_point_order",
    ),
    pytest.param(
        {2: "two", 1: "one"}, ["Diff Outputs:", "- 1: one", "- 2: two"], id="names_not_texts"
    ),
]


@pytest.mark.parametrize(("output_paths", "want_tail"), OUTPUT_CASES)
@pytest.mark.parametrize("status", ["ok", "failed"])
def test_outputs_follow_either_branch(status, output_paths, want_tail):
    text = render({"status": status}, output_paths=output_paths).split("\n")
    body = text[:6] if status == "ok" else text[:4]
    assert text[len(body) :] == want_tail


DISPLAY_CASES = [
    pytest.param("text", "text", id="text"),
    pytest.param("", "", id="empty_text"),
    pytest.param(None, "None", id="none"),
    pytest.param(True, "True", id="true"),
    pytest.param(False, "False", id="false"),
    pytest.param(-42, "-42", id="negative_int"),
    pytest.param(10**30, "1" + "0" * 30, id="large_int"),
    pytest.param(12.0, "12.0", id="float_whole"),
    pytest.param(0.25, "0.25", id="float_fraction"),
    pytest.param(1e-05, "1e-05", id="float_small_scientific"),
    pytest.param(0.0001, "0.0001", id="float_smallest_plain"),
    pytest.param(1e16, "1e+16", id="float_large_scientific"),
    pytest.param(1e15, "1000000000000000.0", id="float_largest_plain"),
    pytest.param(0.1 + 0.2, "0.30000000000000004", id="float_shortest_round_trip"),
    pytest.param(-0.0, "-0.0", id="float_negative_zero"),
    pytest.param(math.inf, "inf", id="inf"),
    pytest.param(-math.inf, "-inf", id="negative_inf"),
    pytest.param(math.nan, "nan", id="nan"),
    pytest.param(PurePosixPath("build/diff.json"), "build/diff.json", id="path"),
    pytest.param([1, "a"], "[1, 'a']", id="list"),
    pytest.param({"a": 1}, "{'a': 1}", id="mapping"),
]


@pytest.mark.parametrize(("value", "want"), DISPLAY_CASES)
def test_display_form_of_inserted_values(value, want):
    assert display(value) == want  # the reference's own rules agree with the table
    text = render(
        {"status": "ok", "top_regressions": [{"kind": value, "name": value, "delta": value}]},
        output_paths={"out": value} if value else None,
    )
    assert f"- {want}:{want} delta={want}" in text.split("\n")
    if value:
        assert text.endswith(f"\n- out: {want}")


@settings(deadline=None)
@given(st.floats())
def test_display_rules_agree_with_the_host_text_form(value):
    assert float_display(value) == str(value)


# ---- how the payload is read ----


class LoggedPayload:
    """Offers only get, and logs each call."""

    def __init__(self, data):
        self.data, self.log = data, []

    def get(self, *args):
        self.log.append(args)
        return self.data.get(*args)


@pytest.mark.parametrize(
    ("status", "want_log"),
    [
        pytest.param(
            "ok",
            [
                ("flash_delta_bytes",),
                ("ram_delta_bytes",),
                ("top_regressions",),
                ("top_reductions",),
            ],
            id="ok",
        ),
        pytest.param("failed", [("schema_error",)], id="not_ok"),
    ],
)
def test_payload_read_in_order(status, want_log):
    payload = LoggedPayload({"status": status})
    render(payload)
    head = [("status", "unknown"), ("current_schema_version",), ("baseline_schema_version",)]
    assert payload.log == head + want_log


def test_no_entry_past_the_fifth_is_read(monkeypatch):
    seen = []

    def as_mapping(value, /):
        seen.append(value)
        return _utils._as_mapping(value)

    monkeypatch.setattr(module, "_as_mapping", as_mapping)
    render({"status": "ok", "top_regressions": SEVEN, "top_reductions": SEVEN[:2]})
    assert seen == SEVEN[:5] + SEVEN[:2]


@pytest.mark.parametrize("name", ["_as_list", "_as_mapping", "_as_number"])
def test_helpers_are_module_attributes(name):
    assert getattr(module, name) is getattr(_utils, name)


def test_replaced_helpers_are_used(monkeypatch):
    numbers = []

    def as_number(value, /):
        numbers.append(value)
        return 7.9

    monkeypatch.setattr(module, "_as_number", as_number)
    monkeypatch.setattr(module, "_as_list", lambda value: [value] if value else [])
    monkeypatch.setattr(module, "_as_mapping", lambda value: {"kind": "k", "name": value})
    text = render({"status": "ok", "flash_delta_bytes": "f", "top_reductions": "x"})
    assert numbers == ["f", None]
    assert text.split("\n")[4:] == [
        "Flash delta: 7 B",
        "RAM delta: 7 B",
        "Top Reductions:",
        "- k:x delta=None",
    ]


def test_output_paths_is_keyword_only():
    with pytest.raises(TypeError):
        render({}, {"out": "x"})


# ---- errors pass through ----


class PairlessMapping(Mapping):
    """Its items are not (name, path) pairs."""

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 1

    def items(self):
        return [("a", "b", "c")]


def raise_lookup(*args, **kwargs):
    raise LookupError("from a helper")


ERROR_CASES = [
    pytest.param(None, None, {}, AttributeError, id="payload_without_get"),
    pytest.param({}, ["out.json"], {}, AttributeError, id="output_paths_without_items"),
    pytest.param({}, {"a": "x", 1: "y"}, {}, TypeError, id="output_names_not_comparable"),
    pytest.param({}, PairlessMapping(), {}, ValueError, id="output_item_not_a_pair"),
    pytest.param(
        {"status": "ok", "flash_delta_bytes": math.nan}, None, {}, ValueError, id="delta_nan"
    ),
    pytest.param(
        {"status": "ok", "ram_delta_bytes": -math.inf}, None, {}, OverflowError, id="delta_infinite"
    ),
    pytest.param(
        {"status": "ok"},
        None,
        {"_as_number": lambda value: "many"},
        ValueError,
        id="integer_conversion_refuses_text",
    ),
    pytest.param(
        {"status": "ok"}, None, {"_as_number": raise_lookup}, LookupError, id="as_number_raises"
    ),
    pytest.param(
        {"status": "ok"}, None, {"_as_list": raise_lookup}, LookupError, id="as_list_raises"
    ),
    pytest.param(
        {"status": "ok", "top_reductions": [1]},
        None,
        {"_as_mapping": raise_lookup},
        LookupError,
        id="as_mapping_raises",
    ),
]


@pytest.mark.parametrize(("payload", "output_paths", "replaced", "error"), ERROR_CASES)
def test_errors_reach_the_caller(monkeypatch, payload, output_paths, replaced, error):
    for name, value in replaced.items():
        monkeypatch.setattr(module, name, value)
    with pytest.raises(error):
        render(payload, output_paths=output_paths)


# ---- against the reference ----

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-(10**6), 10**6), st.floats(), st.text(max_size=4)
)
top_entries = st.one_of(
    st.fixed_dictionaries({}, optional={"kind": scalars, "name": scalars, "delta": scalars}),
    scalars,
    st.lists(scalars, max_size=2),
)
top_lists = st.one_of(st.lists(top_entries, max_size=8), st.none(), st.tuples(top_entries))
deltas = st.one_of(
    st.integers(),
    st.floats(allow_nan=False, allow_infinity=False),
    st.none(),
    st.text(alphabet="0123456789.- x", max_size=5),
    st.booleans(),
)
versions = st.one_of(st.sampled_from([0, "", None, 2, "1.0", 1.5, False]), scalars)
payloads = st.fixed_dictionaries(
    {},
    optional={
        "status": st.one_of(st.just("ok"), st.sampled_from(["failed", "", " ok"]), scalars),
        "current_schema_version": versions,
        "baseline_schema_version": versions,
        "schema_error": scalars,
        "flash_delta_bytes": deltas,
        "ram_delta_bytes": deltas,
        "top_regressions": top_lists,
        "top_reductions": top_lists,
    },
)
paths = st.one_of(
    st.none(),
    st.just(""),
    st.text(max_size=4),
    st.builds(PurePosixPath, st.text(alphabet="ab/.", max_size=4)),
)
output_maps = st.one_of(st.none(), st.dictionaries(st.text(max_size=4), paths, max_size=5))


@settings(deadline=None)
@given(payload=payloads, output_paths=output_maps)
def test_matches_reference(payload, output_paths):
    assert render(payload, output_paths=output_paths) == reference_render(
        payload, output_paths=output_paths
    )
