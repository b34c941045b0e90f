"""Ownership views, treemap and diff view: the worked cases, the edges that
matter, and the native builders against the straightforward reading."""

import json
import math

import contract_reference as ref
import pytest
from conftest import section, symbol
from hypothesis import given, settings
from hypothesis import strategies as st

from quelmark.analysis.visualization_contracts import ownership_contract as oc
from quelmark.domain import ComponentGroup


def group(name, objects=(), symbols=(), flash=0, ram=0):
    return ComponentGroup(
        name=name,
        matching_rules=(),
        symbols=symbols,
        objects=objects,
        total_flash=flash,
        total_ram=ram,
    )


SECTIONS = {
    ".text": section(".text", 0, 0, region_name="FLASH"),
    ".bss": section(".bss", 0, 0, region_name="RAM"),
}
REGIONS = {".text": "FLASH", ".bss": "RAM"}


def views(symbols, components=(), section_map=SECTIONS, section_to_region=REGIONS):
    return oc._build_ownership_views(
        symbols=symbols,
        section_map=section_map,
        section_to_region=section_to_region,
        components=list(components),
    )


# ---- classification ----


@pytest.mark.parametrize(
    ("name", "region", "category"),
    [
        (".data", "FLASH_ROM", "flash"),
        (".data", "BOOTROM", "flash"),
        (".text", "RAM2", "ram"),
        (".text", "DTCM", "ram"),
        (".text", "CCMRAM", "ram"),
        (".bss", "ROM_RAM_COPY", "flash"),
        (".rodata", None, "flash"),
        (".text", "", "flash"),
        (".tdata", None, "ram"),
        (".noinit", None, "ram"),
        (".ARM.exidx", None, "other"),
        (".TEXT", "EXT", "flash"),
        (".x", "ſram", "ram"),
        (".x", "İtcm", "ram"),
        (".x", "ıtcm", "ram"),
        (".x", "FLAſH", "flash"),
    ],
)
def test_category(name, region, category):
    sec = section(name, 0, 0, region_name=region)
    assert oc._category_for_ownership(section=sec) == category


def test_category_without_section():
    assert oc._category_for_ownership(section=None) == "other"


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet="flashromdtcmiFLASHROMDTCMIſıİKkK_ 2", max_size=12))
def test_region_matcher_equals_the_host_patterns(region):
    sec = section(".x", 0, 0, region_name=region)
    expected = (
        "flash"
        if oc._FLASH_REGION_PATTERN.search(region)
        else "ram"
        if oc._RAM_REGION_PATTERN.search(region)
        else "other"
    )
    assert oc._category_for_ownership(section=sec) == expected


def test_region_that_is_no_text_is_searched_by_the_host_pattern():
    with pytest.raises(TypeError):
        oc._category_for_ownership(section=section(".x", 0, 0, region_name=b"RAM"))


# ---- ownership views ----


def test_worked_example():
    drivers = group("Drivers", objects=("uart.o",), symbols=("a", "b"), flash=300, ram=40)
    out = views(
        [
            symbol("uart_init", 200, object_file="uart.o", section_name=".text"),
            symbol("uart_buf", 40, object_file="uart.o", section_name=".bss"),
            symbol("main", 100, object_file="main.o", section_name=".text"),
        ],
        [drivers],
    )
    assert list(out) == ["by_component", "by_object", "by_symbol", "treemap_hierarchy"]
    assert [
        (
            r["name"],
            r["total_flash_bytes"],
            r["total_ram_bytes"],
            r["objects_count"],
            r["symbols_count"],
        )
        for r in out["by_component"]
    ] == [("Drivers", 300, 40, 1, 2), ("Unassigned", 100, 0, 1, 1)]
    assert [list(r.values()) for r in out["by_object"]] == [
        ["uart.o", "Drivers", 240, 200, 40, 0],
        ["main.o", "Unassigned", 100, 100, 0, 0],
    ]
    assert [r["name"] for r in out["by_symbol"]] == ["uart_init", "main", "uart_buf"]
    assert out["by_symbol"][0] == {
        "name": "uart_init",
        "size_bytes": 200,
        "section_name": ".text",
        "object_file": "uart.o",
        "archive": None,
        "source_file": None,
        "region_name": "FLASH",
        "component_name": "Drivers",
    }
    tree = [
        (
            c["name"],
            c["value"],
            [(o["name"], o["value"], [s["name"] for s in o["children"]]) for o in c["children"]],
        )
        for c in out["treemap_hierarchy"]
    ]
    assert tree == [
        ("Drivers", 240, [("uart.o", 240, ["uart_init", "uart_buf"])]),
        ("Unassigned", 100, [("main.o", 100, ["main"])]),
    ]


