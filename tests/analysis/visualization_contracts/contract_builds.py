"""Generated builds for the memory-view tests and benchmark: regions, sections,
symbols with objects, archives and odd names, components, issues and a
baseline comparison, all from one seed."""

from __future__ import annotations

import random
from dataclasses import dataclass, field
from typing import Any

from quelmark.analysis.padding_waste import compute_padding_waste
from quelmark.analysis.region_usage_calc import compute_region_usage
from quelmark.domain import (
    ComponentGroup,
    Issue,
    IssueCategory,
    IssueSeverity,
    MemoryRegion,
    MemoryRegionCategory,
    RegionSourceOrigin,
    SectionPlacement,
    SymbolEntry,
)
from quelmark.domain.value_objects import AttributeSet
from quelmark.toolchains.base import NormalizedBuildModel

REGIONS = [
    ("FLASH", MemoryRegionCategory.FLASH, 0x0800_0000, 0x10_0000),
    ("RAM", MemoryRegionCategory.RAM, 0x2000_0000, 0x2_0000),
    ("CCMRAM", MemoryRegionCategory.RAM, 0x1000_0000, 0x1_0000),
    ("BOOTROM", MemoryRegionCategory.FLASH, 0x0, 0x8000),
]
SECTION_NAMES = [".text", ".rodata", ".data", ".bss", ".noinit", ".ARM.exidx", ".stack", ".heap"]


@dataclass
class Build:
    model: NormalizedBuildModel
    components: list[ComponentGroup]
    issues: list[Issue]
    regressions: dict[str, Any]
    kwargs: dict[str, Any] = field(default_factory=dict)


def _region(name, category, start, size):
    return MemoryRegion(
        name=name,
        category=category,
        start_address=start,
        end_address=start + size - 1,
        size=size,
        attributes=AttributeSet(),
        source_origin=RegionSourceOrigin.LINKER,
    )


def random_build(
    seed: int, symbols: int = 60, sections: int = 12, objects: int = 12, cores: bool = False
) -> Build:
    rng = random.Random(seed)
    regions = [_region(*r) for r in REGIONS[: rng.randint(1, len(REGIONS))]]
    placed = []
    for i in range(sections):
        reg = rng.choice(regions)
        vma = reg.start_address + rng.randrange(0, reg.size // 2)
        name = rng.choice(SECTION_NAMES) + (f".{i}" if rng.random() < 0.7 else "")
        placed.append(
            SectionPlacement(
                name=rng.choice([name, name, " " + name, "  "]),
                execution_region=rng.choice([reg.name] * 6 + [None, "", f" {reg.name} "]),
                load_region=rng.choice([None, "", "FLASH", reg.name, "  "]),
                vma=vma,
                lma=vma,
                size=rng.choice([0, -4, *range(1, 4096, 97)]),
                input_contributors=(),
                padding_before=rng.choice([0, 0, 4]),
                padding_after=rng.choice([0, 2]),
                core_id=rng.choice(["core0", " core1", None]) if cores else None,
            )
        )
    names = [f"obj_{i}.o" for i in range(objects)]
    syms = []
    for i in range(symbols):
        sec = rng.choice(placed)
        syms.append(
            SymbolEntry(
                name=rng.choice([f"sym_{i}", f"sym_{i % 7}", "", " pad "]),
                symbol_type="func",
                section_name=rng.choice([sec.name, sec.name.strip(), None, "", ".unknown"]),
                address=rng.choice([None, sec.vma + rng.randrange(0, 64)]),
                size=rng.choice([0, -1, 1, 8, 8, 16, 100, rng.randrange(1, 5000)]),
                object_file=rng.choice([*names, None, "  ", ""]),
                archive=rng.choice([None, "libc.a", "libm.a"]),
                compilation_unit=rng.choice([None, "cu.c"]),
                source_file=rng.choice([None, "src/x.c"]),
                demangled_name=rng.choice([None, None, "", f"ns::f{i}"]),
            )
        )
    components = []
    for c in range(rng.randint(0, 4)):
        components.append(
            ComponentGroup(
                name=rng.choice([f"comp{c}", f" comp{c} ", "", "Unassigned"]),
                matching_rules=(),
                symbols=tuple(f"s{k}" for k in range(rng.randint(0, 3))),
                objects=tuple(rng.sample(names, rng.randint(0, 4))) + rng.choice([(), (" ",)]),
                total_ram=rng.randrange(0, 500),
                total_flash=rng.randrange(0, 500),
            )
        )
    issues = [
        Issue(
            id=f"issue.{k}",
            severity=IssueSeverity.WARNING,
            category=rng.choice(list(IssueCategory)),
            title="t",
            description="d",
            affected_entities=tuple(rng.sample([r.name for r in regions] + [".text"], 1)),
            remediation_hint=None,
        )
        for k in range(rng.randint(0, 3))
    ]
    regressions = {
        "status": "ok",
        "flash_delta_bytes": rng.randrange(-100, 100),
        "regions": {
            r.name: {"current": 0.5, "baseline": 0.4, "delta": rng.choice([0.1, -0.1, 0.0, 0.25])}
            for r in regions
        },
        "sections": {s.name: {"delta_bytes": rng.randrange(-10, 10)} for s in placed[:3]},
    }
    model = NormalizedBuildModel(
        toolchain="gnu",
        memory_regions=regions,
        sections=placed,
        symbols=syms,
        stack_heap_hints={
            "stack_sections": (".stack",),
            "heap_sections": (".heap",),
            "stack_symbols": ("sym_1",),
            "heap_symbols": (),
        },
        core_assignments={},
        parse_assumptions=[],
        unresolved_ambiguities=[],
    )
    return Build(model, components, issues, regressions)


def contract_kwargs(build: Build, *, features=None, memory_zones=None) -> dict[str, Any]:
    """The keyword arguments of one contract assembly of `build`."""
    return {
        "region_usage_calc": compute_region_usage(build.model),
        "padding_waste": compute_padding_waste(build.model),
        "components": build.components,
        "issues": build.issues,
        "regressions": build.regressions,
        "features": features,
        "memory_zones": memory_zones,
    }
