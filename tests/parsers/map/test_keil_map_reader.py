"""Keil map reader: the native reader against a plain-Python reading of the same rules.

`reference_parse` reads a map the slow, obvious way (host decoding and
splitlines, the module's own compiled patterns, host integers); the tests
compare the native result with it on generated lines, edge cases, the real
Keil maps, random bytes and truncated maps.
"""

import random
from typing import NamedTuple

import pytest
from gnu_map_reference import HEX_OR_INT, ref_guess, ref_int
from hypothesis import given
from hypothesis import strategies as st
from reader_reference import NUMBER_BOUND, assert_same_result, corpus_files, ref_result, ref_warning
from test_gnu_map_reader import (
    ATTRS,
    BAD_BYTES,
    BREAKS,
    FILE_SETTINGS,
    NAMES,
    NUMBERS,
    SECTION_NAMES,
    SPACES,
    TEXT_NOISE,
)

from quelmark.parsers.map import keil_map_reader as reader
from quelmark.parsers.models import (
    ArtifactType,
    MemoryRegionRecord,
    SectionRecord,
    SymbolRecord,
    ToolchainKind,
)

KeilMapParser = reader.KeilMapParser

CORPUS_MAPS = corpus_files("keil_map", "*.map")

MISSING_REGIONS = "keil_map.missing_memory_regions"
MISSING_SECTIONS = "keil_map.missing_sections"
AMBIGUOUS = "keil_map.section_region_ambiguity"
OUT_OF_RANGE = "keil_map.number_out_of_range"


# ---- the reference reader ----


def ref_looks_like_keil_region(name):
    lowered = name.lower()
    return (
        lowered.startswith(("er_", "rw_", "zi_", "lr_")) or "irom" in lowered or "iram" in lowered
    )


