"""The GNU adapter: parse results of one build to the normalised build model.

Grouped by concern: region merge and categories, section placements, symbol
sections, stack/heap hints, core assignments, assumptions and ambiguities.
`reference_normalize` (gnu_adapter_reference.py) is a plain-Python rendering of
the adapter's rules; the property tests hold the native module to it over
generated parse sets (with sizes of 0, negative sizes, addresses beyond 64 bits
and overlapping ranges),
and a focused property test holds the native range index to the plain
first-match walk over the sorted sized sections.
"""

from pathlib import Path
from types import SimpleNamespace

import pytest
from gnu_adapter_reference import (
    FALLBACK,
    MULTICORE,
    NO_HEAP,
    NO_STACK,
    NON_LOADED_NAMES,
    NON_LOADED_PREFIXES,
    PARTIAL,
    UNRESOLVED,
    assert_same_model,
    reference_category,
    reference_normalize,
    reference_regions,
    reference_resolve,
    reference_walk,
)
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from reader_reference import corpus_files

from quelmark.domain import (
    MemoryRegionCategory,
    RegionSourceOrigin,
    SectionPlacement,
    SymbolEntry,
    value_objects,
)
from quelmark.domain.value_objects import AttributeSet
from quelmark.parsers.models import (
    ArtifactParseResult,
    ArtifactType,
    MemoryRegionRecord,
    ParsedArtifactSet,
    SectionRecord,
    SymbolRecord,
    ToolchainKind,
)
from quelmark.toolchains import core_assignment
from quelmark.toolchains import gnu_adapter as ga
from quelmark.toolchains.base import NormalizedBuildModel

GNUToolchainAdapter = ga.GNUToolchainAdapter
Cat = MemoryRegionCategory
EXAMPLE_MAP = Path(__file__).resolve().parents[2] / "examples" / "firmware.map"
CORPUS_MAPS = corpus_files("gnu_map", "*.map")


# ---- building inputs (records are made inside tests, never at import) ----


def region(name, start, size, attributes=(), source="linker"):
    return MemoryRegionRecord(
        name=name,
        start_address=start,
        size=size,
        attributes=tuple(attributes),
        source=source,
        line=None,
    )


def section(name, vma=0, size=0, exec_region=None, load_region=None, lma=None):
    return SectionRecord(
        name=name,
        vma=vma,
        lma=vma if lma is None else lma,
        size=size,
        execution_region=exec_region,
        load_region=load_region,
    )


def symbol(name, address, section_name=None, size=0, object_file=None):
    return SymbolRecord(
        name=name, address=address, section_name=section_name, size=size, object_file=object_file
    )


def result(kind, regions=(), sections=(), symbols=()):
    return ArtifactParseResult(
        artifact_type=kind,
        path=Path(f"build/firmware.{kind.value}"),
        toolchain=ToolchainKind.GNU,
        memory_regions=list(regions),
        sections=list(sections),
        symbols=list(symbols),
    )


def parsed_set(
    linker=None,
    map=None,
    elf=None,
    assumptions=(),
    ambiguities=(),
    toolchain=ToolchainKind.GNU,
):
    return ParsedArtifactSet(
        linker=linker,
        map=map,
        elf=elf,
        assumptions=assumptions,
        unresolved_ambiguities=ambiguities,
        toolchain_detected=toolchain,
    )


def build(
    regions=None,
    map_sections=(),
    linker_sections=(),
    symbols=(),
    elf_sections=(),
    assumptions=(),
    ambiguities=(),
    toolchain=ToolchainKind.GNU,
):
    """A parse set from plain data. `regions` maps "linker"/"map"/"elf" to
    (name, start, size, attributes, source) rows; sections are
    (name, vma, size, exec_region, load_region) rows; symbols are
    (name, address, section_name) rows."""
    regions = regions or {}

    def regs(kind):
        return [region(*row) for row in regions.get(kind, ())]

    return parsed_set(
        linker=result(
            ArtifactType.LINKER,
            regs("linker"),
            [section(*row) for row in linker_sections],
        ),
        map=result(
            ArtifactType.MAP,
            regs("map"),
            [section(*row) for row in map_sections],
            [symbol(*row) for row in symbols],
        ),
        elf=result(ArtifactType.ELF, regs("elf"), [section(*row) for row in elf_sections]),
        assumptions=assumptions,
        ambiguities=ambiguities,
        toolchain=toolchain,
    )


def normalize(parsed):
    return GNUToolchainAdapter().normalize(parsed)


def region_rows(regions):
    return [
        (r.name, r.start_address, r.end_address, r.size, r.attributes, r.source_origin)
        for r in regions
    ]


def placement_rows(placements):
    return [
        (p.name, p.execution_region, p.load_region, p.vma, p.lma, p.size, p.input_contributors)
        for p in placements
    ]


# ---- module surface ----


def test_constants_and_imported_names():
    assert ga._NON_ALLOCATED_PREFIXES == NON_LOADED_PREFIXES
    assert ga._NON_ALLOCATED_NAMES == frozenset(NON_LOADED_NAMES)
    assert isinstance(ga._NON_ALLOCATED_NAMES, frozenset)
    assert ga.infer_region_core_assignments is core_assignment.infer_region_core_assignments
    assert ga.REGION_NAME_INFERENCE_ASSUMPTION == MULTICORE


def test_normalize_takes_parsed_positionally_or_by_keyword_and_returns_new_models():
    parsed = build(map_sections=[(".text", 0x100, 0x10, "FLASH", "FLASH")])
    adapter = GNUToolchainAdapter()
    first = adapter.normalize(parsed)
    second = adapter.normalize(parsed=parsed)
    assert first == second
    assert first is not second
    assert first.sections is not second.sections
    assert isinstance(first, NormalizedBuildModel)


# ---- regions ----

FLASH_RX = ("r", "x")

