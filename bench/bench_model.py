"""The build model of a large build: normalising 200,000 symbols over 2,000
sections and computing region usage, each against a baseline of building the
same number of host records (frozen slot dataclasses through their keyword
constructor) in the same run."""

from __future__ import annotations

import random
from dataclasses import dataclass

from bench.harness import SECTIONS, SYMBOLS, best_of, report


@dataclass(frozen=True, slots=True)
class _HostRecord:
    name: str
    symbol_type: str
    section_name: str | None
    address: int
    size: int
    object_file: str | None


def make_parsed(symbols: int = SYMBOLS, sections: int = SECTIONS, seed: int = 0):
    """A parsed set like a large GNU build's: sections spread over FLASH and RAM,
    some overlapping, and symbols with addresses inside and between them."""
    from quelmark.parsers.models import (
        ArtifactParseResult,
        ArtifactType,
        MemoryRegionRecord,
        ParsedArtifactSet,
        SectionRecord,
        SymbolRecord,
        ToolchainKind,
    )

    rng = random.Random(seed)
    regions = [
        MemoryRegionRecord(
            name="FLASH",
            start_address=0x0800_0000,
            size=0x20_0000,
            attributes=("r", "x"),
            source="map",
            line=1,
        ),
        MemoryRegionRecord(
            name="RAM",
            start_address=0x2000_0000,
            size=0x8_0000,
            attributes=("r", "w", "x"),
            source="map",
            line=2,
        ),
    ]
    section_records, starts = [], []
    for i in range(sections):
        base = 0x0800_0000 if i % 3 else 0x2000_0000
        vma = base + rng.randrange(0, 0x7_0000)
        region = "FLASH" if base == 0x0800_0000 else "RAM"
        section_records.append(
            SectionRecord(
                name=f".text.s{i}",
                vma=vma,
                lma=vma,
                size=rng.randrange(0, 0x400),
                execution_region=region,
                load_region=region,
                line=10 + i,
            )
        )
        starts.append(vma)
    symbol_records = []
    for i in range(symbols):
        address = rng.choice(starts) + rng.randrange(0, 0x500)
        symbol_records.append(
            SymbolRecord(
                name=f"sym_{i}", address=address, section_name="" if i % 4 else ".code", line=i
            )
        )
    result = ArtifactParseResult(
        artifact_type=ArtifactType.MAP,
        path="bench.map",
        toolchain=ToolchainKind.GNU,
        memory_regions=regions,
        sections=section_records,
        symbols=symbol_records,
    )
    return ParsedArtifactSet(map=result, toolchain_detected=ToolchainKind.GNU)


def build_host_records(count: int) -> list[_HostRecord]:
    return [
        _HostRecord(
            name="n",
            symbol_type="map_symbol",
            section_name=".text",
            address=i,
            size=0,
            object_file=None,
        )
        for i in range(count)
    ]


def main() -> None:
    from quelmark.analysis.region_usage_calc import compute_region_usage
    from quelmark.toolchains.gnu_adapter import GNUToolchainAdapter

    parsed = make_parsed()
    adapter = GNUToolchainAdapter()
    normalize_s, model = best_of(3, lambda: adapter.normalize(parsed))
    records_s, _ = best_of(3, lambda: build_host_records(SYMBOLS + SECTIONS))
    print(
        f"Build model: {len(model.symbols):,} symbols, {len(model.sections):,} sections, "
        f"{len(model.memory_regions)} regions"
    )
    report(
        "normalize", normalize_s, records_s, f"baseline: {SYMBOLS + SECTIONS:,} host records built"
    )
    usage_s, _ = best_of(5, lambda: compute_region_usage(model))
    section_records_s, _ = best_of(5, lambda: build_host_records(SECTIONS))
    report("region usage", usage_s, section_records_s, f"baseline: {SECTIONS:,} host records built")


if __name__ == "__main__":
    main()
