"""The GNU adapter's rules written out in plain Python, for the tests to hold the
native module to."""

from quelmark.domain import (
    MemoryRegion,
    MemoryRegionCategory,
    RegionSourceOrigin,
    SectionPlacement,
    SymbolEntry,
)
from quelmark.domain.value_objects import AttributeSet
from quelmark.parsers.models import (
    ToolchainKind,
)
from quelmark.toolchains import core_assignment
from quelmark.toolchains.base import NormalizedBuildModel

FALLBACK = "adapter.gnu_fallback_for_unknown_toolchain"
PARTIAL = "section_sizes_may_be_partial_for_linker_only_rules"
MULTICORE = "multicore.region_name_inference"
UNRESOLVED = "sections_without_execution_region="
NO_STACK = "no_explicit_stack_marker_detected"
NO_HEAP = "no_explicit_heap_marker_detected"


def reference_category(name, attributes):
    lowered = name.lower()
    if "itcm" in lowered or "dtcm" in lowered or "tcm" in lowered:
        return MemoryRegionCategory.TCM
    if "retention" in lowered or "standby" in lowered:
        return MemoryRegionCategory.RETENTION
    if "ext" in lowered and "flash" in lowered:
        return MemoryRegionCategory.EXTERNAL_FLASH
    if "ext" in lowered and "ram" in lowered:
        return MemoryRegionCategory.EXTERNAL_RAM
    if "flash" in lowered:
        return MemoryRegionCategory.FLASH
    if "ram" in lowered or "sram" in lowered:
        return MemoryRegionCategory.RAM
    flags = {attribute.lower() for attribute in attributes}
    if "x" in flags and "w" not in flags:
        return MemoryRegionCategory.FLASH
    if "w" in flags or "rw" in flags:
        return MemoryRegionCategory.RAM
    return MemoryRegionCategory.CUSTOM


def reference_regions(parsed):
    aggregates = {}
    for res in (parsed.linker, parsed.map, parsed.elf):
        if res is None:
            continue
        for record in res.memory_regions:
            agg = aggregates.get(record.name)
            if agg is None:
                aggregates[record.name] = {
                    "start": record.start_address,
                    "size": record.size,
                    "attributes": set(record.attributes),
                    "sources": {record.source},
                }
                continue
            if record.size > agg["size"]:
                agg["start"], agg["size"] = record.start_address, record.size
            agg["attributes"].update(record.attributes)
            agg["sources"].add(record.source)
    regions = [
        MemoryRegion(
            name=name,
            category=reference_category(name, agg["attributes"]),
            start_address=agg["start"],
            end_address=agg["start"] + agg["size"] - 1,
            size=agg["size"],
            attributes=AttributeSet.from_iterable(agg["attributes"]),
            source_origin=(
                RegionSourceOrigin.LINKER
                if {"linker", "map"} & agg["sources"]
                else RegionSourceOrigin.INFERRED
            ),
        )
        for name, agg in aggregates.items()
    ]
    return sorted(regions, key=lambda r: (r.start_address, r.name))


NON_LOADED_PREFIXES = (".debug", ".zdebug", ".stab", ".line", ".xt.")
NON_LOADED_NAMES = {
    ".comment",
    ".ARM.attributes",
    ".riscv.attributes",
    ".gnu.attributes",
    ".xtensa.info",
    ".GCC.command.line",
}


def reference_non_allocated(name):
    return name.startswith(NON_LOADED_PREFIXES) or name in NON_LOADED_NAMES


def _text_or(own, hint, field):
    if isinstance(own, str) and own:
        return own
    return getattr(hint, field) if hint is not None else None


def reference_sections(parsed):
    map_sections = parsed.map.sections if parsed.map is not None else []
    linker_sections = parsed.linker.sections if parsed.linker is not None else []
    hints = {}
    for record in linker_sections:
        hints[record.name] = record
    consumed, placements = set(), []
    for record in map_sections:
        if reference_non_allocated(record.name):
            continue
        hint = hints.get(record.name)
        if hint is not None:
            consumed.add(record.name)
        placements.append(
            SectionPlacement(
                name=record.name,
                execution_region=_text_or(record.execution_region, hint, "execution_region"),
                load_region=_text_or(record.load_region, hint, "load_region"),
                vma=record.vma,
                lma=record.lma,
                size=record.size,
                input_contributors=("map", "linker") if hint is not None else ("map",),
            )
        )
    for record in linker_sections:
        if record.name in consumed:
            continue
        placements.append(
            SectionPlacement(
                name=record.name,
                execution_region=record.execution_region,
                load_region=record.load_region,
                vma=record.vma,
                lma=record.lma,
                size=record.size,
                input_contributors=("linker",),
            )
        )
    return sorted(placements, key=lambda p: (p.vma, p.name))