REGION_MERGE_CASES = [
    pytest.param(
        {
            "linker": [("FLASH", 0x1000, 0x800, FLASH_RX)],
            "map": [("FLASH", 0x1000, 0x1000, (), "map")],
        },
        [("FLASH", 0x1000, 0x1FFF, 0x1000, {"r", "x"}, RegionSourceOrigin.LINKER)],
        id="larger-map-record-wins-size",
    ),
    pytest.param(
        {"map": [("RAM", 0x2000, 0x100, (), "map")], "linker": [("RAM", 0x3000, 0x100)]},
        [("RAM", 0x3000, 0x30FF, 0x100, set(), RegionSourceOrigin.LINKER)],
        id="equal-size-linker-before-map",
    ),
    pytest.param(
        {"elf": [("RAM", 0x2000, 0x100, (), "elf")], "map": [("RAM", 0x3000, 0x100, (), "map")]},
        [("RAM", 0x3000, 0x30FF, 0x100, set(), RegionSourceOrigin.LINKER)],
        id="equal-size-map-before-elf",
    ),
    pytest.param(
        {"map": [("RAM", 0x5000, 0x100, (), "map"), ("RAM", 0x4000, 0x100, (), "map")]},
        [("RAM", 0x5000, 0x50FF, 0x100, set(), RegionSourceOrigin.LINKER)],
        id="equal-size-file-order-within-result",
    ),
    pytest.param(
        {"linker": [("RAM", 0x2000, 0x100)], "elf": [("RAM", 0x8000, 0x400, (), "elf")]},
        [("RAM", 0x8000, 0x83FF, 0x400, set(), RegionSourceOrigin.LINKER)],
        id="later-larger-moves-start-too",
    ),
    pytest.param(
        {"linker": [("RAM", 0x2000, 0x400)], "map": [("RAM", 0x9000, 0x10, (), "map")]},
        [("RAM", 0x2000, 0x23FF, 0x400, set(), RegionSourceOrigin.LINKER)],
        id="later-smaller-keeps-start-and-size",
    ),
    pytest.param(
        {
            "linker": [("ROM", 0, 0x100, ("r",))],
            "map": [("ROM", 0, 0x10, ("x", "R"), "map")],
            "elf": [("ROM", 0, 0x8, ("w",), "elf")],
        },
        [("ROM", 0, 0xFF, 0x100, {"r", "x", "R", "w"}, RegionSourceOrigin.LINKER)],
        id="losers-attributes-unioned-not-lowered",
    ),
    pytest.param(
        {"linker": [("RAM", 0x10, 0x10), ("ram", 0x20, 0x10), (" RAM", 0x30, 0x10)]},
        [
            ("RAM", 0x10, 0x1F, 0x10, set(), RegionSourceOrigin.LINKER),
            ("ram", 0x20, 0x2F, 0x10, set(), RegionSourceOrigin.LINKER),
            (" RAM", 0x30, 0x3F, 0x10, set(), RegionSourceOrigin.LINKER),
        ],
        id="names-compared-exactly",
    ),
    pytest.param(
        {"linker": [("b", 0x100, 1), ("a", 0x100, 2), ("c", 0x50, 1), ("B", 0x100, 4)]},
        [
            ("c", 0x50, 0x50, 1, set(), RegionSourceOrigin.LINKER),
            ("B", 0x100, 0x103, 4, set(), RegionSourceOrigin.LINKER),
            ("a", 0x100, 0x101, 2, set(), RegionSourceOrigin.LINKER),
            ("b", 0x100, 0x100, 1, set(), RegionSourceOrigin.LINKER),
        ],
        id="sorted-by-start-then-name",
    ),
    pytest.param(
        {"linker": [("EMPTY", 0x400, 0)]},
        [("EMPTY", 0x400, 0x3FF, 0, set(), RegionSourceOrigin.LINKER)],
        id="size-zero-ends-one-below-start",
    ),
    pytest.param(
        {"elf": [("SEG", 0x10, 0x10, (), "elf")]},
        [("SEG", 0x10, 0x1F, 0x10, set(), RegionSourceOrigin.INFERRED)],
        id="other-source-is-inferred",
    ),
    pytest.param(
        {"elf": [("SEG", 0x10, 0x10, (), "elf"), ("SEG", 0x10, 0x10, (), "map")]},
        [("SEG", 0x10, 0x1F, 0x10, set(), RegionSourceOrigin.LINKER)],
        id="any-map-source-is-linker-origin",
    ),
    pytest.param(
        {"linker": [("HUGE", 2**64, 2**64), ("NEG", -16, 8)]},
        [
            ("NEG", -16, -9, 8, set(), RegionSourceOrigin.LINKER),
            ("HUGE", 2**64, 2**65 - 1, 2**64, set(), RegionSourceOrigin.LINKER),
        ],
        id="exact-values-beyond-64-bits-and-negative",
    ),
]


@pytest.mark.parametrize(("rows", "expected"), REGION_MERGE_CASES)
def test_region_merge(rows, expected):
    parsed = build(regions=rows)
    regions = GNUToolchainAdapter()._normalize_regions(parsed)
    assert region_rows(regions) == [
        (name, start, end, size, AttributeSet.from_iterable(attrs), origin)
        for name, start, end, size, attrs, origin in expected
    ]
    assert normalize(parsed).memory_regions == regions
    assert regions == reference_regions(parsed)


def test_no_region_records_give_no_regions():
    adapter = GNUToolchainAdapter()
    assert adapter._normalize_regions(parsed_set()) == []
    assert adapter._normalize_regions(build()) == []


def test_iter_region_records_is_static_and_orders_linker_map_elf():
    parsed = parsed_set(
        elf=result(ArtifactType.ELF, [region("E", 0, 1, source="elf")]),
        map=result(ArtifactType.MAP, [region("M1", 0, 1, source="map"), region("M2", 0, 1)]),
        linker=result(ArtifactType.LINKER, [region("L", 0, 1)]),
    )
    records = GNUToolchainAdapter._iter_region_records(parsed)
    assert [r.name for r in records] == ["L", "M1", "M2", "E"]
    assert records[0] is parsed.linker.memory_regions[0]
    assert GNUToolchainAdapter._iter_region_records(parsed_set(map=parsed.map)) == list(
        parsed.map.memory_regions
    )
    assert GNUToolchainAdapter._iter_region_records(parsed_set()) == []


def test_region_attributes_come_from_the_aggregate_set(monkeypatch):
    calls = []

    class Recorder:
        @staticmethod
        def from_iterable(items):
            calls.append(items)
            return ("attrs", frozenset(items))

    monkeypatch.setattr(value_objects, "AttributeSet", Recorder)
    parsed = build(
        regions={"linker": [("ROM", 0, 4, ("r", "x"))], "map": [("ROM", 0, 2, ("X",), "map")]}
    )
    (rom,) = GNUToolchainAdapter()._normalize_regions(parsed)
    assert len(calls) == 1
    assert isinstance(calls[0], set)
    assert calls[0] == {"r", "x", "X"}
    assert rom.attributes == ("attrs", frozenset({"r", "x", "X"}))


