"""A plain-Python reading of the GNU ld map reader's rules, for the tests.

`reference_parse` reads a map the slow, obvious way (host decoding and
splitlines, the module's own compiled patterns, host integers); the tests
compare the native reader with it field for field.
"""

import re
import unicodedata

from reader_reference import NUMBER_BOUND, assert_same_result, ref_result, ref_warning

from quelmark.parsers.map import gnu_map_reader as reader
from quelmark.parsers.models import (
    ArtifactType,
    DiagnosticSeverity,
    MemoryRegionRecord,
    ParseDiagnostic,
    SectionRecord,
    SymbolRecord,
    ToolchainKind,
)
from quelmark.toolchains.gnu_adapter import _is_non_allocated_section

# One predicate of sections the image does not load serves the reader and the
# adapter; the adapter's tests hold it to its own table of names.
is_non_loaded = _is_non_allocated_section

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


OUT_OF_RANGE = "gnu_map.number_out_of_range"


def in_range(*values):
    return all(abs(value) < NUMBER_BOUND for value in values)


def ref_guess(address, regions):
    for region in regions:
        if region.start_address <= address < region.start_address + region.size:
            return region.name
    return None


MEMORY_HEADING = "Memory Configuration"
MAP_HEADING = "Linker script and memory map"

# The memory-map block's output sections may go without the leading dot.
DOTLESS_SECTION_LINE = re.compile(reader._SECTION_LINE.pattern.replace(r"(?P<name>\.", "(?P<name>"))
LONE_SECTION_NAME = re.compile(r"^(?P<name>\.[A-Za-z_][\w.$-]*)\s*$")
LONE_DOTLESS_NAME = re.compile(r"^(?P<name>[A-Za-z_][\w.$-]*)\s*$")


def is_heading(line, heading):
    return line.startswith(heading) and line[len(heading) :].strip() == ""


class _ReferenceReader:
    """The reader's rules, one line at a time, with host patterns and integers."""

    def __init__(self):
        self.block = "none"  # then "memory_config", "memory_map"
        self.regions, self.sections, self.symbols = [], [], []
        self.wrapped = None  # (name, line number) of a section name alone on its line
        self.skipped = []  # lines whose row held a number past the bound

    def read(self, number, line):
        wrapped, self.wrapped = self.wrapped, None
        if wrapped and line[:1].isspace():
            name, name_line = wrapped
            pattern = reader._SECTION_LINE if name.startswith(".") else DOTLESS_SECTION_LINE
            if row := pattern.match(name + line):
                return self.add_section(row, name_line)
        if is_heading(line, MEMORY_HEADING):
            if self.block == "none":  # regions so far stood outside the block
                self.regions.clear()
                for section in self.sections:
                    section["execution_region"] = section["load_region"] = None
            self.block = "memory_config"
        elif is_heading(line, MAP_HEADING):
            if self.block == "memory_config":
                self.block = "memory_map"
        elif (row := reader._REGION_LINE.match(line)) and self.block != "memory_map":
            self.add_region(row, number)
        elif (row := reader._SECTION_LINE.match(line)) or (
            self.block == "memory_map" and (row := DOTLESS_SECTION_LINE.match(line))
        ):
            self.add_section(row, number)
        elif (row := LONE_SECTION_NAME.match(line)) or (
            self.block == "memory_map" and (row := LONE_DOTLESS_NAME.match(line))
        ):
            self.wrapped = (row["name"], number)
        elif (row := reader._SYMBOL_LINE.match(line)) and self.sections:
            if not in_range(ref_int(row["addr"])):
                self.skipped.append(number)
                return
            self.symbols.append(
                SymbolRecord(
                    name=row["name"],
                    address=ref_int(row["addr"]),
                    section_name=self.sections[-1]["name"],
                    line=number,
                )
            )

    def add_region(self, row, number):
        size, start = ref_int(row["length"]), ref_int(row["origin"])
        if not in_range(size, start):
            self.skipped.append(number)
        elif size != 0:
            self.regions.append(
                MemoryRegionRecord(
                    name=row["name"],
                    start_address=start,
                    size=size,
                    attributes=tuple(sorted(set(row["attrs"].lower()))),
                    source="map",
                    line=number,
                )
            )

    def add_section(self, row, number):
        vma = ref_int(row["vma"])
        load = reader._LOAD_ADDRESS.search(row["rest"])
        lma = ref_int(load["addr"]) if load else vma
        if not in_range(vma, lma, ref_int(row["size"])):
            self.skipped.append(number)
            return
        self.sections.append(
            {
                "name": row["name"],
                "vma": vma,
                "lma": lma,
                "size": ref_int(row["size"]),
                "execution_region": ref_guess(vma, self.regions),
                "load_region": ref_guess(lma, self.regions),
                "line": number,
            }
        )


def reference_warnings(path, regions, sections):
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
    unmapped = sum(s.execution_region is None and not is_non_loaded(s.name) for s in sections)
    if unmapped:
        diagnostics.append(
            ref_warning(
                path,
                AMBIGUOUS,
                f"{unmapped} section(s) could not be mapped to a region from MAP memory "
                "declarations.",
            )
        )
    return diagnostics


def reference_parse(path, toolchain=ToolchainKind.UNKNOWN):
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    ref = _ReferenceReader()
    for number, line in enumerate(lines, start=1):
        ref.read(number, line)
    sections = [SectionRecord(**fields) for fields in ref.sections]
    return ref_result(
        ArtifactType.MAP,
        path,
        toolchain,
        ToolchainKind.GNU,
        memory_regions=ref.regions,
        sections=sections,
        symbols=ref.symbols,
        diagnostics=reference_warnings(path, ref.regions, sections)
        + [
            ParseDiagnostic(
                code=OUT_OF_RANGE,
                severity=DiagnosticSeverity.WARNING,
                message=f"Line {line} holds a number of 2**128 or more; the line was not read.",
                source_path=path,
                line=line,
            )
            for line in ref.skipped
        ],
        raw_tree={
            "line_count": len(lines),
            "detected_regions": len(ref.regions),
            "detected_sections": len(sections),
            "detected_symbols": len(ref.symbols),
        },
    )


def native_parse(path, toolchain=ToolchainKind.UNKNOWN):
    return reader.GNUMapParser().parse(path, toolchain=toolchain)


def assert_matches_reference(path):
    return assert_same_result(native_parse(path), reference_parse(path))
