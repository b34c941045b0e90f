"""A plain-Python reading of the GNU ld map reader's rules, for the tests.

`reference_parse` reads a map the slow, obvious way (host decoding and
splitlines, the module's own compiled patterns, host integers); the tests
compare the native reader with it field for field.
"""

import re
import unicodedata

from quelmark.parsers.map import gnu_map_reader as reader
from quelmark.parsers.models import (
    ArtifactParseResult,
    ArtifactType,
    DiagnosticSeverity,
    MemoryRegionRecord,
    ParseDiagnostic,
    SectionRecord,
    SymbolRecord,
    ToolchainKind,
)

HEX_OR_INT = r"(?:0x[0-9a-fA-F]+|\d+)"
NUMBER_TOKEN = re.compile(HEX_OR_INT)

MISSING_REGIONS = "gnu_map.missing_memory_regions"
MISSING_SECTIONS = "gnu_map.missing_sections"
AMBIGUOUS = "gnu_map.section_region_ambiguity"


_CHUNK = 1000  # well below the host's 4300-digit str-to-int limit


def ref_int(token):
    """Value of one number token, or ValueError for anything that is not one."""
    if not isinstance(token, str) or not NUMBER_TOKEN.fullmatch(token):
        raise ValueError(f"not a number token: {token!r}")
    if token.startswith("0x"):
        return int(token, 16)  # base 16 has no digit limit
    digits = "".join(str(unicodedata.decimal(ch)) for ch in token)
    value = 0
    for start in range(0, len(digits), _CHUNK):
        chunk = digits[start : start + _CHUNK]
        value = value * 10 ** len(chunk) + int(chunk)
    return value


def ref_guess(address, regions):
    for region in regions:
        if region.start_address <= address < region.start_address + region.size:
            return region.name
    return None


def ref_warning(path, code, message):
    return ParseDiagnostic(
        code=code,
        severity=DiagnosticSeverity.WARNING,
        message=message,
        source_path=path,
        line=None,
    )


def reference_parse(path, toolchain=ToolchainKind.UNKNOWN):
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    regions, sections, symbols = [], [], []
    for number, line in enumerate(lines, start=1):
        if row := reader._REGION_LINE.match(line):
            size = ref_int(row["length"])
            if size != 0:
                regions.append(
                    MemoryRegionRecord(
                        name=row["name"],
                        start_address=ref_int(row["origin"]),
                        size=size,
                        attributes=tuple(sorted(set(row["attrs"].lower()))),
                        source="map",
                        line=number,
                    )
                )
        elif row := reader._SECTION_LINE.match(line):
            vma = ref_int(row["vma"])
            load = reader._LOAD_ADDRESS.search(row["rest"])
            lma = ref_int(load["addr"]) if load else vma
            sections.append(
                SectionRecord(
                    name=row["name"],
                    vma=vma,
                    lma=lma,
                    size=ref_int(row["size"]),
                    execution_region=ref_guess(vma, regions),
                    load_region=ref_guess(lma, regions),
                    line=number,
                )
            )
        elif (row := reader._SYMBOL_LINE.match(line)) and sections:
            symbols.append(
                SymbolRecord(
                    name=row["name"],
                    address=ref_int(row["addr"]),
                    section_name=sections[-1].name,
                    line=number,
                )
            )
    diagnostics = []
    if not regions:
        diagnostics.append(
            ref_warning(
                path, MISSING_REGIONS, "No memory-region declarations were detected in MAP file."
            )
        )
    if not sections:
        diagnostics.append(
            ref_warning(
                path, MISSING_SECTIONS, "No output section lines were detected in MAP file."
            )
        )
    unmapped = sum(section.execution_region is None for section in sections)
    if unmapped:
        diagnostics.append(
            ref_warning(
                path,
                AMBIGUOUS,
                f"{unmapped} section(s) could not be mapped to a region from MAP memory "
                "declarations.",
            )
        )
    return ArtifactParseResult(
        artifact_type=ArtifactType.MAP,
        path=path,
        toolchain=ToolchainKind.GNU if toolchain == ToolchainKind.UNKNOWN else toolchain,
        memory_regions=regions,
        sections=sections,
        symbols=symbols,
        diagnostics=diagnostics,
        raw_tree={
            "line_count": len(lines),
            "detected_regions": len(regions),
            "detected_sections": len(sections),
            "detected_symbols": len(symbols),
        },
    )


def native_parse(path, toolchain=ToolchainKind.UNKNOWN):
    return reader.GNUMapParser().parse(path, toolchain=toolchain)


def assert_matches_reference(path):
    got = native_parse(path)
    want = reference_parse(path)
    # Field by field first, so a failure names the part that differs.
    assert got.memory_regions == want.memory_regions
    assert got.sections == want.sections
    assert got.symbols == want.symbols
    assert got.diagnostics == want.diagnostics
    assert list(got.raw_tree.items()) == list(want.raw_tree.items())
    assert got == want
    return got