CATEGORY_CASES = [
    ("DTCM_RAM", (), Cat.TCM),
    ("ITCM", (), Cat.TCM),
    ("my_tcm_bank", ("r", "x"), Cat.TCM),
    ("RETENTION_RAM", (), Cat.RETENTION),
    ("OCRAM_STANDBY", (), Cat.RETENTION),
    ("STANDBY_FLASH", (), Cat.RETENTION),
    ("EXT_FLASH", (), Cat.EXTERNAL_FLASH),
    ("EXT_RAM_FLASH", (), Cat.EXTERNAL_FLASH),
    ("TEXT_FLASH", (), Cat.EXTERNAL_FLASH),
    ("EXTRAM", (), Cat.EXTERNAL_RAM),
    ("PSRAM_EXT", (), Cat.EXTERNAL_RAM),
    ("FLASH", (), Cat.FLASH),
    ("QSPI_FLASH", ("r", "w"), Cat.FLASH),
    ("SRAM1", (), Cat.RAM),
    ("BKPSRAM", (), Cat.RAM),
    ("PARAMS", (), Cat.RAM),
    ("RAM", ("r", "x"), Cat.RAM),
    ("ROM", ("r", "x"), Cat.FLASH),
    ("ROM", ("x",), Cat.FLASH),
    ("ROM", ("r", "w", "x"), Cat.RAM),
    ("ROM", ("r",), Cat.CUSTOM),
    ("ROM", (), Cat.CUSTOM),
    ("ROM", ("R", "X"), Cat.FLASH),
    ("ROM", ("W",), Cat.RAM),
    ("ROM", ("rx",), Cat.CUSTOM),
    ("ROM", ("RX",), Cat.CUSTOM),
    ("ROM", ("rw",), Cat.RAM),
    ("ROM", ("RW", "x"), Cat.FLASH),
    ("ROM", ("rwx",), Cat.CUSTOM),
    ("", (), Cat.CUSTOM),
    # Full lower-casing: the dotted capital I becomes "i" plus a combining
    # dot, so this name does not contain "retention" (a per-letter lowering
    # would say it does).
    ("RETENT\u0130ON", (), Cat.CUSTOM),
    ("\u0130TCM", (), Cat.TCM),
]


@pytest.mark.parametrize(
    ("name", "attributes", "expected"),
    CATEGORY_CASES,
    ids=[f"{name or 'empty'}-{'-'.join(attrs) or 'none'}" for name, attrs, _ in CATEGORY_CASES],
)
def test_infer_region_category(name, attributes, expected):
    got = ga._infer_region_category(name, attributes)
    assert got is expected
    assert got is reference_category(name, attributes)
    assert ga._infer_region_category(name, iter(list(attributes))) is expected
    assert ga._infer_region_category(name, set(attributes)) is expected


def test_region_category_uses_attributes_of_every_record_of_the_name():
    parsed = build(
        regions={"linker": [("ROM", 0, 0x100, ("r",))], "map": [("ROM", 0, 0x10, ("x",), "map")]}
    )
    (rom,) = GNUToolchainAdapter()._normalize_regions(parsed)
    assert rom.category is Cat.FLASH


def test_region_aggregate_record():
    Agg = ga._RegionAggregate
    agg = Agg(start_address=0x100, size=0x10, attributes={"r"}, sources={"map"})
    assert tuple(Agg.__match_args__) == ("start_address", "size", "attributes", "sources")
    assert agg.end_address == 0x10F
    agg.size = 0x20
    assert agg.end_address == 0x11F
    agg.start_address = 0
    assert agg.end_address == 0x1F
    agg.attributes.add("w")
    assert agg.attributes == {"r", "w"}
    with pytest.raises(AttributeError):
        agg.extra = 1
    with pytest.raises(AttributeError):
        agg.end_address = 5
    with pytest.raises(TypeError):
        Agg(start_address=0, size=0, attributes=set())
    assert agg == Agg(start_address=0, size=0x20, attributes={"r", "w"}, sources={"map"})


# ---- sections ----

