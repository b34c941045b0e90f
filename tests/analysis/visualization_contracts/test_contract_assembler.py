"""The whole contract: its frame, the look-up maps, region order, cores, flags,
zones, the names it binds, and the assembly against the straightforward reading
on generated builds; the object layouts it carries."""

import json

import contract_reference as ref
import pytest
from conftest import region, section, symbol
from contract_builds import contract_kwargs

from quelmark.analysis.padding_waste import PaddingWasteResult
from quelmark.analysis.visualization_contracts import _object_layout as ol
from quelmark.analysis.visualization_contracts import contract_assembler as ca
from quelmark.analysis.visualization_contracts import layout_contract as lc
from quelmark.analysis.visualization_contracts import ownership_contract as oc
from quelmark.analysis.visualization_contracts import relationship_contract as rc
from quelmark.config.schema import MemoryZone, MemoryZonesConfig
from quelmark.domain import ComponentGroup
from quelmark.toolchains.base import NormalizedBuildModel

KEYS = [
    "schema_version",
    "address_units",
    "address_format",
    "features",
    "regions",
    "cores",
    "object_layouts",
    "zone_contracts",
    "ownership",
    "diff",
    "relationships",
    "policy_issue_index",
    "notes",
]


def model(regions=(), sections=(), symbols=(), hints=None):
    return NormalizedBuildModel(
        toolchain="gnu",
        memory_regions=list(regions),
        sections=list(sections),
        symbols=list(symbols),
        stack_heap_hints=hints or {},
        core_assignments={},
        parse_assumptions=[],
        unresolved_ambiguities=[],
    )


def contract(m, **changes):
    args = {
        "region_usage_calc": {},
        "padding_waste": PaddingWasteResult(),
        "components": [],
        "issues": [],
        "regressions": {},
    }
    args.update(changes)
    return ca.build_visualization_contract(m, **args)


def test_empty_model_has_the_whole_frame():
    out = contract(model())
    assert list(out) == KEYS
    assert out["regions"] == [] and out["cores"] == [] and out["zone_contracts"] == []
    assert out["schema_version"] == "1.0" and out["address_units"] == "bytes"
    assert out["features"] == {"sankey_enabled": False, "relationship_graph_enabled": False}
    assert out["relationships"] == {} and out["diff"]["status"] == "not_requested"
    assert out["notes"] == ref.NOTES


def test_regions_ordered_by_start_end_name():
    regions = [
        region("B", 0, 15, 16),
        region("A", 0, 15, 16),
        region("C", 0, 7, 8),
        region("D", 32, 47, 16),
    ]
    assert [r["name"] for r in contract(model(regions))["regions"]] == ["C", "A", "B", "D"]


def test_section_with_padded_region_name_joins_no_layout_but_maps_trimmed(monkeypatch):
    sec = section(".data", 4096, 16, region_name=" RAM ")
    blank = section("  ", 4200, 4, region_name="RAM")
    seen = {}

    def spy(**kwargs):
        seen.update(kwargs)
        return []

    monkeypatch.setattr(ca, "_build_object_layouts", spy)
    out = contract(model([region()], [sec, blank], [symbol("s", 4, section_name=".data")]))
    assert seen["section_to_region"] == {".data": "RAM"}
    assert set(seen["section_map"]) == {".data", "  "}
    assert out["regions"][0]["stats"]["sections_count"] == 1


@pytest.mark.parametrize(
    ("cores", "expected"),
    [
        (
            [("core1", 100, "RAM"), ("core0", 8, "FLASH"), ("core1", -20, " RAM2 ")],
            [
                {"id": "core0", "total_bytes": 8, "regions_touched": ["FLASH"]},
                {"id": "core1", "total_bytes": 100, "regions_touched": ["RAM", "RAM2"]},
            ],
        ),
        ([("core0", 4, "RAM"), (" core0 ", 4, "RAM")], []),
        ([("core0", 4, None), (None, 9, "RAM"), ("", 9, "RAM")], []),
    ],
)
def test_cores_summary(cores, expected):
    sections = [
        section(f".s{i}", 0, size, region_name=r, core_id=c) for i, (c, size, r) in enumerate(cores)
    ]
    assert ca._build_cores_summary(model(sections=sections)) == expected


@pytest.mark.parametrize(
    ("features", "flags"),
    [
        (None, (False, False)),
        ([("sankey_enabled", True)], (False, False)),
        ({"sankey_enabled": 1, "relationship_graph_enabled": "yes"}, (False, False)),
        ({"sankey_enabled": True}, (True, False)),
        ({"sankey_enabled": True, "relationship_graph_enabled": True}, (True, True)),
    ],
)
def test_feature_flags(features, flags):
    out = ca._normalize_feature_flags(features)
    assert (out["sankey_enabled"], out["relationship_graph_enabled"]) == flags


def test_render_hints_see_the_total_without_negative_sizes(monkeypatch):
    calls = []

    def layout(**kwargs):
        return {"size_bytes": -10 if kwargs["region"].name == "A" else 100, "ranges": []}

    monkeypatch.setattr(ca, "_build_region_layout", layout)
    monkeypatch.setattr(ca, "_build_region_render_hints", lambda **kw: calls.append(kw) or {})
    out = contract(model([region("A", 0, 9, 10), region("B", 16, 25, 10)]))
    assert [(c["total_region_bytes"], c["regions_count"]) for c in calls] == [(100, 2), (100, 2)]
    assert all("render_hints" in r for r in out["regions"])


