"""Memory zones: tags written into every range in place, zone layouts of the
section ranges, lenient bounds and payload parts of the wrong type."""

import json

import contract_reference as ref
import pytest

from quelmark.analysis.visualization_contracts import zone_contract as zc
from quelmark.config.schema import MemoryZone, MemoryZonesConfig

DMA = MemoryZone(name="dma", description="DMA RAM", ranges=((0x100, 0x1FF),))
LOW = MemoryZone(name="low", description=None, ranges=((0, 0x17F), (0x900, 0x9FF)))
ZONES = MemoryZonesConfig(zones=(DMA, LOW))


def rng(start, end=None, kind="section", name=".data", size=16, **more):
    out = {"kind": kind, "section_name": name, "start_address": start, "size_bytes": size}
    if end is not None:
        out["end_address"] = end
    out.update(more)
    return out


def payload(*ranges, region="RAM", objects=()):
    return {
        "regions": [{"name": region, "ranges": list(ranges)}],
        "object_layouts": [{"ranges": list(objects)}],
    }


def test_module_names():
    assert zc.__all__ == ["MemoryZone", "build_zone_contracts", "decorate_ranges_with_zone_tags"]
    assert zc.MemoryZone is MemoryZone


def test_tags_every_range_of_both_lists_in_place():
    section, free, obj = rng(0x150, 0x15F), rng(0x900, 0x90F, kind="free"), rng(0x1F0, 0x1F3)
    data = payload(section, free, objects=[obj])
    assert zc.decorate_ranges_with_zone_tags(payload=data, zones=ZONES) is None
    assert (section["zone_tags"], free["zone_tags"], obj["zone_tags"]) == (
        ["dma", "low"],
        ["low"],
        ["dma"],
    )


@pytest.mark.parametrize(
    ("range_obj", "tags"),
    [
        (rng(0x180), ["dma"]),
        (rng(None), []),
        (rng([1], 5), []),
        (rng("0x100", 0x100), []),
        (rng("384"), ["dma"]),
        ({"kind": "section"}, ["low"]),
        (rng(0x200, 0x8FF), []),
    ],
    ids=[
        "no_end_is_single_address",
        "start_none",
        "start_list",
        "start_hex_text",
        "start_decimal_text",
        "no_bounds_start_at_zero",
        "between_zones",
    ],
)
def test_tags_from_lenient_bounds(range_obj, tags):
    zc.decorate_ranges_with_zone_tags(payload=payload(range_obj), zones=ZONES)
    assert range_obj["zone_tags"] == tags


def test_without_zones_every_range_gets_empty_tags_and_no_layouts():
    section = rng(0x150, 0x15F, zone_tags=["old"])
    data = payload(section)
    for zones in (MemoryZonesConfig(), None):
        zc.decorate_ranges_with_zone_tags(payload=data, zones=zones)
        assert section["zone_tags"] == []
        assert zc.build_zone_contracts(payload=data, zones=zones) == []


@pytest.mark.parametrize(
    "data",
    [
        {"regions": ({"name": "R", "ranges": [rng(0x150)]},)},
        {"regions": [{"name": "R", "ranges": (rng(0x150),)}]},
        {"regions": [({"name": "R"},)]},
        {},
    ],
    ids=["regions_tuple", "ranges_tuple", "layout_not_dict", "no_regions"],
)
def test_parts_of_the_wrong_type_are_skipped(data):
    before = json.dumps(data, default=list)
    zc.decorate_ranges_with_zone_tags(payload=data, zones=ZONES)
    assert json.dumps(data, default=list) == before
    assert [z["ranges_count"] for z in zc.build_zone_contracts(payload=data, zones=ZONES)] == [0, 0]