SECTION_CASES = [
    pytest.param(
        [(".text", 0x100, 0x40, "FLASH", "FLASH")],
        [(".text", 0x900, 0x0, "ROM", "ROM")],
        [(".text", "FLASH", "FLASH", 0x100, 0x100, 0x40, ("map", "linker"))],
        id="map-region-wins-over-hint",
    ),
    pytest.param(
        [(".bss", 0x2000, 0x80, None, None)],
        [(".bss", 0, 0, "RAM", "RAM")],
        [(".bss", "RAM", "RAM", 0x2000, 0x2000, 0x80, ("map", "linker"))],
        id="hint-fills-missing-regions-values-from-map",
    ),
    pytest.param(
        [(".data", 0x2000, 0x8, "", "")],
        [(".data", 0, 0, "RAM", "FLASH")],
        [(".data", "RAM", "FLASH", 0x2000, 0x2000, 0x8, ("map", "linker"))],
        id="empty-text-region-takes-hint",
    ),
    pytest.param(
        [(".data", 0x2000, 0x8, "", "")],
        [],
        [(".data", None, None, 0x2000, 0x2000, 0x8, ("map",))],
        id="empty-text-region-without-hint-is-none",
    ),
    pytest.param(
        [(".data", 0x2000, 0x8, None, None)],
        [(".data", 0, 0, "", None)],
        [(".data", "", None, 0x2000, 0x2000, 0x8, ("map", "linker"))],
        id="hint-value-taken-as-it-is",
    ),
    pytest.param(
        [],
        [(".noinit", 0, 0, "RAM", None)],
        [(".noinit", "RAM", None, 0, 0, 0, ("linker",))],
        id="linker-only-rule",
    ),
    pytest.param(
        [
            (".debug_info", 0, 0x10, None, None),
            (".zdebug_line", 0, 0x10, None, None),
            (".comment", 0, 0x10, None, None),
            (".DEBUG_info", 0, 0x10, "X", None),
            (".comment.x", 0, 0x10, "X", None),
            (".debug", 0, 0x10, None, None),
            (".stab.index", 0, 0x10, None, None),
            (".line", 0, 0x10, None, None),
            (".xt.prop", 0, 0x10, None, None),
            (".ARM.attributes", 0, 0x10, "X", None),
            (".xtensa.info", 0, 0x10, "X", None),
            ("debug_info", 0, 0x10, "X", None),
            (".Comment", 0, 0x10, "X", None),
            (".xt", 0, 0x10, "X", None),
            (".arm.attributes", 0, 0x10, "X", None),
        ],
        [],
        [
            (".Comment", "X", None, 0, 0, 0x10, ("map",)),
            (".DEBUG_info", "X", None, 0, 0, 0x10, ("map",)),
            (".arm.attributes", "X", None, 0, 0, 0x10, ("map",)),
            (".comment.x", "X", None, 0, 0, 0x10, ("map",)),
            (".xt", "X", None, 0, 0, 0x10, ("map",)),
            ("debug_info", "X", None, 0, 0, 0x10, ("map",)),
        ],
        id="non-allocated-map-sections-dropped-case-sensitively",
    ),
    pytest.param(
        [(".comment", 0, 0x26, None, None)],
        [(".comment", 0, 0, None, None)],
        [(".comment", None, None, 0, 0, 0, ("linker",))],
        id="comment-in-both-comes-out-linker-only",
    ),
    pytest.param(
        [],
        [(".debug_frame", 0, 0, "RAM", None)],
        [(".debug_frame", "RAM", None, 0, 0, 0, ("linker",))],
        id="non-allocated-test-not-applied-to-linker",
    ),
    pytest.param(
        [],
        [(".isr", 0, 0, "ROM", None), (".isr", 0, 0, "FLASH", None)],
        [
            (".isr", "ROM", None, 0, 0, 0, ("linker",)),
            (".isr", "FLASH", None, 0, 0, 0, ("linker",)),
        ],
        id="two-linker-records-both-kept-in-order",
    ),
    pytest.param(
        [(".isr", 0x10, 0x8, None, None)],
        [(".isr", 0, 0, "ROM", "L1"), (".isr", 0, 0, "FLASH", "L2")],
        [(".isr", "FLASH", "L2", 0x10, 0x10, 0x8, ("map", "linker"))],
        id="last-linker-record-is-hint-and-consumed",
    ),
    pytest.param(
        [(".b", 0x10, 1, "R", None), (".a", 0x10, 2, "R", None), (".c", 0x8, 3, "R", None)],
        [(".a0", 0x10, 0, "R", None)],
        [
            (".c", "R", None, 0x8, 0x8, 3, ("map",)),
            (".a", "R", None, 0x10, 0x10, 2, ("map",)),
            (".a0", "R", None, 0x10, 0x10, 0, ("linker",)),
            (".b", "R", None, 0x10, 0x10, 1, ("map",)),
        ],
        id="sorted-by-vma-then-name",
    ),
    pytest.param(
        [(".x", 0x10, 1, "R1", None), (".x", 0x10, 2, "R2", None)],
        [(".y", 0, 5, "L1", None), (".y", 0, 6, "L2", None)],
        [
            (".y", "L1", None, 0, 0, 5, ("linker",)),
            (".y", "L2", None, 0, 0, 6, ("linker",)),
            (".x", "R1", None, 0x10, 0x10, 1, ("map",)),
            (".x", "R2", None, 0x10, 0x10, 2, ("map",)),
        ],
        id="ties-keep-appended-order",
    ),
    pytest.param(
        [(".hi", 2**64 + 1, 4, "R", None), (".neg", -4, 4, "R", None), (".mid", 0, 4, "R", None)],
        [],
        [
            (".neg", "R", None, -4, -4, 4, ("map",)),
            (".mid", "R", None, 0, 0, 4, ("map",)),
            (".hi", "R", None, 2**64 + 1, 2**64 + 1, 4, ("map",)),
        ],
        id="sorted-beyond-64-bits-and-negative",
    ),
]


@pytest.mark.parametrize(("map_rows", "linker_rows", "expected"), SECTION_CASES)
def test_section_placements(map_rows, linker_rows, expected):
    parsed = build(map_sections=map_rows, linker_sections=linker_rows)
    placements = GNUToolchainAdapter()._normalize_sections(parsed)
    assert placement_rows(placements) == expected
    for p in placements:
        assert (p.padding_before, p.padding_after, p.core_id) == (0, 0, None)
    assert normalize(parsed).sections == placements


def test_sections_of_missing_results_and_elf_are_not_read():
    adapter = GNUToolchainAdapter()
    parsed = build(elf_sections=[(".text", 0, 4, "FLASH", None)])
    assert adapter._normalize_sections(parsed) == []
    linker_only = parsed_set(linker=result(ArtifactType.LINKER, sections=[section(".a", 0, 1)]))
    assert [p.input_contributors for p in adapter._normalize_sections(linker_only)] == [("linker",)]
    map_only = parsed_set(map=result(ArtifactType.MAP, sections=[section(".a", 0, 1)]))
    assert [p.input_contributors for p in adapter._normalize_sections(map_only)] == [("map",)]


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        (".debug_info", True),
        (".debug_", True),
        (".debug", True),
        (".debugger", True),
        (".zdebug_line", True),
        (".zdebug", True),
        (".stab", True),
        (".stabstr", True),
        (".line", True),
        (".xt.lit", True),
        (".comment", True),
        (".ARM.attributes", True),
        (".riscv.attributes", True),
        (".gnu.attributes", True),
        (".xtensa.info", True),
        (".GCC.command.line", True),
        (".DEBUG_info", False),
        (".comment.x", False),
        (" .comment", False),
        (".commen", False),
        (".xt", False),
        (".xtensa.info2", False),
        (".arm.attributes", False),
        ("debug", False),
        ("", False),
        (".text", False),
    ],
)
def test_is_non_allocated_section(name, expected):
    assert ga._is_non_allocated_section(name) is expected


# ---- assumptions and ambiguities ----


def test_sections_without_execution_region_give_one_sorted_ambiguity():
    parsed = build(
        map_sections=[
            (".b", 0, 1),
            (".a", 0, 1),
            (".b", 4, 1),
            (".c", 0, 1, ""),
            (".d", 0, 1, "R"),
        ],
        ambiguities=["caller.first"],
    )
    model = normalize(parsed)
    # ".c" has an empty-text region in the map and no hint: it is None too.
    assert model.unresolved_ambiguities == ("caller.first", UNRESOLVED + ".a,.b,.c")


def test_empty_text_execution_region_from_linker_is_not_unresolved():
    parsed = build(linker_sections=[(".x", 0, 0, "")])
    model = normalize(parsed)
    assert model.sections[0].execution_region == ""
    assert model.unresolved_ambiguities == ()