def test_unassigned_row_splits_its_bytes_into_flash_and_ram():
    out = views(
        [
            symbol("code", 100, object_file="a.o", section_name=".text"),
            symbol("buf", 40, object_file="a.o", section_name=".bss"),
            symbol("lost", 5, object_file="b.o", section_name=".unknown"),
        ]
    )
    assert out["by_component"] == [
        {
            "name": "Unassigned",
            "total_flash_bytes": 105,
            "total_ram_bytes": 40,
            "objects_count": 2,
            "symbols_count": 3,
        }
    ]


@pytest.mark.parametrize(
    ("case", "symbols", "components", "check"),
    [
        (
            "non_positive_sizes_count_nowhere",
            [symbol("z", 0, object_file="a.o"), symbol("n", -3, object_file="a.o")],
            [],
            lambda out: all(v == [] for v in out.values()),
        ),
        (
            "object_listed_twice_belongs_to_first",
            [symbol("s", 4, object_file="x.o")],
            [group("A", ("x.o",)), group("B", ("x.o",))],
            lambda out: out["by_object"][0]["component_name"] == "A",
        ),
        (
            "blank_object_file_gives_empty_object_name",
            [symbol("s", 4, object_file="  ", archive="lib.a")],
            [],
            lambda out: (
                (out["by_object"][0]["name"], out["by_object"][0]["component_name"])
                == ("", "Unassigned")
            ),
        ),
        (
            "blank_component_lends_unassigned_and_keeps_its_name",
            [symbol("s", 4, object_file="x.o")],
            [group("  ", ("x.o",))],
            lambda out: [r["name"] for r in out["by_component"]] == ["Unassigned", "  "],
        ),
        (
            "group_named_unassigned_gets_no_second_row",
            [symbol("s", 4, object_file="x.o")],
            [group("Unassigned")],
            lambda out: [r["name"] for r in out["by_component"]] == ["Unassigned"],
        ),
        (
            "component_without_symbols_has_no_treemap_node",
            [symbol("s", 4, object_file="x.o")],
            [group("Idle", flash=900)],
            lambda out: [n["name"] for n in out["treemap_hierarchy"]] == ["Unassigned"],
        ),
        (
            "unknown_section_is_other_without_region",
            [symbol("s", 4, object_file="x.o", section_name=".nowhere")],
            [],
            lambda out: (
                (out["by_object"][0]["other_bytes"], out["by_symbol"][0]["region_name"])
                == (4, None)
            ),
        ),
        (
            "equal_sizes_keep_input_order",
            [symbol("b", 4, object_file="x.o"), symbol("a", 4, object_file="x.o")],
            [],
            lambda out: [r["name"] for r in out["by_symbol"]] == ["b", "a"],
        ),
        (
            "equal_totals_order_by_name_descending",
            [],
            [group("a", flash=5), group("b", ram=5)],
            lambda out: [r["name"] for r in out["by_component"]] == ["b", "a"],
        ),
        (
            "demangled_name_shown",
            [symbol("_Z1fv", 4, object_file="x.o", demangled_name="f()")],
            [],
            lambda out: out["by_symbol"][0]["name"] == "f()",
        ),
    ],
)
def test_ownership_edges(case, symbols, components, check):
    assert check(views(symbols, components)), case


def test_caps_cut_lists_and_treemap_values_count_kept_symbols(monkeypatch):
    monkeypatch.setattr(oc, "_MAX_TREEMAP_SYMBOLS_PER_OBJECT", 2)
    monkeypatch.setattr(oc, "_MAX_OWNERSHIP_ROWS", 1)
    out = views([symbol(f"s{i}", size, object_file="x.o") for i, size in enumerate([5, 7, 3])])
    assert out["by_object"][0]["total_bytes"] == 15
    node = out["treemap_hierarchy"][0]["children"][0]
    assert node["value"] == 12 and [s["name"] for s in node["children"]] == ["s1", "s0"]
    assert [len(v) for v in out.values()] == [1, 1, 1, 1]


def test_sizes_past_64_bits_stay_exact():
    out = views(
        [
            symbol("big", 2**70, object_file="x.o", section_name=".text"),
            symbol("small", 1, object_file="x.o", section_name=".text"),
        ]
    )
    assert out["by_object"][0]["total_bytes"] == 2**70 + 1
    assert out["by_component"][0]["total_flash_bytes"] == 2**70 + 1


@pytest.mark.parametrize(
    ("symbols", "components", "error"),
    [
        ([symbol("s", None)], [], TypeError),
        ([], [group(7)], AttributeError),
        ([], [ComponentGroup(name="c", matching_rules=(), total_flash=None)], TypeError),
    ],
)
def test_ownership_errors_reach_the_caller(symbols, components, error):
    with pytest.raises(error):
        views(symbols, components)


def test_ownership_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        oc._build_ownership_views([], {}, {}, [])
    with pytest.raises(TypeError):
        oc._build_ownership_views(symbols=[], section_map={}, section_to_region={})


# ---- diff view ----