def test_zone_layouts():
    ranges = [
        rng(0x150, 0x15F, name=".b", size=16),
        rng(0x150, 0x157, name=".a", size=-8),
        rng(0x100, 0x10F, kind="stack"),
        rng(0x1F0, 0x1FF, name=".c", size=16),
    ]
    data = payload(*ranges)
    zc.decorate_ranges_with_zone_tags(payload=data, zones=ZONES)
    dma, low = zc.build_zone_contracts(payload=data, zones=ZONES)
    assert list(dma) == [
        "name",
        "description",
        "declared_ranges",
        "total_bytes",
        "ranges_count",
        "regions_used",
        "ranges",
    ]
    assert [r["section_name"] for r in dma["ranges"]] == [".a", ".b", ".c"]
    assert (dma["total_bytes"], dma["ranges_count"], dma["regions_used"]) == (24, 3, ["RAM"])
    assert dma["ranges"][0]["zone_tags"] == ["dma", "low"] and "zone_tags" in ranges[0]
    assert dma["ranges"][0] is not ranges[1] and dma["ranges"][0]["region_name"] == "RAM"
    assert low["ranges"][0] is dma["ranges"][0]
    assert low["description"] == ""
    assert low["declared_ranges"] == [
        {"start_address": 0, "end_address": 0x17F},
        {"start_address": 0x900, "end_address": 0x9FF},
    ]


def test_zone_without_ranges_still_has_a_layout():
    layout = zc.build_zone_contracts(payload=payload(), zones=MemoryZonesConfig(zones=(DMA,)))
    assert layout == [
        {
            "name": "dma",
            "description": "DMA RAM",
            "declared_ranges": [{"start_address": 0x100, "end_address": 0x1FF}],
            "total_bytes": 0,
            "ranges_count": 0,
            "regions_used": [],
            "ranges": [],
        }
    ]


def test_region_without_name_gives_ranges_without_region():
    data = {"regions": [{"ranges": [rng(0x150)]}]}
    (layout,) = zc.build_zone_contracts(payload=data, zones=MemoryZonesConfig(zones=(DMA,)))
    assert layout["ranges"][0]["region_name"] is None and layout["regions_used"] == []


def test_collected_ranges_are_copies_of_section_ranges():
    section = rng(0x150)
    out = zc._collect_ranges_from_regions(payload(section, rng(0x160, kind="free")))
    assert out == [{**section, "region_name": "RAM"}] and out[0] is not section


class Broken:
    name = "broken"
    description = None
    ranges = ((1, 2, 3),)

    def overlaps(self, start, end):
        return True


@pytest.mark.parametrize(
    ("data", "zones", "error"),
    [
        (None, ZONES, AttributeError),
        (payload(rng(0x150)), MemoryZonesConfig(zones=(Broken(),)), ValueError),
        (payload(rng(0x150, size="many")), ZONES, ValueError),
    ],
)
def test_errors_reach_the_caller(data, zones, error):
    with pytest.raises(error):
        zc.build_zone_contracts(payload=data, zones=zones)


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        zc.build_zone_contracts(payload(), ZONES)


@pytest.mark.parametrize("seed", range(20))
def test_generated_zones_equal_reading(seed):
    import random

    rand = random.Random(seed)
    kinds = ["section", "section", "free", "padding", "stack", None]

    def make():
        start = rand.choice([rand.randrange(0, 0xA00), None, "12", [1]])
        out = {
            "start_address": start,
            "size_bytes": rand.randrange(-4, 64),
            "section_name": rand.choice([".a", ".b", None]),
        }
        if rand.random() < 0.8:
            out["end_address"] = rand.randrange(0, 0xA00)
        kind = rand.choice(kinds)
        if kind:
            out["kind"] = kind
        return out

    layouts = [
        {"name": rand.choice(["RAM", "", None]), "ranges": [make() for _ in range(6)]}
        for _ in range(3)
    ]
    mine, theirs = json.loads(json.dumps(layouts)), json.loads(json.dumps(layouts))
    for data, impl in ((mine, zc), (theirs, ref)):
        impl.decorate_ranges_with_zone_tags(payload={"regions": data}, zones=ZONES)
    assert mine == theirs
    assert json.dumps(zc.build_zone_contracts(payload={"regions": mine}, zones=ZONES)) == (
        json.dumps(ref.build_zone_contracts(payload={"regions": theirs}, zones=ZONES))
    )