@pytest.mark.parametrize(
    ("toolchain", "caller", "sizes", "expected"),
    [
        pytest.param(ToolchainKind.GNU, (), (4,), (), id="nothing-guessed"),
        pytest.param(ToolchainKind.UNKNOWN, (), (4,), (FALLBACK,), id="unknown-falls-back"),
        pytest.param(ToolchainKind.KEIL, (), (4,), (), id="keil-no-fallback"),
        pytest.param(ToolchainKind.GNU, (), (4, 0, 0), (PARTIAL,), id="size-zero-once"),
        pytest.param(
            ToolchainKind.UNKNOWN,
            ("a", "b", "a"),
            (0,),
            ("a", "b", FALLBACK, PARTIAL),
            id="caller-first-deduplicated",
        ),
        pytest.param(
            ToolchainKind.UNKNOWN,
            ("x", FALLBACK, "y"),
            (4,),
            ("x", FALLBACK, "y"),
            id="caller-fallback-keeps-position",
        ),
        pytest.param(
            ToolchainKind.GNU,
            (PARTIAL, "z"),
            (0,),
            (PARTIAL, "z"),
            id="caller-partial-keeps-position",
        ),
    ],
)
def test_parse_assumptions(toolchain, caller, sizes, expected):
    parsed = build(
        map_sections=[(f".s{i}", i, size, "R") for i, size in enumerate(sizes)],
        assumptions=caller,
        toolchain=toolchain,
    )
    model = normalize(parsed)
    assert model.parse_assumptions == expected
    assert model.toolchain is (
        ToolchainKind.GNU if toolchain is ToolchainKind.UNKNOWN else toolchain
    )


def test_caller_lists_are_copied_not_changed():
    assumptions, ambiguities = ["mine"], ["open", "open"]
    parsed = build(
        map_sections=[(".a", 0, 0)],
        assumptions=assumptions,
        ambiguities=ambiguities,
        toolchain=ToolchainKind.UNKNOWN,
    )
    model = normalize(parsed)
    assert assumptions == ["mine"]
    assert ambiguities == ["open", "open"]
    assert model.parse_assumptions == ("mine", FALLBACK, PARTIAL)
    assert model.unresolved_ambiguities == ("open", UNRESOLVED + ".a")
    assert isinstance(model.parse_assumptions, tuple)
    assert isinstance(model.unresolved_ambiguities, tuple)


def test_caller_texts_may_be_any_iterable():
    parsed = build(assumptions=iter(["g1", "g1"]), ambiguities=("q",))
    model = normalize(parsed)
    assert model.parse_assumptions == ("g1",)
    assert model.unresolved_ambiguities == ("q",)


def test_all_empty_parsed_set():
    model = normalize(ParsedArtifactSet())
    assert model.toolchain is ToolchainKind.GNU
    assert model.memory_regions == []
    assert model.sections == []
    assert model.symbols == []
    assert model.stack_heap_hints == {
        "stack_sections": (),
        "heap_sections": (),
        "stack_symbols": (),
        "heap_symbols": (),
        "notes": (NO_STACK, NO_HEAP),
    }
    assert model.core_assignments == {}
    assert model.parse_assumptions == (FALLBACK,)
    assert model.unresolved_ambiguities == ()
    assert_same_model(model, reference_normalize(ParsedArtifactSet()))


# ---- symbols ----

TEXT = (".text", 0x100, 0x10, "FLASH")

SYMBOL_SECTION_CASES = [
    pytest.param([TEXT], 0x100, ".code", ".text", id="placeholder-code-start-inclusive"),
    pytest.param([TEXT], 0x10F, ".data", ".text", id="placeholder-data-last-byte"),
    pytest.param([TEXT], 0x110, ".code", ".code", id="end-exclusive-keeps-placeholder"),
    pytest.param([TEXT], 0xFF, ".data", ".data", id="before-start-keeps-placeholder"),
    pytest.param([TEXT], 0x108, "", ".text", id="empty-name-inferred"),
    pytest.param([TEXT], 0x108, None, ".text", id="none-name-inferred"),
    pytest.param([TEXT], 0x108, "   ", ".text", id="blank-name-inferred"),
    pytest.param([TEXT], 0x200, "", None, id="empty-name-no-range"),
    pytest.param([TEXT], 0x200, None, None, id="none-name-no-range"),
    pytest.param([TEXT], 0x200, " \t", None, id="blank-name-no-range"),
    pytest.param([TEXT], 0x200, " .code\n", ".code", id="placeholder-kept-trimmed"),
    pytest.param([TEXT], 0x104, " .code ", ".text", id="padded-placeholder-inferred"),
    pytest.param([TEXT], 0x104, ".rodata", ".rodata", id="real-name-beats-address"),
    pytest.param([TEXT], 0x104, "  .rodata\t", ".rodata", id="real-name-trimmed"),
    pytest.param([TEXT], 0x104, ".CODE", ".CODE", id="placeholder-case-sensitive"),
    pytest.param([TEXT], 0x104, ".code.x", ".code.x", id="placeholder-exact"),
    pytest.param([(".bss", 0x200, 0, "RAM")], 0x200, "", None, id="size-zero-gives-no-range"),
    pytest.param([(".bss", 0x200, -8, "RAM")], 0x1FC, "", None, id="negative-size-no-range"),
    pytest.param([(".bss", 0x200, 0, "RAM")], 0x200, ".bss", ".bss", id="size-zero-only-own-name"),
    pytest.param(
        [(".big", 0x100, 0x100, "R"), (".inner", 0x180, 0x10, "R")],
        0x185,
        "",
        ".big",
        id="overlap-lower-vma-first",
    ),
    pytest.param(
        [(".zz", 0x100, 0x8, "R"), (".aa", 0x100, 0x100, "R")],
        0x104,
        "",
        ".aa",
        id="overlap-same-vma-name-order",
    ),
    pytest.param(
        [(".zz", 0x100, 0x8, "R"), (".aa", 0x100, 0x100, "R")],
        0x180,
        "",
        ".aa",
        id="overlap-only-longer-holds",
    ),
    pytest.param([(".hi", 2**64, 0x10, "R")], 2**64 + 0xF, "", ".hi", id="range-beyond-64-bits"),
    pytest.param(
        [(".hi", 2**63 - 4, 0x10, "R")], 2**63 - 1, "", ".hi", id="range-crossing-64-bits"
    ),
    pytest.param(
        [(".hi", 2**63 - 4, 0x10, "R")], 2**63 + 11, "", ".hi", id="address-beyond-64-bits"
    ),
    pytest.param(
        [(".hi", 2**63 - 4, 0x10, "R")], 2**63 + 12, "", None, id="end-beyond-64-exclusive"
    ),
    pytest.param([(".neg", -0x10, 0x10, "R")], -1, "", ".neg", id="negative-range"),
    pytest.param([TEXT], None, "", None, id="no-address-no-range"),
    pytest.param([TEXT], None, ".data", ".data", id="no-address-keeps-placeholder"),
]


@pytest.mark.parametrize(("sections", "address", "hint", "expected"), SYMBOL_SECTION_CASES)
def test_symbol_section(sections, address, hint, expected):
    parsed = build(map_sections=sections, symbols=[("sym", address, hint)])
    (entry,) = normalize(parsed).symbols
    assert entry.section_name == expected
    assert entry.address == address