def test_diff_view_of_empty_regressions():
    assert oc._build_diff_view({}) == {
        "status": "not_requested",
        "flash_delta_bytes": 0,
        "ram_delta_bytes": 0,
        "regions": [],
        "impact_ranking": [],
        "top_growth": [],
        "top_shrink": [],
    }


@pytest.mark.parametrize(
    ("regressions", "check"),
    [
        ({"regions": [1, 2]}, lambda d: d["regions"] == []),
        (
            {"regions": {"A": {"delta": 0.0}}},
            lambda d: (
                (d["impact_ranking"][0]["direction"], d["top_growth"], d["top_shrink"])
                == ("growth", [], [])
            ),
        ),
        (
            {"regions": {"A": {"current": 0.5, "baseline": 0.4}}},
            lambda d: (
                (d["regions"][0]["delta_ratio"], d["impact_ranking"][0]["delta_percent"])
                == (0.0, 0.0)
            ),
        ),
        (
            {"regions": {"A": {"delta": 0.125}}},
            lambda d: d["impact_ranking"][0]["delta_percent"] == 12.5,
        ),
        (
            {"regions": {"A": {"delta": -0.25}}},
            lambda d: (
                (d["impact_ranking"][0]["direction"], d["impact_ranking"][0]["abs_delta_ratio"])
                == ("shrink", 0.25)
            ),
        ),
        (
            {"regions": {"A": {"delta": 0.2}, "B": {"delta": -0.2}}},
            lambda d: (
                (
                    [r["name"] for r in d["impact_ranking"]],
                    d["top_growth"][0]["name"],
                    d["top_shrink"][0]["name"],
                )
                == (["B", "A"], "A", "B")
            ),
        ),
        (
            {"regions": {"A": {"delta": -0.1}, "B": {"delta": -0.3}}},
            lambda d: [r["name"] for r in d["top_shrink"]] == ["B", "A"],
        ),
        (
            {"regions": {"A": 3, "B": {"delta": True}}},
            lambda d: [r["region_name"] for r in d["regions"]] == ["B"],
        ),
        ({"status": None}, lambda d: d["status"] == "None"),
        (
            {"flash_delta_bytes": None, "ram_delta_bytes": ""},
            lambda d: (d["flash_delta_bytes"], d["ram_delta_bytes"]) == (0, 0),
        ),
        (
            {"flash_delta_bytes": 12.9, "ram_delta_bytes": -12.9},
            lambda d: (d["flash_delta_bytes"], d["ram_delta_bytes"]) == (12, -12),
        ),
        ({"flash_delta_bytes": "12"}, lambda d: d["flash_delta_bytes"] == 12),
    ],
)
def test_diff_view_edges(regressions, check):
    assert check(oc._build_diff_view(regressions))


def test_diff_top_lists_hold_the_ranking_rows_and_caps_cut(monkeypatch):
    monkeypatch.setattr(oc, "_MAX_OWNERSHIP_ROWS", 1)
    out = oc._build_diff_view({"regions": {"A": {"delta": 0.5}, "B": {"delta": 0.1}}})
    assert len(out["regions"]) == 2 and len(out["impact_ranking"]) == 1
    assert out["top_growth"][0] is out["impact_ranking"][0]


@pytest.mark.parametrize(
    ("regressions", "error"),
    [
        (None, AttributeError),
        ({"regions": {"A": {"delta": "x"}}}, ValueError),
        ({"flash_delta_bytes": "1.5"}, ValueError),
        ({"regions": {"A": {}, 1: {}}}, TypeError),
    ],
)
def test_diff_view_errors(regressions, error):
    with pytest.raises(error):
        oc._build_diff_view(regressions)


def test_diff_view_with_nan_orders_as_the_host_does():
    regressions = {
        "regions": {
            n: {"delta": d} for n, d in [("A", math.nan), ("B", 0.3), ("C", -0.3), ("D", math.nan)]
        }
    }
    assert json.dumps(oc._build_diff_view(regressions)) == json.dumps(
        ref.build_diff_view(regressions)
    )


# ---- against the straightforward reading ----


@pytest.mark.parametrize("seed", range(40))
def test_generated_ownership_equals_reading(seed, generated, small_caps):
    build = generated(seed)
    small_caps(seed, oc)
    model = build.model
    section_map = {s.name: s for s in model.sections}
    section_to_region = {
        s.name: (s.execution_region or "").strip() for s in model.sections if s.name.strip()
    }
    args = {
        "symbols": model.symbols,
        "section_map": section_map,
        "section_to_region": section_to_region,
        "components": build.components,
    }
    assert json.dumps(oc._build_ownership_views(**args)) == json.dumps(
        ref.build_ownership_views(**args)
    )
    assert json.dumps(oc._build_diff_view(build.regressions)) == json.dumps(
        ref.build_diff_view(build.regressions)
    )
