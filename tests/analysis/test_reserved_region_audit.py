"""Reserved-region and placement detectors: which sections each one reports,
the issues' exact texts, the name tests' host lower-casing, and models of
native records alike with stand-ins."""

from types import SimpleNamespace

import pytest

from quelmark.analysis import reserved_region_audit as rra
from quelmark.domain import (
    Issue,
    IssueCategory,
    IssueSeverity,
    MemoryRegion,
    MemoryRegionCategory,
    SectionPlacement,
)
from quelmark.parsers.models import ToolchainKind
from quelmark.toolchains.base import NormalizedBuildModel

Cat = MemoryRegionCategory


def region(name, category=Cat.CUSTOM):
    return MemoryRegion(
        name=name,
        category=category,
        start_address=0,
        end_address=0,
        size=0x1000,
        attributes=(),
        source_origin=None,
    )


def section(name, execution_region, size=0x10):
    return SectionPlacement(
        name=name,
        execution_region=execution_region,
        load_region=None,
        vma=0,
        lma=0,
        size=size,
        input_contributors=(),
    )


def native_model(regions, sections):
    return NormalizedBuildModel(
        toolchain=ToolchainKind.GNU,
        memory_regions=[region(*r) for r in regions],
        sections=[section(*s) for s in sections],
    )


def stand_in_model(regions, sections):
    """Only the fields the detectors read, on plain objects."""

    def sec(name, execution_region, size=0x10):
        return SimpleNamespace(name=name, execution_region=execution_region, size=size)

    return SimpleNamespace(
        memory_regions=[SimpleNamespace(name=r[0], category=(*r, Cat.CUSTOM)[1]) for r in regions],
        sections=[sec(*s) for s in sections],
    )


MODELS = [pytest.param(native_model, id="native"), pytest.param(stand_in_model, id="stand_in")]


def ids(issues):
    return [issue.id for issue in issues]


# ---- reserved regions ----


@pytest.mark.parametrize("make", MODELS)
def test_reserved_issue_texts(make):
    model = make([("RSV_FLASH",)], [(".text", "RSV_FLASH", 0x200)])
    (issue,) = rra.detect_reserved_region_violations(model)
    assert issue == Issue(
        id="reserved_region.RSV_FLASH..text",
        severity=IssueSeverity.ERROR,
        category=IssueCategory.RESERVED,
        title="Section placed in reserved region",
        description="Section .text is mapped to reserved region RSV_FLASH.",
        affected_entities=(".text", "RSV_FLASH"),
        remediation_hint="Review linker placement rules for reserved/firmware regions.",
    )


@pytest.mark.parametrize(
    "region_name",
    ["PRESERVED_RAM", "RSV_FLASH", "HSE_FW_AREA", "Reserved", "bootloader_reserved"],
)
def test_reserved_region_names(region_name):
    model = native_model([(region_name,)], [(".data", region_name)])
    assert ids(rra.detect_reserved_region_violations(model)) == [
        f"reserved_region.{region_name}..data"
    ]


@pytest.mark.parametrize(
    ("regions", "sections"),
    [
        pytest.param([("RSV_FLASH",)], [(".text", "RSV_FLASH", 0)], id="size_zero"),
        pytest.param([("RSV_FLASH",)], [(".text", "RSV_FLASH", -4)], id="size_negative"),
        pytest.param([("rsv_flash",)], [(".text", "RSV_FLASH")], id="region_named_in_other_case"),
        pytest.param([("RSV",)], [(".text", None)], id="unmapped"),
        pytest.param([("",)], [(".text", "")], id="empty_region_name"),
        pytest.param([("FLASH",)], [(".text", "FLASH")], id="not_reserved"),
        pytest.param([], [(".text", "RSV")], id="no_regions"),
    ],
)
def test_reserved_not_reported(regions, sections):
    assert rra.detect_reserved_region_violations(native_model(regions, sections)) == []


def test_reserved_keeps_section_order_and_repeats():
    model = native_model(
        [("RSV_A",), ("RSV_B",)],
        [(".b", "RSV_B"), (".a", "RSV_A"), (".b", "RSV_B"), (".c", "FLASH")],
    )
    assert ids(rra.detect_reserved_region_violations(model)) == [
        "reserved_region.RSV_B..b",
        "reserved_region.RSV_A..a",
        "reserved_region.RSV_B..b",
    ]


def test_reserved_size_beyond_64_bits():
    model = native_model([("RSV",)], [(".big", "RSV", 2**70)])
    assert ids(rra.detect_reserved_region_violations(model)) == ["reserved_region.RSV..big"]


# ---- placement ----