def test_symbols_from_linker_only_sections_and_hints():
    # A linker-only rule has size 0 and gives no range; a map section whose
    # region came from a hint still gives one.
    parsed = build(
        map_sections=[(".data", 0x2000, 0x20, None)],
        linker_sections=[(".data", 0, 0, "RAM"), (".noinit", 0x3000, 0, "RAM")],
        symbols=[("a", 0x2004, ".data"), ("b", 0x3000, "")],
    )
    entries = normalize(parsed).symbols
    assert [(e.name, e.section_name) for e in entries] == [("a", ".data"), ("b", None)]


def test_symbol_entries_fields_and_order():
    parsed = parsed_set(
        map=result(
            ArtifactType.MAP,
            sections=[section(".text", 0x100, 0x100, "FLASH")],
            symbols=[
                symbol("b", 0x110, ".text", size=4, object_file="b.o"),
                symbol("a", 0x110, ".text"),
                symbol("late", 0x180, ".text"),
                symbol("B", 0x110, ".text"),
                symbol("nowhere", None, None),
                symbol("neg", -1, None),
                symbol("dup", 0x120, ".text", object_file="1.o"),
                symbol("dup", 0x120, ".text", object_file="2.o"),
                symbol("big", 2**64, None),
            ],
        )
    )
    entries = normalize(parsed).symbols
    assert [(e.name, e.address) for e in entries] == [
        ("neg", -1),
        ("nowhere", None),
        ("B", 0x110),
        ("a", 0x110),
        ("b", 0x110),
        ("dup", 0x120),
        ("dup", 0x120),
        ("late", 0x180),
        ("big", 2**64),
    ]
    assert [e.object_file for e in entries if e.name == "dup"] == ["1.o", "2.o"]
    b = next(e for e in entries if e.name == "b")
    assert b == SymbolEntry(
        name="b",
        symbol_type="map_symbol",
        section_name=".text",
        address=0x110,
        size=4,
        object_file="b.o",
    )
    assert all(e.symbol_type == "map_symbol" for e in entries)
    assert all(
        (e.demangled_name, e.archive, e.compilation_unit, e.source_file) == (None,) * 4
        for e in entries
    )


def test_symbols_without_map_result_are_empty():
    parsed = parsed_set(linker=result(ArtifactType.LINKER, sections=[section(".a", 0, 4)]))
    assert normalize(parsed).symbols == []


def test_normalize_symbols_step_takes_the_given_sections():
    adapter = GNUToolchainAdapter()
    parsed = build(symbols=[("s", 0x10, "")])
    given_sections = [
        SectionPlacement(
            name=".given",
            execution_region="R",
            load_region=None,
            vma=0x10,
            lma=0x10,
            size=1,
            input_contributors=("map",),
        )
    ]
    (entry,) = adapter._normalize_symbols(parsed, given_sections)
    assert entry.section_name == ".given"
    (entry,) = adapter._normalize_symbols(parsed, [])
    assert entry.section_name is None


@pytest.mark.parametrize(
    ("hint", "inferred", "expected"),
    [
        (None, None, None),
        ("", None, None),
        ("", "", None),
        (None, ".text", ".text"),
        ("  ", ".text", ".text"),
        (".code", ".text", ".text"),
        (".data", "", ".data"),
        (".data", None, ".data"),
        (" .data ", None, ".data"),
        (".rodata", ".text", ".rodata"),
        ("\u3000.rodata\x1c", ".text", ".rodata"),
        ("\u200b.rodata", ".text", "\u200b.rodata"),
    ],
)
def test_resolve_symbol_section(hint, inferred, expected):
    assert ga._resolve_symbol_section(hint, inferred) == expected
    assert reference_resolve(hint, inferred) == expected


def test_infer_symbol_section_is_the_plain_walk():
    ranges = [(".a", 0x100, 0x200), (".b", 0x150, 0x160), (".c", 0x200, 0x210)]
    cases = {0xFF: None, 0x100: ".a", 0x155: ".a", 0x1FF: ".a", 0x200: ".c", 0x210: None}
    for address, expected in cases.items():
        assert ga._infer_symbol_section(SimpleNamespace(address=address), ranges) == expected
    assert ga._infer_symbol_section(SimpleNamespace(address=0x100), []) is None
    # An address-less symbol has no range, as in normalize, and is no error.
    assert ga._infer_symbol_section(SimpleNamespace(address=None), ranges) is None


# ---- stack and heap hints ----

HINT_CASES = [
    pytest.param(
        [".stack"],
        ["_estack", "__heap_start"],
        ((".stack",), (), ("_estack",), ("__heap_start",), ()),
        id="sections-and-symbols",
    ),
    pytest.param(
        [".text"],
        ["msp_init"],
        ((), (), ("msp_init",), (), (NO_HEAP,)),
        id="sp-underscore-symbol-is-stack",
    ),
    pytest.param(
        [".sp_area", ".Heap"],
        ["SP", ""],
        ((), (".Heap",), (), (), (NO_STACK,)),
        id="sp-underscore-not-for-sections-empty-name-never",
    ),
    pytest.param(
        [".text"],
        ["main"],
        ((), (), (), (), (NO_STACK, NO_HEAP)),
        id="no-markers-both-notes-in-order",
    ),
    pytest.param(
        ["._stack", ".STACK", "._stack", ".heap_stack"],
        ["b_stack", "a_HEAP", "b_stack", "Stack_Size"],
        (
            (".STACK", "._stack", ".heap_stack"),
            (".heap_stack",),
            ("Stack_Size", "b_stack"),
            ("a_HEAP",),
            (),
        ),
        id="distinct-sorted-case-insensitive",
    ),
    pytest.param(
        [".STAC\u212a"],
        ["HEAP\u212a"],
        ((".STAC\u212a",), (), (), ("HEAP\u212a",), ()),
        id="full-lower-casing-kelvin-sign",
    ),
]


@pytest.mark.parametrize(("section_names", "symbol_names", "expected"), HINT_CASES)
def test_stack_heap_hints(section_names, symbol_names, expected):
    parsed = build(
        map_sections=[(name, 0, 1, "R") for name in section_names],
        symbols=[(name, 0x10, ".text") for name in symbol_names],
    )
    hints = normalize(parsed).stack_heap_hints
    assert list(hints) == [
        "stack_sections",
        "heap_sections",
        "stack_symbols",
        "heap_symbols",
        "notes",
    ]
    assert tuple(hints.values()) == expected
    assert all(isinstance(v, tuple) for v in hints.values())