def test_zones_tag_region_and_object_ranges_of_the_contract():
    zones = MemoryZonesConfig(zones=(MemoryZone(name="low", ranges=((4096, 4100),)),))
    m = model(
        [region()],
        [section(".data", 4096, 16)],
        [symbol("s", 4, section_name=".data", address=4096, object_file="a.o")],
    )
    out = contract(m, memory_zones=zones)
    assert out["regions"][0]["ranges"][0]["zone_tags"] == ["low"]
    assert out["object_layouts"][0]["ranges"][0]["zone_tags"] == ["low"]
    assert out["zone_contracts"][0]["ranges"][0]["zone_tags"] == ["low"]


def test_memory_zones_none_builds_the_default(monkeypatch):
    made = []
    monkeypatch.setattr(ca, "MemoryZonesConfig", lambda: made.append(1) or MemoryZonesConfig())
    contract(model(), memory_zones=None)
    contract(model(), memory_zones=MemoryZonesConfig())
    assert made == [1]


def test_builders_are_looked_up_on_the_module(monkeypatch):
    monkeypatch.setattr(ca, "_build_diff_view", lambda regressions: {"replaced": True})
    assert contract(model())["diff"] == {"replaced": True}


def test_names_bound_at_import():
    assert ca._build_ownership_views is oc._build_ownership_views
    assert ca._build_relationship_views is rc._build_relationship_views
    assert ca._symbols_by_section is lc._symbols_by_section
    assert ca._build_object_layouts is ol._build_object_layouts
    for name in (
        "MemoryZonesConfig",
        "PaddingWasteResult",
        "ComponentGroup",
        "Issue",
        "NormalizedBuildModel",
        "RegionUsageCalcResult",
        "VISUALIZATION_SCHEMA_VERSION",
    ):
        assert hasattr(ca, name)


@pytest.mark.parametrize(
    ("changes", "error"),
    [
        ({"padding_waste": None}, AttributeError),
        ({"region_usage_calc": None}, AttributeError),
        ({"sections": [section(7, 4096, 4)]}, AttributeError),
    ],
)
def test_errors_reach_the_caller(changes, error):
    sections = changes.pop("sections", [section(".d", 4096, 4)])
    with pytest.raises(error):
        contract(model([region()], sections), **changes)


def test_arguments():
    with pytest.raises(TypeError):
        ca.build_visualization_contract(model(), {}, PaddingWasteResult(), [], [], {})
    with pytest.raises(TypeError):
        ca.build_visualization_contract(model=model(), region_usage_calc={})


@pytest.mark.parametrize("seed", range(30))
def test_generated_contract_equals_reading(seed, generated, small_caps):
    build = generated(seed, cores=seed % 2 == 0)
    small_caps(seed, lc, oc, rc, ol)
    zones = MemoryZonesConfig(
        zones=(
            MemoryZone(name="ram", ranges=((0x2000_0000, 0x2000_7FFF),)),
            MemoryZone(name="all", description="everything", ranges=((0, 2**32),)),
        )
    )
    features = {"sankey_enabled": True, "relationship_graph_enabled": seed % 3 != 0}
    mine = ca.build_visualization_contract(
        build.model, **contract_kwargs(build, features=features, memory_zones=zones)
    )
    theirs = ref.build_visualization_contract(
        build.model, **contract_kwargs(build, features=features, memory_zones=zones)
    )
    assert json.dumps(mine) == json.dumps(theirs)


# ---- object layouts ----


def layouts(symbols, components=(), hints=None, section_to_region=None):
    return ol._build_object_layouts(
        symbols=symbols,
        section_map={},
        section_to_region=section_to_region or {".data": "RAM"},
        components=list(components),
        stack_heap_rule_hints=hints or {},
    )


def test_object_layout():
    out = layouts(
        [
            symbol("b", 8, address=0x20, object_file="a.o", demangled_name="ns::b"),
            symbol("a", 4, address=0x10, object_file="a.o"),
            symbol("stk", 16, address=0x40, object_file="a.o"),
            symbol("none", 4, address=None, object_file="a.o"),
            symbol("zero", 0, address=0x50, object_file="a.o"),
            symbol("c", 2, address=0x30, object_file=" b.o ", section_name=None),
        ],
        [ComponentGroup(name="Lib", matching_rules=(), objects=("a.o",))],
        {"stack_symbols": ("stk",)},
    )
    assert [(o["id"], o["component_name"], o["total_bytes"], o["range_count"]) for o in out] == [
        ("object::a.o", "Lib", 28, 3),
        ("object::b.o", "Unassigned", 2, 1),
    ]
    first = out[0]["ranges"]
    assert [r["symbol_name"] for r in first] == ["a", "b", "stk"]
    assert first[1] == {
        "id": "a.o:b:32",
        "kind": "symbol",
        "label": "ns::b",
        "symbol_name": "b",
        "section_name": ".data",
        "region_name": "RAM",
        "start_address": 0x20,
        "end_address": 0x27,
        "size_bytes": 8,
    }
    assert first[2]["kind"] == "stack"
    assert out[1]["ranges"][0]["section_name"] is None


def test_object_layout_caps(monkeypatch):
    monkeypatch.setattr(ol, "_MAX_OBJECT_LAYOUTS", 1)
    monkeypatch.setattr(ol, "_MAX_OBJECT_LAYOUT_RANGES", 1)
    out = layouts(
        [
            symbol("a", 4, address=0, object_file="a.o"),
            symbol("b", 4, address=8, object_file="b.o"),
            symbol("c", 4, address=4, object_file="b.o"),
        ]
    )
    assert [
        (o["name"], o["total_bytes"], [r["symbol_name"] for r in o["ranges"]]) for o in out
    ] == [("b.o", 8, ["c"])]
