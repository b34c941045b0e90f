"""Every region strip of a large build (indexes, section ranges with panels and
owners, padding and free ranges, render hints) against the straightforward
Python reading kept beside the tests, in the same run, at two build sizes to
show the cost grows linearly."""

from __future__ import annotations

import random
import sys
from pathlib import Path

from bench.harness import SECTIONS, SYMBOLS, best_of, report

sys.path.insert(
    0, str(Path(__file__).resolve().parents[1] / "tests/analysis/visualization_contracts")
)


def make_build(symbols: int, sections: int, seed: int = 0):
    from quelmark.domain import (
        MemoryRegion,
        MemoryRegionCategory,
        RegionSourceOrigin,
        SectionPlacement,
        SymbolEntry,
    )
    from quelmark.domain.value_objects import AttributeSet

    rng = random.Random(seed)
    regions = [
        MemoryRegion(
            name=name,
            category=cat,
            start_address=start,
            end_address=start + size - 1,
            size=size,
            attributes=AttributeSet(),
            source_origin=RegionSourceOrigin.LINKER,
        )
        for name, cat, start, size in [
            ("FLASH", MemoryRegionCategory.FLASH, 0x0800_0000, 0x40_0000),
            ("RAM", MemoryRegionCategory.RAM, 0x2000_0000, 0x10_0000),
        ]
    ]
    placed = []
    for i in range(sections):
        reg = regions[0] if i % 3 else regions[1]
        vma = reg.start_address + rng.randrange(0, reg.size - 0x800)
        placed.append(
            SectionPlacement(
                name=f".text.s{i}",
                execution_region=reg.name,
                load_region=reg.name,
                vma=vma,
                lma=vma,
                size=rng.randrange(0, 0x800),
                input_contributors=(),
                padding_before=rng.choice([0, 0, 4]),
                padding_after=rng.choice([0, 2]),
            )
        )
    syms = []
    for i in range(symbols):
        sec = placed[rng.randrange(sections)]
        syms.append(
            SymbolEntry(
                name=f"sym_{i}",
                symbol_type="func",
                section_name=sec.name,
                address=sec.vma + rng.randrange(0, 0x800),
                size=rng.randrange(0, 512),
                object_file=f"obj_{rng.randrange(400)}.o",
                archive=rng.choice([None, "libc.a"]),
                source_file=None,
            )
        )
    return regions, placed, syms


def all_layouts(impl, regions, sections, symbols):
    native = hasattr(impl, "_build_region_layout")
    fn = (lambda n: getattr(impl, "_" + n)) if native else (lambda n: getattr(impl, n))
    by_section = fn("symbols_by_section")(symbols)
    by_entity = fn("issues_by_entity")([])
    deltas = fn("section_baseline_deltas")({"sections": {}})
    layouts = [
        fn("build_region_layout")(
            region=r,
            sections=[s for s in sections if s.execution_region == r.name],
            section_symbols=by_section,
            issues_by_entity=by_entity,
            section_baseline_deltas=deltas,
            stack_heap_rule_hints={},
            usage=None,
            padding_bytes=0,
        )
        for r in regions
    ]
    total = sum(max(layout["size_bytes"], 0) for layout in layouts)
    for layout in layouts:
        layout["render_hints"] = fn("build_region_render_hints")(
            region=layout, total_region_bytes=total, regions_count=len(layouts)
        )
    return layouts


def main() -> None:
    import layout_reference

    from quelmark.analysis.visualization_contracts import layout_contract

    print("Region strips: every region layout with ranges, panels, owners and hints")
    for symbols in (SYMBOLS // 4, SYMBOLS):
        build = make_build(symbols, SECTIONS)
        native, got = best_of(3, lambda build=build: all_layouts(layout_contract, *build))
        reading, want = best_of(1, lambda build=build: all_layouts(layout_reference, *build))
        assert got == want
        report(
            f"native, {symbols:,} symbols / {SECTIONS:,} sections",
            native,
            reading,
            "straightforward Python reading",
        )


if __name__ == "__main__":
    main()