def reference_parse(path, toolchain=ToolchainKind.UNKNOWN):
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    regions, sections, symbols, skipped = [], [], [], []
    for number, line in enumerate(lines, start=1):
        if row := reader._REGION_LINE.match(line):
            size = ref_int(row["size"])
            if max(size, ref_int(row["origin"])) >= NUMBER_BOUND:
                skipped.append(number)
            elif size > 0 and (ref_looks_like_keil_region(row["name"]) or row["attrs"]):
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
            addr = ref_int(row["addr"])
            if max(addr, ref_int(row["size"])) >= NUMBER_BOUND:
                skipped.append(number)
                continue
            region = ref_guess(addr, regions)
            sections.append(
                SectionRecord(
                    name=row["name"],
                    vma=addr,
                    lma=addr,
                    size=ref_int(row["size"]),
                    execution_region=region,
                    load_region=region,
                    line=number,
                )
            )
        elif (row := reader._SYMBOL_LINE.match(line)) and sections:
            if ref_int(row["addr"]) >= NUMBER_BOUND:
                skipped.append(number)
                continue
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
            ref_warning(path, MISSING_REGIONS, "No memory regions were detected in Keil MAP file.")
        )
    if not sections:
        diagnostics.append(
            ref_warning(
                path, MISSING_SECTIONS, "No output sections were detected in Keil MAP file."
            )
        )
    unmapped = sum(section.execution_region is None for section in sections)
    if unmapped:
        diagnostics.append(
            ref_warning(
                path,
                AMBIGUOUS,
                f"{unmapped} section(s) could not be mapped to a memory region from Keil MAP "
                "declarations.",
            )
        )
    for number in skipped:
        message = f"Line {number} holds a number of 2**128 or more; the line was not read."
        diagnostics.append(ref_warning(path, OUT_OF_RANGE, message, number))
    return ref_result(
        ArtifactType.MAP,
        path,
        toolchain,
        ToolchainKind.KEIL,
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
    return KeilMapParser().parse(path, toolchain=toolchain)


def assert_matches_reference(path):
    return assert_same_result(native_parse(path), reference_parse(path))


# ---- generated maps: the native line matchers against the host patterns ----

KEIL_NAMES = [*NAMES, "ER_IROM1", "RW_IRAM1", "zi_x", "LR_1", "bank_iram2", "MY_IROM", "Er_"]
KEIL_ATTRS = [*ATTRS, "RX", "rw"]
gap = st.sampled_from(["", *SPACES, "\u200b", "\xc0\xa0"])
opt_space = st.sampled_from(["", *SPACES])
numbers = st.sampled_from(NUMBERS)
region_rows = st.tuples(
    opt_space,
    st.sampled_from(KEIL_NAMES),
    gap,
    numbers,
    gap,
    numbers,
    opt_space,
    st.sampled_from(KEIL_ATTRS),
    opt_space,
)
section_rows = st.tuples(
    st.sampled_from(["", "    ", "\t", "\u3000"]),
    st.sampled_from(SECTION_NAMES),
    gap,
    numbers,
    gap,
    numbers,
    st.sampled_from(["", " load address 0x400", " obj.o", "x", "\u0301"]),
)
symbol_rows = st.tuples(opt_space, st.sampled_from(KEIL_NAMES), gap, numbers, opt_space)
noise_rows = st.tuples(st.text(alphabet=TEXT_NOISE + "EIRrom", max_size=20))
any_row = st.one_of(region_rows, section_rows, symbol_rows, noise_rows)


@st.composite
def map_files(draw):
    lines = []
    for parts in draw(st.lists(any_row, max_size=14)):
        raw = "".join(parts).encode("utf-8", "surrogatepass")
        if draw(st.integers(0, 5)) == 0:
            cut = draw(st.integers(0, len(raw)))
            raw = raw[:cut] + draw(st.sampled_from(BAD_BYTES)) + raw[cut:]
        lines.append(raw + draw(st.sampled_from(BREAKS)).encode("utf-8"))
    return draw(st.sampled_from([b"", b"\xef\xbb\xbf"])) + b"".join(lines)


@FILE_SETTINGS
@given(data=map_files())
def test_generated_maps_match_reference(scratch, data):
    assert_matches_reference(scratch(data, name="generated_keil.map"))


# ---- the module surface ----


def test_exposed_patterns_are_the_documented_ones():
    num = HEX_OR_INT
    assert reader._HEX_OR_INT == num
    assert reader._REGION_LINE.pattern == (
        rf"^\s*(?P<name>[A-Za-z_][\w.$-]*)\s+(?P<origin>{num})\s+(?P<size>{num})"
        r"\s*(?P<attrs>[A-Za-z]*)\s*$"
    )
    assert reader._SECTION_LINE.pattern == (
        rf"^\s*(?P<name>\.[A-Za-z_][\w.$-]*)\s+(?P<addr>{num})\s+(?P<size>{num})(?P<rest>.*)$"
    )
    assert reader._SYMBOL_LINE.pattern == (
        rf"^\s*(?P<name>[A-Za-z_][\w.$@-]*)\s+(?P<addr>{num})\s*$"
    )


def test_parser_class_surface(scratch):
    path = scratch("ER_IROM1 0 16\n")
    assert KeilMapParser.artifact_type is ArtifactType.MAP
    with pytest.raises(TypeError):
        KeilMapParser().parse(path)
    with pytest.raises(TypeError):
        KeilMapParser().parse(path, ToolchainKind.KEIL)
    result = KeilMapParser().parse(path=path, toolchain=ToolchainKind.GNU)
    assert result.toolchain is ToolchainKind.GNU
    assert native_parse(path).toolchain is ToolchainKind.KEIL
    assert result.path is path


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("ER_IROM1", True),
        ("rw_x", True),
        ("Zi_data", True),
        ("LR_FLASH", True),
        ("MY_IROM", True),
        ("bank_iram2", True),
        ("FLASH", False),
        ("XER_IROM", True),
        ("XER_", False),
        ("\u0130ROM", False),  # lower-cases to "i" and a combining dot: no "irom"
        ("", False),
    ],
)
def test_looks_like_keil_region(name, expected):
    assert reader._looks_like_keil_region(name) is expected
    assert ref_looks_like_keil_region(name) is expected


class Region(NamedTuple):
    name: str
    start: int
    size: int
    attributes: tuple = ()
    line: int = 1


class Section(NamedTuple):
    name: str
    addr: int
    size: int
    line: int
    region: str | None = None