def test_stack_heap_hints_step_reads_the_given_lists():
    sections = [SimpleNamespace(name=".heap")]
    symbols = [SimpleNamespace(name="_sstack")]
    hints = GNUToolchainAdapter()._stack_heap_hints(sections, symbols)
    assert hints == {
        "stack_sections": (),
        "heap_sections": (".heap",),
        "stack_symbols": ("_sstack",),
        "heap_symbols": (),
        "notes": (),
    }


# ---- core assignments ----


def test_two_distinct_cores_give_assignments_and_assumption_last():
    parsed = build(
        regions={"linker": [("SRAM_CORE1", 0x2000, 0x100), ("SRAM_CORE0", 0x1000, 0x100)]},
        map_sections=[(".a", 0, 0)],
        assumptions=["caller"],
        toolchain=ToolchainKind.UNKNOWN,
    )
    model = normalize(parsed)
    assert model.core_assignments == {"SRAM_CORE0": "core0", "SRAM_CORE1": "core1"}
    assert list(model.core_assignments) == ["SRAM_CORE0", "SRAM_CORE1"]
    assert model.parse_assumptions == ("caller", FALLBACK, PARTIAL, MULTICORE)


def test_one_core_only_gives_no_assignments():
    parsed = build(regions={"linker": [("CORE0_RAM", 0x2000, 0x100), ("CORE0_FLASH", 0, 0x100)]})
    model = normalize(parsed)
    assert model.core_assignments == {}
    assert MULTICORE not in model.parse_assumptions
    assert ga._multicore_region_assignments(model.memory_regions) == {}


def test_core_inference_is_looked_up_on_the_module_per_call(monkeypatch):
    seen = []

    def fake(names):
        seen.append(list(names))
        return {name: f"cpu{i}" for i, name in enumerate(names)}

    parsed = build(regions={"linker": [("B", 0x20, 1), ("A", 0x10, 1), ("C", 0x10, 1)]})
    assert normalize(parsed).core_assignments == {}
    monkeypatch.setattr(ga, "infer_region_core_assignments", fake)
    model = normalize(parsed)
    assert seen == [["A", "C", "B"]]  # region names in region order
    assert model.core_assignments == {"A": "cpu0", "C": "cpu1", "B": "cpu2"}
    assert model.parse_assumptions == (MULTICORE,)
    monkeypatch.setattr(
        ga, "infer_region_core_assignments", lambda names: {n: "one" for n in names}
    )
    model = normalize(parsed)
    assert model.core_assignments == {}
    assert model.parse_assumptions == ()


def test_multicore_region_assignments_takes_region_like_objects():
    regions = [SimpleNamespace(name="RAM_CM4"), SimpleNamespace(name="RAM_CM7")]
    assert ga._multicore_region_assignments(regions) == {"RAM_CM4": "cm4", "RAM_CM7": "cm7"}
    assert ga._multicore_region_assignments([]) == {}


# ---- the reference, over generated parse sets ----

REGION_NAMES = ["FLASH", "RAM", "ram", "EXT_FLASH", "SRAM_CORE0", "SRAM_CORE1", "ROM", "DTCM"]
ATTRIBUTES = ["r", "w", "x", "R", "X", "rx", "rw"]
SOURCES = ["linker", "map", "elf", "other"]
SECTION_NAMES = [
    ".text",
    ".data",
    ".bss",
    ".rodata",
    ".debug_x",
    ".zdebug_x",
    ".comment",
    ".comment.x",
    ".DEBUG_x",
    ".stack",
    "._heap",
    ".code",
]
REGION_REFS = [None, "", "FLASH", "RAM"]
SYMBOL_NAMES = ["main", "_estack", "__heap_start", "msp_init", "", "Reset_Handler", "x"]
SYMBOL_SECTIONS = [None, "", "  ", ".code", ".data", " .text ", ".text", ".rodata", ".CODE"]
TEXTS = ["a1", "a2", FALLBACK, PARTIAL, MULTICORE]
BIG = 2**64

addresses = st.one_of(
    st.integers(-8, 0x60),
    st.sampled_from([2**63 - 2, 2**63 - 1, 2**63, BIG - 1, BIG, BIG + 3, -(2**63), -(2**63) - 1]),
)
sizes = st.one_of(
    st.integers(-2, 0x20),
    st.sampled_from([0, 0, 2**63, BIG, BIG + 1]),
)

region_rows_st = st.tuples(
    st.sampled_from(REGION_NAMES),
    addresses,
    sizes,
    st.lists(st.sampled_from(ATTRIBUTES), max_size=3),
    st.sampled_from(SOURCES),
)
section_rows_st = st.tuples(
    st.sampled_from(SECTION_NAMES),
    addresses,
    sizes,
    st.sampled_from(REGION_REFS),
    st.sampled_from(REGION_REFS),
)


@st.composite
def parsed_sets(draw):
    map_rows = draw(st.lists(section_rows_st, max_size=8))
    linker_rows = draw(st.lists(section_rows_st, max_size=5))
    # Symbol addresses at, just below and just above every section bound.
    bounds = sorted({v for _, vma, size, _, _ in map_rows + linker_rows for v in (vma, vma + size)})
    near = [b + d for b in bounds for d in (-1, 0, 1)] or [0]
    symbol_rows = draw(
        st.lists(
            st.tuples(
                st.sampled_from(SYMBOL_NAMES),
                st.one_of(st.sampled_from(near), addresses, st.just(None)),
                st.sampled_from(SYMBOL_SECTIONS),
                st.integers(0, 4),
                st.sampled_from([None, "a.o", "b.o"]),
            ),
            max_size=8,
        )
    )
    present = draw(st.tuples(*[st.integers(0, 5).map(bool)] * 3))
    region_lists = draw(st.tuples(*[st.lists(region_rows_st, max_size=4)] * 3))
    elf_rows = draw(st.lists(section_rows_st, max_size=2))

    def make(kind, index, rows, symbols=()):
        if not present[index]:
            return None
        return result(
            kind,
            [region(*row) for row in region_lists[index]],
            [section(*row) for row in rows],
            [symbol(*row) for row in symbols],
        )

    return parsed_set(
        linker=make(ArtifactType.LINKER, 0, linker_rows),
        map=make(ArtifactType.MAP, 1, map_rows, symbol_rows),
        elf=make(ArtifactType.ELF, 2, elf_rows),
        assumptions=draw(st.lists(st.sampled_from(TEXTS), max_size=3)),
        ambiguities=draw(st.lists(st.sampled_from(["q1", "q2", UNRESOLVED + ".text"]), max_size=2)),
        toolchain=draw(st.sampled_from(list(ToolchainKind))),
    )


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(parsed_sets())
def test_normalize_matches_reference(parsed):
    assert_same_model(normalize(parsed), reference_normalize(parsed))


