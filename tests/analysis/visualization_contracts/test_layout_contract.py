"""Region strips: indexes, range mappings, region layouts and render hints,
against the straightforward reading in layout_reference and the worked cases."""

import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import layout_reference as ref
import pytest
from conftest import region, section, symbol
from hypothesis import given, settings
from hypothesis import strategies as st

from quelmark.analysis.region_usage_calc import RegionUsageCalcResult
from quelmark.analysis.visualization_contracts import _limits
from quelmark.analysis.visualization_contracts import layout_contract as lc
from quelmark.domain import Issue, IssueCategory, IssueSeverity


def shape(value):
    """A comparable picture of a payload: types and key order kept."""
    if isinstance(value, dict):
        return (type(value).__name__, [(k, shape(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [shape(v) for v in value])
    if isinstance(value, (lc._Interval, ref.Interval)):
        return ("interval", value.start, value.end)
    if value is None or isinstance(value, (bool, int, float, str)):
        return (type(value).__name__, value)
    return (type(value).__name__, repr(value))


def issue(id_, entities=(), category=IssueCategory.POLICY):
    return Issue(
        id=id_,
        severity=IssueSeverity.WARNING,
        category=category,
        title="t",
        description="d",
        affected_entities=entities,
        remediation_hint=None,
    )


# ---- indexes ----


def test_symbols_grouped_by_stripped_section_and_sorted():
    symbols = [
        symbol("b", 4, section_name=".bss", address=8),
        symbol("a", 4, section_name=" .bss", address=None),
        symbol("big", 9, section_name=".bss", address=100),
        symbol("c", 4, section_name=".bss", address=0),
        symbol("none", 1, section_name=None),
        symbol("blank", 1, section_name="  "),
    ]
    index = lc._symbols_by_section(symbols)
    assert type(index) is defaultdict and list(index) == [".bss"]
    assert [s.name for s in index[".bss"]] == ["big", "a", "c", "b"]
    assert index["absent"] == [] and "absent" in index


def test_symbols_with_sizes_of_any_width_sort_as_the_host_does():
    symbols = [
        symbol(n, s, address=a)
        for n, s, a in [("x", 2**70, 1), ("y", 2.5, None), ("z", 2**70, 0), ("w", True, 1)]
    ]
    assert shape(lc._symbols_by_section(symbols)) == shape(ref.symbols_by_section(symbols))


def test_symbol_without_numeric_size_raises():
    with pytest.raises(TypeError):
        lc._symbols_by_section([symbol("a", None), symbol("b", 1)])


def test_issues_by_entity():
    issues = [
        issue("b", [".data", 7, "  "]),
        issue("a", [" .data"]),
        issue("b", [".data"]),
        issue("c", []),
    ]
    assert lc._issues_by_entity(issues) == {".data": ["a", "b"], "7": ["b"]}


def test_policy_issue_index_orders_by_id_and_last_wins():
    issues = [
        issue("b", ["x"]),
        issue("a", category=IssueCategory.PLACEMENT),
        issue("c", category=IssueCategory.OVERFLOW),
        issue("b", category=IssueCategory.RESERVED),
    ]
    index = lc._policy_issue_index(issues)
    assert list(index) == ["a", "b", "c"]
    assert index == ref.policy_issue_index(issues)
    assert [v["is_policy_violation"] for v in index.values()] == [False, True, True]
    assert index["b"]["affected_entities"] == [] and index["a"]["category"] == "placement"


@pytest.mark.parametrize(
    ("regressions", "expected"),
    [
        ({}, {}),
        ({"sections": None}, {}),
        ({"sections": [1]}, {}),
        ({"sections": {".a": {"delta_bytes": True}}}, {}),
        (
            {"sections": {".a": {"delta_bytes": 12.9}, ".b": {"delta_bytes": -3.7}}},
            {".a": 12, ".b": -3},
        ),
        ({"sections": {".a": {"delta_bytes": "12"}, ".b": 5, ".c": {}}}, {}),
        ({"sections": {5: {"delta_bytes": 1}, "5": {"delta_bytes": 2}}}, {"5": 2}),
        (
            {
                "sections": {
                    ".a": {"delta_bytes": float("nan")},
                    ".b": {"delta_bytes": float("inf")},
                }
            },
            {},
        ),
        ({"sections": {".a": {"delta_bytes": 2**80}}}, {".a": 2**80}),
    ],
)
def test_section_baseline_deltas(regressions, expected):
    got = lc._section_baseline_deltas(regressions)
    assert shape(got) == shape(expected) == shape(ref.section_baseline_deltas(regressions))


def test_merge_issue_ids():
    assert lc._merge_issue_ids(["b", "a"], ["a"]) == ["a", "b"]
    assert lc._merge_issue_ids() == []
    assert lc._merge_issue_ids([3], ["3"]) == ["3"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'groups'"):
        lc._merge_issue_ids(groups=[])


# ---- range mappings ----


def test_section_range_of_1536_bytes():
    sec = section(".data", 536870912, 1536)
    got = lc._section_range_payload(
        region_name="RAM",
        section=sec,
        section_start=536870912,
        section_end=536872447,
        region_size=4096,
        kind="section",
        role="data",
        symbols=[],
        issue_ids=[],
        baseline_delta=0,
    )
    assert got["id"] == "RAM:.data:536870912"
    assert (got["size_bytes"], got["size_kib"], got["utilization_ratio_in_region"]) == (
        1536,
        1.5,
        0.375,
    )
    assert got["panel"]["baseline"] == {"delta_bytes": 0, "status": "available"}
    assert got["panel"]["policy"] == {"issue_ids": [], "violations_count": 0}
    assert got["owners"] is got["panel"]["owners"] and got["lod_group_key"] is None
    assert len(got) == 20 and "is_inter_section_gap" not in got


def test_section_with_negative_size_keeps_it_in_panel():
    got = lc._section_range_payload(
        region_name="RAM",
        section=section(".x", 0, -4),
        section_start=0,
        section_end=0,
        region_size=0,
        kind="section",
        role=None,
        symbols=[],
        issue_ids=[],
        baseline_delta=None,
    )
    assert shape([got["size_bytes"], got["size_kib"], got["utilization_ratio_in_region"]]) == shape(
        [0, 0.0, 0.0]
    )
    assert got["panel"]["section"]["size_bytes"] == -4
    assert got["panel"]["baseline"]["status"] == "unknown"


@pytest.mark.parametrize(
    ("start", "end", "size"), [(4096, 4095, 0), (4096, 4096, 1), (2**70, 2**70 + 9, 10)]
)
def test_synthetic_range_size(start, end, size):
    got = lc._synthetic_range_payload(
        range_id="r",
        kind="free",
        label="Free space",
        start=start,
        end=end,
        region_size=0,
        is_inter_section_gap=1,
    )
    assert got["size_bytes"] == size and got["utilization_ratio_in_region"] == 0.0
    assert got["lod_group_key"] == f"free:{start}" and got["is_inter_section_gap"] is True
    assert len(got) == 20 and "role" not in got


def test_owners_distinct_sorted_capped(monkeypatch):
    symbols = [
        symbol(str(i), 1, object_file=o, archive=a, source_file=None)
        for i, (o, a) in enumerate([("b.o", ""), (None, "z.a"), ("a.o", None), ("b.o", 5)])
    ]
    with pytest.raises(TypeError):  # 5 and "z.a" do not order
        lc._owners_from_symbols(symbols)
    symbols.pop()
    assert lc._owners_from_symbols(symbols) == {
        "objects": ["a.o", "b.o"],
        "archives": ["z.a"],
        "sources": [],
    }
    monkeypatch.setattr(lc, "_MAX_RANGE_SYMBOLS", 1)
    assert lc._owners_from_symbols(symbols)["objects"] == ["a.o"]


def test_top_symbols_use_demangled_name_when_set():
    syms = [symbol("_Z1f", 8, demangled_name="f()"), symbol("g", 4, demangled_name="")]
    got = lc._section_panel_data(
        section=section(".t", 0, 12), symbols=syms, owners={}, issue_ids=["i"], baseline_delta=None
    )
    assert [row["name"] for row in got["symbol_breakdown"]] == ["f()", "g"]
    assert got["policy"]["violations_count"] == 1


# ---- region layout ----


def test_worked_example(layout_args):
    sections = [
        section(".heap", 4200, 64),
        section(".bss", 4144, 16, after=8),
        section(".data", 4112, 32),
    ]
    got = lc._build_region_layout(**layout_args(sections=sections, padding_bytes=8))
    assert [
        (r["start_address"], r["end_address"], r["kind"], r["label"]) for r in got["ranges"]
    ] == [
        (4096, 4111, "free", "Free space"),
        (4112, 4143, "section", ".data"),
        (4144, 4159, "section", ".bss"),
        (4160, 4167, "padding", ".bss (padding after)"),
        (4160, 4199, "free", "Inter-section gap (alignment waste)"),
        (4200, 4263, "heap", ".heap"),
        (4264, 4351, "free", "Free space"),
    ]
    assert got["ranges"][3]["id"] == "RAM:.bss:padding-after:4160"
    assert [
        got[k]
        for k in (
            "range_count",
            "density_score",
            "used_bytes",
            "free_bytes",
            "utilization_ratio",
            "overflow_bytes",
        )
    ] == [7, 7.0, 112, 144, 0.4375, 0]
    assert got["stats"] == {
        "stack_bytes": 0,
        "heap_bytes": 64,
        "padding_bytes": 8,
        "reserved_bytes": 0,
        "protected_bytes": 0,
        "sections_count": 3,
        "free_ranges_count": 3,
    }
    assert [(b["address"], b["kind"]) for b in got["boundaries"]] == [
        (4096, "start"),
        (4112, "internal"),
        (4143, "internal"),
        (4144, "internal"),
        (4159, "internal"),
        (4160, "internal"),
        (4167, "internal"),
        (4200, "internal"),
        (4263, "internal"),
        (4351, "end"),
    ]


@pytest.mark.parametrize(
    ("changes", "expect"),
    [
        ({}, {"range_count": 1, "free_ranges_count": 1, "markers": ["start", "end"]}),
        (
            {"region": region(start=4096, end=4095, size=0)},
            {
                "range_count": 0,
                "free_ranges_count": 0,
                "density_score": 0.0,
                "markers": ["end", "start"],
            },
        ),
        (
            {"region": region(size=None), "sections": [section(".a", 4096, 16)]},
            {"size_bytes": 0, "utilization_ratio": 0.0, "overflow_bytes": 16},
        ),
        (
            {"sections": [section(".far", 9000, 16)]},
            {"used_bytes": 16, "free_ranges_count": 1, "range_count": 2},
        ),
        (
            {"sections": [section(".a", 4096, 16), section(".b", 4100, 16)]},
            {"used_bytes": 32, "free_ranges_count": 1},
        ),
        (
            {
                "region": region(size=16, end=4111),
                "sections": [section(".a", 4096, 16), section(".b", 4100, 16)],
            },
            {"overflow_bytes": 16, "free_ranges_count": 0},
        ),
        ({"padding_bytes": -5}, {"padding_bytes": 0}),
        ({"padding_bytes": 12.7}, {"padding_bytes": 12}),
        (
            {
                "region": region(size=100, end=4195),
                "sections": [section(".a", 4096, 4), section(".b", 4100, 4)],
            },
            {"density_score": 3.0},
        ),
        ({"region": region(size=-4)}, {"size_bytes": 0}),
        (
            {
                "usage": RegionUsageCalcResult(
                    region_name="RAM",
                    region_size=1,
                    used_bytes=5,
                    free_bytes=-1,
                    utilization_ratio=9.5,
                    overflow_bytes=4,
                )
            },
            {"used_bytes": 5, "free_bytes": -1, "utilization_ratio": 9.5, "overflow_bytes": 4},
        ),
    ],
    ids=[
        "empty",
        "end_below_start",
        "size_none",
        "outside",
        "overlapping",
        "overflowing",
        "negative_padding",
        "float_padding",
        "density_3",
        "negative_size",
        "usage_record",
    ],
)
def test_layout_edges(layout_args, changes, expect):
    args = layout_args(**changes)
    got = lc._build_region_layout(**args)
    assert shape(got) == shape(ref.build_region_layout(**args))
    flat = {**got, **got["stats"], "markers": [b["kind"] for b in got["boundaries"]]}
    assert {k: flat[k] for k in expect} == expect


def test_hints_as_text_and_empty_section(layout_args):
    sections = [section("5", 4096, 8), section(".z", 4200, 0, after=2, before=300)]
    args = layout_args(sections=sections, stack_heap_rule_hints={"stack_sections": (5,)})
    got = lc._build_region_layout(**args)
    assert shape(got) == shape(ref.build_region_layout(**args))
    by_label = {r["label"]: r for r in got["ranges"]}
    assert by_label["5"]["kind"] == "stack" and got["stats"]["stack_bytes"] == 8
    assert by_label[".z"]["start_address"] == by_label[".z"]["end_address"] == 4200
    assert by_label[".z (padding after)"]["start_address"] == 4201
    assert by_label[".z (padding before)"]["start_address"] == 3900  # below the region


@pytest.mark.parametrize(
    ("changes", "error"),
    [
        ({"sections": [section(".a", 1, 1), section(".b", None, 1)]}, TypeError),
        ({"stack_heap_rule_hints": None}, AttributeError),
        ({"usage": object()}, AttributeError),
        ({"region": region(size="x")}, ValueError),
    ],
    ids=["unordered_sections", "hints_without_get", "usage_without_fields", "size_not_int"],
)
def test_layout_errors_reach_the_caller(layout_args, changes, error):
    with pytest.raises(error):
        lc._build_region_layout(**layout_args(**changes))


def test_layout_arguments_are_keyword_only(layout_args):
    with pytest.raises(TypeError):
        lc._build_region_layout(
            region(), **{k: v for k, v in layout_args().items() if k != "region"}
        )


@pytest.mark.parametrize(
    ("start", "end", "occupied", "pairs"),
    [
        (0, 9, [], [(0, 9, False)]),
        (5, 4, [], []),
        (0, 9, [(0, 3), (4, 5)], [(6, 9, False)]),
        (0, 9, [(6, 7), (2, 3)], [(0, 1, False), (4, 5, True), (8, 9, False)]),
        (0, 2**70, [(2**65, 2**66)], [(0, 2**65 - 1, False), (2**66 + 1, 2**70, False)]),
    ],
)
def test_free_intervals(start, end, occupied, pairs):
    given_intervals = [lc._Interval(start=s, end=e) for s, e in occupied]
    got = lc._free_intervals(start, end, given_intervals)
    assert [(iv.start, iv.end, flag) for iv, flag in got] == pairs
    assert [(iv.start, iv.end) for iv in given_intervals] == occupied  # inputs untouched


def test_interval_and_clip():
    iv = lc._Interval(start=10, end=5)
    assert iv.size == 0 and lc._Interval(start=1, end=2) == lc._Interval(start=1, end=2)
    iv.end = 20
    assert iv.size == 11
    assert lc._clip_interval(iv, lower=12, upper=15) == lc._Interval(start=12, end=15)
    assert lc._clip_interval(iv, lower=30, upper=40) is None


def test_boundary_payload_with_single_address_region():
    assert lc._boundary_payload({7, 3.0}, region_start=7, region_end=7) == [
        {"address": 3, "kind": "internal", "label": "boundary"},
        {"address": 7, "kind": "start", "label": "region start"},
    ]


# ---- render hints ----


@pytest.mark.parametrize(
    ("layout", "total", "count", "preferred", "scaled"),
    [
        ({}, 0, 1, 120, True),
        ({"range_count": 41, "size_bytes": 100}, 100, 1, 121, True),
        ({"range_count": 100, "size_bytes": 100}, 100, 1, 192, True),
        ({"range_count": 1000, "density_score": 3.0}, 1, 1, 640, True),
        ({"range_count": -5, "density_score": 1.5, "size_bytes": 10}, 10, 1, 190, True),
        ({"range_count": 40.9, "density_score": None, "size_bytes": -3}, 5, 2, 120, True),
        ({"size_bytes": 100}, 100, 1, 120, False),
        ({"size_bytes": 50}, 100, 3, 120, False),
    ],
)
def test_render_hints(layout, total, count, preferred, scaled):
    got = lc._build_region_render_hints(
        region=layout, total_region_bytes=total, regions_count=count
    )
    assert got == ref.build_region_render_hints(
        region=layout, total_region_bytes=total, regions_count=count
    )
    assert got == {
        "layout_mode": "stacked",
        "min_height_px": 48,
        "preferred_height_px": preferred,
        "scaled_for_readability": scaled,
    }


def test_render_hints_round_half_to_even(monkeypatch):
    for module in (lc, _limits):
        monkeypatch.setattr(module, "_RENDER_BASE_HEIGHT_PX", 2.5)
        monkeypatch.setattr(module, "_RENDER_MIN_HEIGHT_PX", 1)
    got = lc._build_region_render_hints(region={}, total_region_bytes=0, regions_count=1)
    assert got["preferred_height_px"] == 2 and got["min_height_px"] == 1


def test_render_hints_text_that_is_no_number_raises():
    with pytest.raises(ValueError):
        lc._build_region_render_hints(
            region={"range_count": "x"}, total_region_bytes=1, regions_count=1
        )


@pytest.mark.parametrize(
    ("args", "result"), [((5, 0, 10), 5), ((-1, 0.0, 10), 0.0), ((50, 0, 10), 10), ((5, 9, 3), 3)]
)
def test_clamp_returns_one_of_its_arguments(args, result):
    assert shape(lc._clamp(*args)) == shape(result)


# ---- generated builds: the whole strip against the reading ----

ADDRESS = st.integers(0, 600) | st.integers(2**64 - 300, 2**64 + 300)
SECTION_NAMES = st.sampled_from([".data", ".bss", " .bss", ".stack", ".heap", ".text", "x"])


@st.composite
def builds(draw):
    """Plain values only: the records are made per case, so no generated case
    keeps a record alive past the test."""
    base = draw(st.sampled_from([0, 2**64 - 200]))
    size = draw(st.integers(-2, 400) | st.none())
    reg = (base, base + (size or 0) - 1, size)
    sections = [
        (
            draw(SECTION_NAMES),
            base + draw(st.integers(-40, 420)),
            draw(st.integers(-3, 90)),
            draw(st.integers(0, 6)),
            draw(st.integers(0, 6)),
        )
        for _ in range(draw(st.integers(0, 7)))
    ]
    symbols = [
        (
            draw(st.sampled_from("abc")),
            draw(st.integers(-2, 9)),
            draw(SECTION_NAMES | st.none()),
            draw(ADDRESS | st.none()),
            draw(st.sampled_from([None, "", "a.o", "b.o"])),
            draw(st.sampled_from([None, "lib.a"])),
            draw(st.sampled_from([None, "", "f()"])),
        )
        for _ in range(draw(st.integers(0, 12)))
    ]
    issues = [
        (draw(st.sampled_from("pqr")), draw(st.lists(SECTION_NAMES | st.just("RAM"), max_size=3)))
        for _ in range(draw(st.integers(0, 3)))
    ]
    deltas = {
        "sections": {
            n: {"delta_bytes": draw(st.integers(-9, 9))} for n in draw(st.lists(SECTION_NAMES))
        }
    }
    hints = {"stack_sections": tuple(draw(st.lists(SECTION_NAMES, max_size=2)))}
    return reg, sections, symbols, issues, deltas, hints, draw(st.integers(-3, 20))


def records(reg, sections, symbols, issues, deltas, hints, padding):
    start, end, size = reg
    return (
        region(start=start, end=end, size=size),
        [section(n, v, s, before=b, after=a) for n, v, s, b, a in sections],
        [
            symbol(
                n, s, section_name=sec, address=addr, object_file=o, archive=ar, demangled_name=d
            )
            for n, s, sec, addr, o, ar, d in symbols
        ],
        [issue(i, entities) for i, entities in issues],
        deltas,
        hints,
        padding,
    )


@settings(max_examples=150, deadline=None)
@given(builds(), st.integers(0, 3))
def test_generated_layouts_equal_reading(build, cap):
    with pytest.MonkeyPatch.context() as patch:
        for module in (lc, _limits):
            patch.setattr(module, "_MAX_RANGE_SYMBOLS", cap)
        assert_layouts_equal(*records(*build))


def assert_layouts_equal(reg, sections, symbols, issues, regressions, hints, padding):
    results = []
    for impl in (lc, ref):
        names = (
            "_symbols_by_section",
            "_issues_by_entity",
            "_section_baseline_deltas",
            "_build_region_layout",
            "_build_region_render_hints",
        )
        by_section, by_entity, deltas, layout_fn, hints_fn = (
            getattr(impl, n if impl is lc else n.lstrip("_")) for n in names
        )
        layout = layout_fn(
            region=reg,
            sections=sections,
            section_symbols=by_section(symbols),
            issues_by_entity=by_entity(issues),
            section_baseline_deltas=deltas(regressions),
            stack_heap_rule_hints=hints,
            usage=None,
            padding_bytes=padding,
        )
        render = hints_fn(
            region=layout, total_region_bytes=max(layout["size_bytes"], 0) + 7, regions_count=2
        )
        results.append(shape([by_section(symbols), layout, render]))
    assert results[0] == results[1]


def test_records_of_a_run_are_freed_at_exit():
    # In a child process: what outlives the interpreter's last collection is
    # only reported once it has finished, on its stderr.
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            __file__,
            "-k",
            "generated_layouts_equal_reading",
        ],
        cwd=Path(__file__).resolve().parents[3],
        check=False,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "leaked" not in done.stderr, done.stderr