EDGE_CASES = [
    pytest.param(
        "ER_IROM1 0x8000 0x800\nRW_IRAM1 0x2000 0x500\nlr_flash 0x0 0x100\n",
        {
            "regions": [
                Region("ER_IROM1", 0x8000, 0x800),
                Region("RW_IRAM1", 0x2000, 0x500, line=2),
                Region("lr_flash", 0, 0x100, line=3),
            ]
        },
        id="keil_prefixes_are_regions",
    ),
    pytest.param(
        "FLASH 0x8000 0x800\nFLASH 0x8000 0x800 RX\n",
        {"regions": [Region("FLASH", 0x8000, 0x800, ("r", "x"), line=2)]},
        id="plain_name_needs_attributes",
    ),
    pytest.param(
        "MY_IROM 0x0 0x100\nbank_iram2 0x0 0x100\nER_IROM1 0x8000 0x0\n",
        {"regions": [Region("MY_IROM", 0, 0x100), Region("bank_iram2", 0, 0x100, line=2)]},
        id="irom_iram_anywhere_and_zero_size",
    ),
    pytest.param(
        "RAM 0x2000 0x500 !RW\n.text 0x0 0x4\nER_IROM1 0x8000\n",
        {"regions": [], "symbols": [("ER_IROM1", 0x8000, ".text", 3)]},
        id="bang_is_no_attribute_and_one_number_is_a_symbol",
    ),
    pytest.param(
        "ER_IROM1 0x8000 0x800\n    .text 0x8000 0x200 load address 0x400\n",
        {"sections": [Section(".text", 0x8000, 0x200, 2, "ER_IROM1")], "codes": []},
        id="indented_section_lma_is_its_address",
    ),
    pytest.param(
        "main 0x81\n.text 0x0 0x4\nmain 0x81\n0x81 main\nf@plt 0x90\n",
        {
            "symbols": [("main", 0x81, ".text", 3), ("f@plt", 0x90, ".text", 5)],
            "codes": [MISSING_REGIONS, AMBIGUOUS],
        },
        id="symbols_after_a_section_name_first",
    ),
    pytest.param(
        ".text 0x100 0x10\nER_IROM1 0x0 0x1000\n.data 0x200 0x10\n",
        {
            "sections": [
                Section(".text", 0x100, 0x10, 1),
                Section(".data", 0x200, 0x10, 3, "ER_IROM1"),
            ],
            "codes": [AMBIGUOUS],
        },
        id="only_earlier_regions_place_sections",
    ),
    pytest.param(
        "ER_IROM1 0 0123\n.t 0010 4\n",
        {
            "regions": [Region("ER_IROM1", 0, 123)],
            "sections": [Section(".t", 10, 4, 2, "ER_IROM1")],
        },
        id="leading_zeros_read_as_decimal",
    ),
    pytest.param(
        "",
        {
            "codes": [MISSING_REGIONS, MISSING_SECTIONS],
            "raw_tree": {
                "line_count": 0,
                "detected_regions": 0,
                "detected_sections": 0,
                "detected_symbols": 0,
            },
        },
        id="empty_file",
    ),
]


@pytest.mark.parametrize(("content", "expected"), EDGE_CASES)
def test_edge_cases(scratch, content, expected):
    result = assert_matches_reference(scratch(content))
    if "regions" in expected:
        assert [
            (r.name, r.start_address, r.size, r.attributes, r.line) for r in result.memory_regions
        ] == [tuple(r) for r in expected["regions"]]
    if "sections" in expected:
        got = [(s.name, s.vma, s.size, s.line, s.execution_region) for s in result.sections]
        assert got == [tuple(s) for s in expected["sections"]]
        assert all(s.lma == s.vma and s.load_region == s.execution_region for s in result.sections)
    if "symbols" in expected:
        got = [(s.name, s.address, s.section_name, s.line) for s in result.symbols]
        assert got == expected["symbols"]
    if "codes" in expected:
        assert [d.code for d in result.diagnostics] == expected["codes"]
    if "raw_tree" in expected:
        assert result.raw_tree == expected["raw_tree"]