# ---- the range index against the first-match walk ----


@st.composite
def overlapping_sections(draw):
    # Few distinct starts, so ranges share starts, nest and touch end to start.
    starts = draw(st.lists(st.integers(0, 48), min_size=1, max_size=6))
    vmas = st.one_of(
        st.sampled_from(starts),
        st.integers(0, 64),
        st.sampled_from([2**63 - 3, BIG - 2, BIG, -(2**63) - 1, -5]),
    )
    lengths = st.one_of(st.integers(-2, 24), st.sampled_from([0, 1, 2**62, BIG]))
    pairs = draw(st.lists(st.tuples(vmas, lengths), min_size=1, max_size=40))
    return [(f"s{i:02d}", vma, size) for i, (vma, size) in enumerate(pairs)]


@settings(max_examples=300, deadline=None)
@given(overlapping_sections(), st.data())
def test_range_index_matches_first_match_walk(rows, data):
    bounds = sorted({v for _, vma, size in rows for v in (vma, vma + size)})
    probe = st.one_of(
        st.sampled_from([b + d for b in bounds for d in (-1, 0, 1)]),
        st.integers(-8, 100),
        st.sampled_from([2**63 - 1, 2**63, BIG - 1, BIG, BIG + 1, -(2**63), None]),
    )
    probes = data.draw(st.lists(probe, min_size=1, max_size=25))
    parsed = parsed_set(
        map=result(
            ArtifactType.MAP,
            sections=[section(name, vma, size, "R") for name, vma, size in rows],
            symbols=[symbol(f"p{i:02d}", address, "") for i, address in enumerate(probes)],
        )
    )
    model = normalize(parsed)
    ordered = sorted(rows, key=lambda row: (row[1], row[0]))
    assert [(s.name, s.vma, s.size) for s in model.sections] == ordered
    ranges = [(name, vma, vma + size) for name, vma, size in ordered if size > 0]
    got = {e.name: e.section_name for e in model.symbols}
    for i, address in enumerate(probes):
        expected = reference_walk(address, ranges)
        assert got[f"p{i:02d}"] == expected, (address, ranges)
        if address is not None:
            exposed = ga._infer_symbol_section(SimpleNamespace(address=address), ranges)
            assert exposed == expected


# ---- stand-in objects ----


def _namespace_copy(record, fields):
    return SimpleNamespace(**{f: getattr(record, f) for f in fields})


def _result_copy(res):
    if res is None:
        return None
    return SimpleNamespace(
        memory_regions=[
            _namespace_copy(r, ("name", "start_address", "size", "attributes", "source"))
            for r in res.memory_regions
        ],
        sections=[
            _namespace_copy(s, ("name", "vma", "lma", "size", "execution_region", "load_region"))
            for s in res.sections
        ],
        symbols=[
            _namespace_copy(y, ("name", "address", "section_name", "size", "object_file"))
            for y in res.symbols
        ],
    )


def _stand_in(parsed):
    return SimpleNamespace(
        linker=_result_copy(parsed.linker),
        map=_result_copy(parsed.map),
        elf=_result_copy(parsed.elf),
        assumptions=list(parsed.assumptions),
        unresolved_ambiguities=list(parsed.unresolved_ambiguities),
        toolchain_detected=parsed.toolchain_detected,
    )


def test_stand_in_objects_give_the_same_model():
    parsed = build(
        regions={
            "linker": [("FLASH", 0, 0x100, ("r", "x")), ("SRAM_CORE0", 0x1000, 0x10)],
            "map": [("FLASH", 0, 0x200, ("R",), "map"), ("SRAM_CORE1", 0x2000, 0x10, (), "map")],
            "elf": [("SEG", 0x9000, 4, (), "elf")],
        },
        map_sections=[
            (".text", 0, 0x40, "FLASH", "FLASH"),
            (".bss", 0x1000, 0x10, None, None),
            (".comment", 0, 0x10, None, None),
            (".stack", 0x1010, 0x8, "", ""),
        ],
        linker_sections=[(".bss", 0, 0, "SRAM_CORE0", None), (".noinit", 0x1100, 0, None, None)],
        symbols=[
            ("main", 0x10, ".code"),
            ("_estack", 0x1018, ""),
            ("buf", 0x1004, None),
            ("msp_init", 0x20, " .text "),
        ],
        assumptions=["given"],
        ambiguities=["open"],
        toolchain=ToolchainKind.UNKNOWN,
    )
    expected = normalize(parsed)
    assert_same_model(normalize(_stand_in(parsed)), expected)
    assert_same_model(expected, reference_normalize(parsed))


@settings(max_examples=60, deadline=None)
@given(parsed_sets())
def test_stand_in_objects_match_native_records(parsed):
    assert_same_model(normalize(_stand_in(parsed)), normalize(parsed))


# ---- real maps ----


def _parse_map(path):
    from quelmark.parsers.map.gnu_map_reader import GNUMapParser

    map_result = GNUMapParser().parse(path, toolchain=ToolchainKind.GNU)
    return parsed_set(map=map_result, toolchain=ToolchainKind.GNU)


def test_example_firmware_map():
    parsed = _parse_map(EXAMPLE_MAP)
    model = normalize(parsed)
    regions = {r.name: r for r in model.memory_regions}
    assert regions["FLASH"].category is Cat.FLASH
    assert regions["RAM"].category is Cat.RAM
    assert all(r.source_origin is RegionSourceOrigin.LINKER for r in regions.values())
    sections = {s.name: s for s in model.sections}
    assert (sections[".data"].execution_region, sections[".data"].load_region) == ("RAM", "FLASH")
    assert ".comment" not in sections
    assert all(s.input_contributors == ("map",) for s in model.sections)
    hints = model.stack_heap_hints
    assert "._stack" in hints["stack_sections"]
    assert ".heap" in hints["heap_sections"]
    addresses = [e.address for e in model.symbols]
    assert addresses == sorted(addresses)
    assert model.symbols
    assert model.toolchain is ToolchainKind.GNU
    assert_same_model(model, reference_normalize(parsed))


@pytest.mark.skipif(not CORPUS_MAPS, reason="real-map corpus not present")
@pytest.mark.parametrize("path", CORPUS_MAPS, ids=[p.name for p in CORPUS_MAPS])
def test_corpus_maps_match_reference(path):
    parsed = _parse_map(path)
    model = normalize(parsed)
    assert_same_model(model, reference_normalize(parsed))
    assert model.memory_regions