def reference_ranges(sections):
    return [(s.name, s.vma, s.vma + s.size) for s in sections if s.size > 0]


def reference_walk(address, ranges):
    if address is None:
        return None
    for name, start, end in ranges:
        if start <= address < end:
            return name
    return None


def reference_resolve(hint, inferred):
    h = (hint or "").strip()
    if not h or h in (".code", ".data"):
        if isinstance(inferred, str) and inferred:
            return inferred
        return h or None
    return h


def reference_symbols(parsed, sections):
    ranges = reference_ranges(sections)
    map_symbols = parsed.map.symbols if parsed.map is not None else []
    entries = [
        SymbolEntry(
            name=sym.name,
            symbol_type="map_symbol",
            section_name=reference_resolve(sym.section_name, reference_walk(sym.address, ranges)),
            address=sym.address,
            size=sym.size,
            object_file=sym.object_file,
        )
        for sym in map_symbols
    ]
    return sorted(entries, key=lambda e: (-1 if e.address is None else e.address, e.name))


def reference_hints(sections, symbols):
    stack_sections = {s.name for s in sections if "stack" in s.name.lower()}
    heap_sections = {s.name for s in sections if "heap" in s.name.lower()}
    named = [e.name for e in symbols if isinstance(e.name, str) and e.name]
    stack_symbols = {n for n in named if "stack" in n.lower() or "sp_" in n.lower()}
    heap_symbols = {n for n in named if "heap" in n.lower()}
    notes = []
    if not stack_sections and not stack_symbols:
        notes.append(NO_STACK)
    if not heap_sections and not heap_symbols:
        notes.append(NO_HEAP)
    return {
        "stack_sections": tuple(sorted(stack_sections)),
        "heap_sections": tuple(sorted(heap_sections)),
        "stack_symbols": tuple(sorted(stack_symbols)),
        "heap_symbols": tuple(sorted(heap_symbols)),
        "notes": tuple(notes),
    }


def reference_cores(regions):
    assignments = core_assignment.infer_region_core_assignments([r.name for r in regions])
    return assignments if len(set(assignments.values())) > 1 else {}


def reference_normalize(parsed):
    regions = reference_regions(parsed)
    sections = reference_sections(parsed)
    symbols = reference_symbols(parsed, sections)
    hints = reference_hints(sections, symbols)
    cores = reference_cores(regions)
    assumptions = list(parsed.assumptions)
    ambiguities = list(parsed.unresolved_ambiguities)
    unknown = parsed.toolchain_detected == ToolchainKind.UNKNOWN
    if unknown:
        assumptions.append(FALLBACK)
    if any(s.size == 0 for s in sections):
        assumptions.append(PARTIAL)
    if cores:
        assumptions.append(MULTICORE)
    unresolved = sorted({s.name for s in sections if s.execution_region is None})
    if unresolved:
        ambiguities.append(UNRESOLVED + ",".join(unresolved))
    return NormalizedBuildModel(
        toolchain=ToolchainKind.GNU if unknown else parsed.toolchain_detected,
        memory_regions=regions,
        sections=sections,
        symbols=symbols,
        stack_heap_hints=hints,
        core_assignments=cores,
        parse_assumptions=tuple(dict.fromkeys(assumptions)),
        unresolved_ambiguities=tuple(dict.fromkeys(ambiguities)),
    )


def assert_same_model(actual, expected):
    """Field by field first (a readable failure), then the whole record."""
    assert actual.toolchain == expected.toolchain
    assert actual.memory_regions == expected.memory_regions
    assert actual.sections == expected.sections
    assert actual.symbols == expected.symbols
    assert actual.stack_heap_hints == expected.stack_heap_hints
    assert list(actual.stack_heap_hints) == list(expected.stack_heap_hints)
    assert actual.core_assignments == expected.core_assignments
    assert actual.parse_assumptions == expected.parse_assumptions
    assert actual.unresolved_ambiguities == expected.unresolved_ambiguities
    assert actual == expected