def test_ambiguity_message_counts_sections(scratch):
    result = native_parse(scratch(".a 0x0 0x4\n.b 0x10 0x4\n"))
    assert result.diagnostics[-1].message == (
        "2 section(s) could not be mapped to a memory region from Keil MAP declarations."
    )
    assert all(d.line is None for d in result.diagnostics)


def test_missing_file_error_reaches_caller(tmp_path):
    with pytest.raises(FileNotFoundError):
        native_parse(tmp_path / "absent.map")


# ---- real maps ----


# What the armlink listings yield: their tables ("Execution Region ER_IROM1
# (Exec base: ...)", "main  0x08000189  Thumb Code  40  main.o(i.main)") fit no
# row, so neither gives a record, only the two warnings.
@pytest.mark.skipif(not CORPUS_MAPS, reason="shared Keil map corpus not available")
@pytest.mark.parametrize("path", CORPUS_MAPS, ids=[p.name for p in CORPUS_MAPS])
def test_corpus_map(path):
    result = assert_matches_reference(path)
    assert (result.memory_regions, result.sections, result.symbols) == ([], [], [])
    assert [d.code for d in result.diagnostics] == [MISSING_REGIONS, MISSING_SECTIONS]


# ---- random and truncated bytes ----


@pytest.mark.parametrize("seed", range(6))
def test_random_bytes_match_reference(scratch, seed):
    rng = random.Random(seed)
    alphabet = b"ER_IROM1 0x1f.text\t\n\r\xc2\x85\xe2\x80\xa8\xff{}!@RW"
    for _ in range(20):
        size = rng.randrange(0, 400)
        if rng.random() < 0.5:
            blob = bytes(rng.randrange(256) for _ in range(size))
        else:
            blob = bytes(rng.choice(alphabet) for _ in range(size))
        assert_matches_reference(scratch(blob, name="random_keil.map"))


def synthetic_map():
    return (
        b"ER_IROM1 0x08000000 0x00080000\nRW_IRAM1 0x20000000 0x5000\n"
        b"    .text 0x08000000 0x1a4\nmain 0x08000081\nReset_Handler 0x08000101\n"
        b"    .data 0x20000000 0x10\ncounter 0x20000000\n"
    )


def truncation_sources():
    sources = [pytest.param(synthetic_map(), id="synthetic")]
    sources += [pytest.param(p.read_bytes()[:40000], id=p.name) for p in CORPUS_MAPS]
    return sources


@pytest.mark.parametrize("data", truncation_sources())
def test_truncated_and_mutated_maps_match_reference(scratch, data):
    rng = random.Random(len(data))
    for _ in range(8):
        cut = rng.randrange(0, len(data) + 1)
        assert_matches_reference(scratch(data[:cut], name="truncated_keil.map"))
        mutated = bytearray(data)
        for _ in range(5):
            mutated[rng.randrange(len(mutated))] = rng.randrange(256)
        assert_matches_reference(scratch(bytes(mutated), name="mutated_keil.map"))


BIG = "0x1" + "0" * 32  # 2**128, the first number not read


def test_rows_with_numbers_past_the_bound_are_not_read(scratch):
    content = (
        f"ER_IROM1 0x0 {BIG}\n"
        "ER_IROM2 0x0 0x100\n"
        f"    .text 0x10 {BIG} Code\n"
        "    .data 0x20 0x8 Data\n"
        f"    sym_big {BIG}\n"
        "    sym_ok 0x24\n"
        f"    .bss 0x{'f' * 32} 0x4 Zero\n"
    )
    result = assert_matches_reference(scratch(content))
    assert [r.name for r in result.memory_regions] == ["ER_IROM2"]
    assert [s.name for s in result.sections] == [".data", ".bss"]  # 2**128 - 1 is read
    assert [s.name for s in result.symbols] == ["sym_ok"]
    # After the reader's own warnings, in file order.
    codes = [(d.code, d.line) for d in result.diagnostics]
    assert codes[-3:] == [(OUT_OF_RANGE, 1), (OUT_OF_RANGE, 3), (OUT_OF_RANGE, 5)]
    assert result.diagnostics[-1].message == (
        "Line 5 holds a number of 2**128 or more; the line was not read."
    )