@pytest.mark.parametrize(
    ("name", "category", "expected"),
    [
        (".rodata", Cat.RAM, "placement.text_in_ram..rodata"),
        (".rodata", Cat.FLASH, None),
        (".isr_vector", Cat.TCM, "placement.text_in_ram..isr_vector"),
        (".TEXT.boot", Cat.RAM, "placement.text_in_ram..TEXT.boot"),
        ("text", Cat.RAM, None),
        (".bss", Cat.EXTERNAL_FLASH, "placement.ram_section_in_flash..bss"),
        (".bss", Cat.EXTERNAL_RAM, None),
        (".bss", Cat.RETENTION, None),
        (".bss", Cat.CUSTOM, None),
        (".data.text_buf", Cat.RAM, "placement.text_in_ram..data.text_buf"),
        (".data.text_buf", Cat.FLASH, "placement.ram_section_in_flash..data.text_buf"),
        # The Kelvin sign lower-cases to "k": the host's full lower-casing.
        (".STAC\u212a", Cat.FLASH, "placement.ram_section_in_flash..STAC\u212a"),
    ],
)
@pytest.mark.parametrize("make", MODELS)
def test_placement_by_category_and_name(make, name, category, expected):
    model = make([("MEM", category)], [(name, "MEM")])
    assert ids(rra.detect_suspicious_section_placement(model)) == ([expected] if expected else [])


def test_placement_issue_texts():
    model = native_model(
        [("SRAM", Cat.RAM), ("FLASH", Cat.FLASH)],
        [(".bss", None, 0), (".text", "SRAM"), (".data", "FLASH")],
    )
    assert rra.detect_suspicious_section_placement(model) == [
        Issue(
            id="placement.unmapped..bss",
            severity=IssueSeverity.WARNING,
            category=IssueCategory.PLACEMENT,
            title="Section has no resolved execution region",
            description="Section .bss could not be mapped to a memory region.",
            affected_entities=(".bss",),
            remediation_hint="Check linker script and MAP region declarations.",
        ),
        Issue(
            id="placement.text_in_ram..text",
            severity=IssueSeverity.WARNING,
            category=IssueCategory.PLACEMENT,
            title="Code/rodata section executing from RAM",
            description="Section .text executes from SRAM which is RAM-like memory.",
            affected_entities=(".text", "SRAM"),
            remediation_hint="If intentional, document it; otherwise adjust placement to FLASH.",
        ),
        Issue(
            id="placement.ram_section_in_flash..data",
            severity=IssueSeverity.WARNING,
            category=IssueCategory.PLACEMENT,
            title="RAM-oriented section mapped to FLASH",
            description="Section .data is mapped to FLASH but appears RAM-oriented.",
            affected_entities=(".data", "FLASH"),
            remediation_hint="Review section VMA/LMA mapping and startup copy rules.",
        ),
    ]


@pytest.mark.parametrize(
    ("regions", "sections", "expected"),
    [
        pytest.param(
            [], [(".text", None), (".text", "X")], ["placement.unmapped..text"], id="no_regions"
        ),
        pytest.param([("RAM", Cat.RAM)], [(".text", "")], [], id="empty_region_unnamed"),
        pytest.param(
            [("", Cat.RAM)],
            [(".text", "")],
            ["placement.text_in_ram..text"],
            id="empty_region_named",
        ),
        pytest.param([("RAM", Cat.RAM)], [(".text", "NOWHERE")], [], id="unknown_region"),
        pytest.param(
            [("MEM", Cat.FLASH), ("MEM", Cat.RAM)],
            [(".text", "MEM")],
            ["placement.text_in_ram..text"],
            id="later_region_of_a_name_wins",
        ),
    ],
)
def test_placement_region_lookup(regions, sections, expected):
    model = native_model(regions, sections)
    assert ids(rra.detect_suspicious_section_placement(model)) == expected


def test_section_reported_by_both_detectors():
    model = native_model([("RSV_RAM", Cat.RAM)], [(".text", "RSV_RAM")])
    assert ids(rra.detect_reserved_region_violations(model)) == ["reserved_region.RSV_RAM..text"]
    assert ids(rra.detect_suspicious_section_placement(model)) == ["placement.text_in_ram..text"]


def test_hint_tuples():
    assert rra._RESERVED_REGION_HINTS == ("reserved", "rsv", "hse_fw", "bootloader_reserved")
    assert rra._TEXT_SECTION_HINTS == (".text", ".rodata", ".init", ".vectors", ".isr")
    assert rra._RAM_SECTION_HINTS == (".data", ".bss", ".heap", ".stack")


def test_model_is_left_unchanged():
    model = native_model([("RSV", Cat.RAM)], [(".text", "RSV"), (".bss", None)])
    before = repr(model)
    rra.detect_reserved_region_violations(model)
    rra.detect_suspicious_section_placement(model)
    assert repr(model) == before
