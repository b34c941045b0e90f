"""GNU ld map reader: the native reader against a plain-Python reading of the same rules.

Most tests compare the native result with `reference_parse` (gnu_map_reference.py)
field for field, on generated files, single lines near each pattern's edges, real
maps, random bytes and truncated maps.
"""

import os
import random
import re
import signal
import threading
from pathlib import Path
from typing import NamedTuple

import pytest
from gnu_map_reference import (
    AMBIGUOUS,
    HEX_OR_INT,
    MISSING_REGIONS,
    MISSING_SECTIONS,
    OUT_OF_RANGE,
    assert_matches_reference,
    native_parse,
    ref_guess,
    ref_int,
    reference_parse,
)
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from map_listing import listed_region_usage
from reader_reference import corpus_dir, corpus_files

from quelmark.analysis.region_usage_calc import compute_region_usage
from quelmark.parsers.map import gnu_map_reader as reader
from quelmark.parsers.models import (
    ArtifactType,
    DiagnosticSeverity,
    MemoryRegionRecord,
    ParsedArtifactSet,
    SectionRecord,
    SymbolRecord,
    ToolchainKind,
)
from quelmark.toolchains.gnu_adapter import GNUToolchainAdapter

GNUMapParser = reader.GNUMapParser
_parse_int = reader._parse_int
_guess_region_for_address = reader._guess_region_for_address

REPO_ROOT = Path(__file__).resolve().parents[3]
EXAMPLE_MAP = REPO_ROOT / "examples" / "firmware.map"
# Real maps live in shared/, beside the work tree (here and in CI); never copied in.
CORPUS_DIR = corpus_dir("gnu_map")
CORPUS_MAPS = corpus_files("gnu_map", "*.map")
SBOOT_MAP = CORPUS_DIR / "happeninteractive__sboot_stm32__firmware.map"

FILE_SETTINGS = settings(
    max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
LINE_SETTINGS = settings(max_examples=200, deadline=None)


# ---- fragments for generated maps ----

SPACES = [" ", "  ", "\t", "\xa0", "\x1f", "\u2003", "\u3000", " \t "]
NOT_SPACES = ["\u200b", "\ufeff", "\u180e"]  # look blank, are not \s
BREAKS = ["\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
NAMES = [
    "FLASH",
    "RAM",
    "ram_2",
    "_sram",
    "a.b$c-d",
    "\u00c4rea",
    "\u03a9mega",
    "\u00e9",
    "e\u0301x",
    "x\u0663",
    "\uff32\uff21\uff2d",
    "sym@plt",
    "f@@GLIBC_2.2",
    "*default*",
    "9lives",
    "-x",
    "\u0663abc",
    "Name",
    "LOAD",
    "_",
    "a\u00a0b",
]
SECTION_NAMES = [
    ".text",
    ".data",
    ".bss",
    ".text.main",
    ".ARM.exidx",
    "._stack",
    ".\u00e9",
    ".9",
    "..x",
    ".",
    ".a@b",
    "text",
    ".x\u0301",
    ".t$-.",
    ".\u0663",
]
NUMBERS = [
    "0",
    "0x0",
    "0x00",
    "16",
    "0x10",
    "0x100",
    "0x1000",
    "0x08000000",
    "0X10",
    "0x",
    "0xg",
    "0x1g",
    "0123",
    "\u0663",
    "\u0661\u0660\u0660",
    "\uff11\uff16",
    "\U0001d7d9\U0001d7de",
    "\U0001d7d8",
    "1\u0663",
    "1e3",
    "-1",
    "0x" + "f" * 20,
    "9" * 25,
    "0x1aB",
    "\u00b2",
    "\u216b",
    "0xFFFFFFFF",
    "4096",
]
ATTRS = ["", "xr", "rwx", "RWX", "rrwx", "!rx", "r!w", "xrw", "r1", "x-w", "\u00e9", "wx!", "x r"]
RESTS = [
    "",
    " build/obj/main.o",
    " load address 0x100",
    " load address  0x08000010",
    " load address",
    "load address 0x10",
    " load address\u00a0\u0663",
    " load address 0xg",
    " load  address 0x10",
    " LOAD ADDRESS 0x10",
    " load address 0x10 load address 0x20",
    " load address foo load address 0x40",
    "\u0301",
    " (size before relaxing)",
    "load address0x10",
    " load address 0X10",
    " xload address 16",
]
BAD_BYTES = [
    b"\x80",
    b"\xff",
    b"\xe2\x82",
    b"\xc0\x80",
    b"\xed\xa0\x80",
    b"\xef\xbb\xbf",
    b"\xf4\x90\x80\x80",
    b"\xf0\x9f",
    b"\x00",
    b"\xc2",
    b"\xe0\x80",
    b"\xf0\x80\x80",
    b"\xe2\x80",
    b"\xc2\x85",
    b"\xe2\x80\xa9",
    b"\xf4\x8f\xbf\xbf",
    b"\xe1\x80A",
    # Overlong forms of a space, "1", "a", NEL and "0": invalid, never what they spell.
    b"\xc0\xa0",
    b"\xc1\xb1",
    b"\xe0\x80\xa0",
    b"\xe0\x81\xa1",
    b"\xe0\x82\x85",
    b"\xf0\x80\x80\xb0",
    # Neighbours of the multi-byte breaks that are no breaks: U+0086, U+202A.
    b"\xc2\x86",
    b"\xe2\x80\xaa",
]
# Bytes a UTF-8 scanner must tell apart: leads and continuations of the
# multi-byte breaks (U+0085, U+2028, U+2029), CR/LF, and pieces of rows.
BYTE_SOUP = [
    b"\xc2",
    b"\x85",
    b"\xe2",
    b"\x80",
    b"\xa8",
    b"\xa9",
    b"\xa0",
    b"\xed",
    b"\xf0",
    b"\xf4",
    b"\x90",
    b"\xbf",
    b"\xff",
    b"\r",
    b"\n",
    b"\x0b",
    b"\x1c",
    b"\x1f",
    b" ",
    b"  ",
    b"\t",
    b"0x1",
    b"0",
    b"16",
    b"\xd9\xa3",
    b"\xef\xbc\x91",
    b"RAM",
    b"_x",
    b"@",
    b"$",
    b".t",
    b".data",
    b"load address ",
    b"rw",
    b"!",
    b"\xe3\x80\x80",
    b"\xc2\xa0",
    b"\x86",
    b"\xaa",
    b"\xc0",
    b"\xc1",
    b"\xe0",
    b"\xa1",
]
TEXT_NOISE = "ax_.@$-*=() 0x19\t\xa0\u0663\uff19\u0301\u00e9!\u200b\x1f"

# Before generated lines: one region and one section, so sections can map
# and symbols have a section to belong to.
PRELUDE = "MEM 0x0 0x10000 rwx\n.text 0x100 0x10\n"

spaces = st.sampled_from(SPACES)
# Invalid UTF-8 spelling a space or a digit: a row with one of these in place
# is no row. Rows below mix text pieces with such raw bytes.
FAKE_SPACES = [b"\xc0\xa0", b"\xe0\x80\xa0", b"\xe0\x82\x85", b"\xc2\x86"]
FAKE_DIGITS = [b"\xc1\xb1", b"\xe0\x80\xb1", b"\xf0\x80\x80\xb0", b"0x\xc1\xb1"]
gap = st.sampled_from([*SPACES, "", *NOT_SPACES, *FAKE_SPACES])  # usually blank, sometimes not
opt_space = st.sampled_from(["", *SPACES])
names = st.sampled_from(NAMES)
section_names = st.sampled_from(SECTION_NAMES)
numbers = st.sampled_from(NUMBERS)
row_numbers = st.sampled_from([*NUMBERS, *FAKE_DIGITS])
attrs = st.sampled_from(ATTRS)
rests = st.sampled_from(RESTS)

region_rows = st.tuples(
    opt_space, names, gap, row_numbers, gap, row_numbers, opt_space, attrs, opt_space
)
section_rows = st.tuples(
    st.sampled_from(["", "", " "]), section_names, gap, row_numbers, gap, row_numbers, rests
)
symbol_rows = st.tuples(opt_space, row_numbers, gap, names, opt_space)
# A name alone on its line, and numbers that may continue it on the next.
lone_names = st.tuples(st.sampled_from(["", "", " "]), st.one_of(section_names, names), opt_space)
continuations = st.tuples(gap, row_numbers, gap, row_numbers, rests)
fixed_rows = st.sampled_from(
    [
        ("                0x800                        _estack = 0x900",),
        ("                0x08000000                        . = ALIGN (0x4)",),
        ("Memory Configuration",),
        ("Memory Configuration \t",),
        ("Linker script and memory map",),
        (" Linker script and memory map",),
        ("Name             Origin             Length             Attributes",),
        (" .text.main     0x08000190       0x2c build/obj/main.o",),
        (" *fill*         0x0800045e        0x2 ",),
        ("",),
    ]
)
noise_rows = st.tuples(st.text(alphabet=TEXT_NOISE, max_size=20))
any_row = st.one_of(
    region_rows, section_rows, symbol_rows, lone_names, continuations, fixed_rows, noise_rows
)


@st.composite
def map_lines(draw):
    raw = b"".join(p if isinstance(p, bytes) else p.encode("utf-8") for p in draw(any_row))
    if draw(st.integers(0, 5)) == 0:  # a broken byte somewhere in the line
        cut = draw(st.integers(0, len(raw)))
        raw = raw[:cut] + draw(st.sampled_from(BAD_BYTES)) + raw[cut:]
    return raw + draw(st.sampled_from(BREAKS)).encode("utf-8")


@st.composite
def map_files(draw):
    head = draw(st.sampled_from([b"", b"", b"\xef\xbb\xbf", b"\xef\xbb"]))
    body = b"".join(draw(st.lists(map_lines(), max_size=14)))
    if draw(st.booleans()):  # no break after the last line
        body = body.rstrip(b"\n\r")
    return head + body


@FILE_SETTINGS
@given(data=map_files())
def test_generated_maps_match_reference(scratch, data):
    assert_matches_reference(scratch(data, name="generated.map"))


@FILE_SETTINGS
@given(pieces=st.lists(st.sampled_from(BYTE_SOUP), max_size=40))
def test_byte_soup_matches_reference(scratch, pieces):
    assert_matches_reference(scratch(PRELUDE.encode() + b"".join(pieces), name="soup.map"))


# ---- single lines near each pattern's edges ----


WS_CHARS = " \t\xa0\x1f\u2003\u3000\u200b\ufeff"
NAME_CHARS = "Aa_Zz9.$-@\u00e9\u0301\u0663*\uff21\u00aa\u00b2"
NUMBER_CHARS = "0x1aFgX\u0663\uff19\U0001d7d8\u00b2"
ATTR_CHARS = "rwxRWX!1-\u00e9 \xa0"
REST_CHARS = " load\u00a0adres0x1\u0663g"

ws = st.one_of(spaces, st.text(alphabet=WS_CHARS, max_size=3))
edge_names = st.one_of(names, st.text(alphabet=NAME_CHARS, max_size=6))
edge_numbers = st.one_of(numbers, st.text(alphabet=NUMBER_CHARS, max_size=6))
edge_attrs = st.one_of(attrs, st.text(alphabet=ATTR_CHARS, max_size=5))
edge_rests = st.one_of(rests, st.text(alphabet=REST_CHARS, max_size=24))

LINE_KINDS = {
    "region": st.tuples(ws, edge_names, ws, edge_numbers, ws, edge_numbers, ws, edge_attrs, ws),
    "section": st.tuples(
        st.sampled_from(["", " ", "\u200b"]),
        st.sampled_from([".", "", ".."]),
        edge_names,
        ws,
        edge_numbers,
        ws,
        edge_numbers,
        edge_rests,
    ),
    "symbol": st.tuples(ws, edge_numbers, ws, edge_names, ws),
}


@pytest.mark.parametrize("kind", list(LINE_KINDS), ids=list(LINE_KINDS))
def test_single_line_matches_reference(scratch, kind):
    @LINE_SETTINGS
    @given(parts=LINE_KINDS[kind])
    def check(parts):
        assert_matches_reference(scratch(PRELUDE + "".join(parts) + "\n", name=f"{kind}.map"))

    check()


@LINE_SETTINGS
@given(token=st.one_of(edge_numbers, st.text(max_size=4)))
def test_parse_int_agrees_with_reference(token):
    try:
        want = ref_int(token)
    except ValueError:
        with pytest.raises(ValueError):
            _parse_int(token)
    else:
        assert _parse_int(token) == want


# ---- the module surface ----


def test_exposed_patterns_are_the_documented_ones():
    assert reader._HEX_OR_INT == HEX_OR_INT
    num = HEX_OR_INT
    expected = {
        "_REGION_LINE": rf"^\s*(?P<name>[A-Za-z_][\w.$-]*)\s+(?P<origin>{num})\s+"
        rf"(?P<length>{num})\s*(?P<attrs>[A-Za-z!]*)\s*$",
        "_SECTION_LINE": rf"^(?P<name>\.[A-Za-z_][\w.$-]*)\s+(?P<vma>{num})\s+"
        rf"(?P<size>{num})(?P<rest>.*)$",
        "_LOAD_ADDRESS": rf"load address\s+(?P<addr>{num})",
        "_SYMBOL_LINE": rf"^\s*(?P<addr>{num})\s+(?P<name>[A-Za-z_][\w.$@-]*)\s*$",
    }
    for attr, pattern in expected.items():
        compiled = getattr(reader, attr)
        assert isinstance(compiled, re.Pattern), attr
        assert compiled.pattern == pattern, attr
        assert compiled.flags == re.UNICODE, attr


def test_parser_class_surface(scratch):
    path = scratch("MEM 0 16\n")
    assert GNUMapParser.artifact_type is ArtifactType.MAP
    assert GNUMapParser().artifact_type is ArtifactType.MAP
    with pytest.raises(TypeError):
        GNUMapParser().parse(path)
    with pytest.raises(TypeError):
        GNUMapParser().parse(path, ToolchainKind.GNU)  # toolchain is keyword-only
    by_keyword = GNUMapParser().parse(path=path, toolchain=ToolchainKind.GNU)
    assert by_keyword == reference_parse(path, ToolchainKind.GNU)
    assert by_keyword.path is path


@pytest.mark.parametrize(
    ("given_kind", "expected"),
    [
        (ToolchainKind.UNKNOWN, ToolchainKind.GNU),
        (ToolchainKind.GNU, ToolchainKind.GNU),
        (ToolchainKind.KEIL, ToolchainKind.KEIL),
        (ToolchainKind.IAR, ToolchainKind.IAR),
        (ToolchainKind.CLANG_LLD, ToolchainKind.CLANG_LLD),
    ],
    ids=["unknown_becomes_gnu", "gnu", "keil_passed_through", "iar", "clang_lld"],
)
def test_toolchain_in_result(scratch, given_kind, expected):
    result = native_parse(scratch("MEM 0 16\n"), given_kind)
    assert result.toolchain is expected
    assert result.artifact_type is ArtifactType.MAP


def test_warnings_carry_path_object_severity_and_order(scratch):
    path = scratch(".text 0x100 0x10\n.data 0x200 0x10\n")
    result = native_parse(path)
    assert [d.code for d in result.diagnostics] == [MISSING_REGIONS, AMBIGUOUS]
    assert result.diagnostics[1].message == (
        "2 section(s) could not be mapped to a region from MAP memory declarations."
    )
    for diagnostic in result.diagnostics:
        assert diagnostic.source_path is path
        assert diagnostic.severity is DiagnosticSeverity.WARNING
        assert diagnostic.line is None
    assert result.path is path
    assert result == reference_parse(path)


@pytest.mark.parametrize(
    ("make_path", "error"),
    [
        (lambda root: root / "no_such.map", FileNotFoundError),
        (lambda root: root, IsADirectoryError),
        (lambda root: root / "no_dir" / "firmware.map", FileNotFoundError),
    ],
    ids=["missing_file", "directory", "missing_parent_directory"],
)
def test_host_file_errors_reach_caller_unchanged(tmp_path, make_path, error):
    with pytest.raises(OSError) as caught:
        native_parse(make_path(tmp_path))
    assert type(caught.value) is error


# ---- number tokens ----


@pytest.mark.parametrize(
    ("token", "value"),
    [
        ("0", 0),
        ("0x0", 0),
        ("0x1F", 31),
        ("0xdeadBEEF", 0xDEADBEEF),
        ("0x" + "f" * 32, 2**128 - 1),
        ("0x1" + "0" * 40, 16**40),
        ("0123", 123),
        ("0" * 30 + "7", 7),
        ("18446744073709551615", 2**64 - 1),
        ("18446744073709551616", 2**64),
        ("9" * 40, 10**40 - 1),
        ("\u0663", 3),
        ("\u0661\u0660\u0660", 100),
        ("\uff11\uff16", 16),
        ("\U0001d7d9\U0001d7d8", 10),
        ("1\u0663\uff15", 135),
        ("\u0e52", 2),
    ],
    ids=[
        "zero",
        "hex_zero",
        "hex_upper_digits",
        "hex_mixed_case",
        "hex_128_bit",
        "hex_beyond_64_bits",
        "leading_zero_decimal",
        "many_leading_zeros",
        "u64_max",
        "u64_max_plus_one",
        "forty_nines",
        "arabic_indic",
        "arabic_indic_100",
        "fullwidth",
        "mathematical_digits",
        "mixed_scripts",
        "thai",
    ],
)
def test_parse_int_values(token, value):
    assert _parse_int(token) == value


def test_parse_int_reads_5000_digit_decimal_exactly():
    digits = "".join(str(i % 10) for i in range(1, 5001))
    assert _parse_int(digits) == ref_int(digits)
    assert _parse_int(digits) % 10**6 == 567890


@pytest.mark.parametrize(
    "token",
    [
        "",
        "0x",
        "0X10",
        "0x1g",
        "-1",
        "+1",
        " 1",
        "1 ",
        "1_000",
        "1.0",
        "0b1",
        "\u00b2",
        "\u216b",
        "\u0663x",
        "0x\u0663",
        "1\n",
    ],
    ids=[
        "empty",
        "bare_prefix",
        "upper_x_prefix",
        "hex_then_letter",
        "negative",
        "plus_sign",
        "leading_space",
        "trailing_space",
        "underscore",
        "decimal_point",
        "binary_prefix",
        "superscript_two",
        "roman_numeral",
        "digit_then_letter",
        "hex_with_unicode_digit",
        "trailing_newline",
    ],
)
def test_parse_int_rejects_non_tokens(token):
    with pytest.raises(ValueError):
        _parse_int(token)


# ---- region lookup ----


# Tables hold these plain descriptions and build the native records inside the
# test, so no record outlives the run in pytest's parameter sets.


class Region(NamedTuple):
    name: str
    start: int
    size: int
    attributes: tuple = ()
    line: int = 1

    def record(self):
        return MemoryRegionRecord(
            name=self.name,
            start_address=self.start,
            size=self.size,
            attributes=self.attributes,
            source="map",
            line=self.line,
        )


class Section(NamedTuple):
    name: str
    vma: int
    size: int
    line: int
    lma: int | None = None
    run: str | None = None
    load: str | None = None

    def record(self):
        return SectionRecord(
            name=self.name,
            vma=self.vma,
            lma=self.vma if self.lma is None else self.lma,
            size=self.size,
            execution_region=self.run,
            load_region=self.load,
            line=self.line,
        )


class Symbol(NamedTuple):
    name: str
    address: int
    section_name: str
    line: int

    def record(self):
        return SymbolRecord(
            name=self.name, address=self.address, section_name=self.section_name, line=self.line
        )


def records(descriptions):
    return [description.record() for description in descriptions]


class StandIn:
    """Has only what region lookup needs; records every address it was asked about."""

    def __init__(self, name, answer):
        self.name = name
        self.answer = answer
        self.asked = []

    def contains(self, address):
        self.asked.append(address)
        return self.answer


OVERLAPPING = [Region("A", 0x0, 0x100), Region("B", 0x80, 0x100), Region("HUGE", 2**70, 16)]


@pytest.mark.parametrize(
    ("address", "expected"),
    [
        (0x0, "A"),
        (0x90, "A"),
        (0xFF, "A"),
        (0x100, "B"),
        (0x17F, "B"),
        (0x180, None),
        (-1, None),
        (2**70 + 15, "HUGE"),
        (2**70 + 16, None),
        (2**64, None),
    ],
    ids=[
        "start_is_inside",
        "overlap_first_wins",
        "last_byte",
        "end_is_outside_first",
        "last_byte_of_second",
        "past_all",
        "negative",
        "beyond_64_bits_inside",
        "beyond_64_bits_end",
        "u64_boundary",
    ],
)
def test_guess_region_with_records(address, expected):
    regions = records(OVERLAPPING)
    assert _guess_region_for_address(address, regions) == expected
    assert ref_guess(address, regions) == expected


def test_guess_region_asks_stand_ins_in_order_and_stops_at_first_yes():
    no, yes, later = StandIn("NO", False), StandIn("YES", 1), StandIn("LATER", True)
    assert _guess_region_for_address(0x42, [no, yes, later]) == "YES"
    assert (no.asked, yes.asked, later.asked) == ([0x42], [0x42], [])
    assert _guess_region_for_address(5, [StandIn("X", ""), StandIn("Y", 0)]) is None
    assert _guess_region_for_address(5, []) is None
    mixed = [Region("REAL", 0, 4).record(), StandIn("FAKE", True)]
    assert _guess_region_for_address(2, mixed) == "REAL"
    assert _guess_region_for_address(9, mixed) == "FAKE"


# ---- behaviour table ----


BIG_DECIMAL = "".join(str((i * 7) % 10) for i in range(5000))

EDGE_CASES = [
    pytest.param(
        "",
        {
            "regions": [],
            "sections": [],
            "symbols": [],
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
    pytest.param(
        "EMPTY 0x1000 0x0 rw\n",
        {"regions": [], "codes": [MISSING_REGIONS, MISSING_SECTIONS]},
        id="zero_length_region_is_no_region",
    ),
    pytest.param(
        "A 0 0x000\nB 0 \u0660\nC 0 00\nD 0 0x1\n",
        {"regions": [Region("D", 0, 1, line=4)]},
        id="zero_length_spellings",
    ),
    pytest.param(
        "EMPTY 0x0 0x0\n.text 0x0 0x4\n",
        {"sections": [Section(".text", 0, 4, 2)], "codes": [MISSING_REGIONS, AMBIGUOUS]},
        id="zero_length_region_does_not_map_sections",
    ),
    pytest.param("*default* 0x00000000 0xffffffff\n", {"regions": []}, id="star_name_is_no_region"),
    pytest.param(
        "RAM 0x0 0x10\nRAM 0x10 0x10\n",
        {"regions": [Region("RAM", 0, 16, line=1), Region("RAM", 16, 16, line=2)]},
        id="duplicate_region_names_both_kept",
    ),
    pytest.param(
        "FLASH 0x0 0x1000 rx\nRAM 0x2000 0x1000 rwx\n.data 0x2000 0x10 load address 0x400\n",
        {
            "sections": [Section(".data", 0x2000, 0x10, 3, lma=0x400, run="RAM", load="FLASH")],
            "codes": [],
        },
        id="load_address_sets_lma_and_load_region",
    ),
    pytest.param(
        "M 0 0x1000\n.data 0x10 0x4 load address foo, load address 0x20 load address 0x30\n",
        {"sections": [Section(".data", 0x10, 4, 2, lma=0x20, run="M", load="M")]},
        id="first_numeric_load_address_wins",
    ),
    pytest.param(
        "M 0 0x1000\n.data 0x10 0x4 load address 0x9999\n",
        {"sections": [Section(".data", 0x10, 4, 2, lma=0x9999, run="M", load=None)], "codes": []},
        id="load_address_outside_regions_is_not_a_warning",
    ),
    pytest.param(
        "M 0 0x1000\n.a 0x10 0x4 load address0x20\n.b 0x10 0x4 load address\u3000\u0662\n",
        {
            "sections": [
                Section(".a", 0x10, 4, 2, run="M", load="M"),
                Section(".b", 0x10, 4, 3, lma=2, run="M", load="M"),
            ]
        },
        id="load_address_needs_space_before_number",
    ),
    pytest.param(
        "a.b$c-d9 0 0x100\n.t$-.9 0x10 4\n0x14 s$1.-x\n",
        {
            "regions": [Region("a.b$c-d9", 0, 0x100)],
            "sections": [Section(".t$-.9", 0x10, 4, 2, run="a.b$c-d9", load="a.b$c-d9")],
            "symbols": [Symbol("s$1.-x", 0x14, ".t$-.9", 3)],
        },
        id="dot_dollar_dash_digits_in_names",
    ),
    pytest.param(
        "M 0 0x1000\n.a@b 0x10 0x4\n",
        {"sections": []},
        id="no_at_sign_in_section_names",
    ),
    pytest.param(
        "M 0 0x1000\n .text 0x10 0x4\n", {"sections": []}, id="indented_section_is_no_section"
    ),
    pytest.param(
        "A 0x0 0x100\nB 0x80 0x100\n.text 0x90 0x4\n",
        {"sections": [Section(".text", 0x90, 4, 3, run="A", load="A")]},
        id="first_containing_region_wins",
    ),
    pytest.param(
        "A 0x0 0x100\n.text 0x100 0x4\n.data 0x0 0x4\n",
        {
            "sections": [
                Section(".text", 0x100, 4, 2),
                Section(".data", 0, 4, 3, run="A", load="A"),
            ],
            "codes": [AMBIGUOUS],
        },
        id="region_end_is_exclusive",
    ),
    pytest.param(
        ".text 0x100 0x10\nMEM 0x0 0x1000\n.data 0x200 0x10\n",
        {
            "sections": [
                Section(".text", 0x100, 0x10, 1),
                Section(".data", 0x200, 0x10, 3, run="MEM", load="MEM"),
            ],
            "codes": [AMBIGUOUS],
        },
        id="only_regions_declared_so_far_count",
    ),
    pytest.param(
        "0x10 early\n.text 0x10 0x4\n", {"symbols": []}, id="symbol_before_any_section_dropped"
    ),
    pytest.param(
        ".text 0x0 0x10\n  0x4 main\n.data 0x20 0x4\n  0x20 counter\n",
        {"symbols": [Symbol("main", 4, ".text", 2), Symbol("counter", 0x20, ".data", 4)]},
        id="symbol_belongs_to_last_section",
    ),
    pytest.param(
        ".text 0x0 0x10\n                0x800 _estack = 0x900\n"
        "                0x800                        . = ALIGN (0x4)\n"
        "                0x800 two names\n",
        {"symbols": []},
        id="assignments_are_not_symbols",
    ),
    pytest.param(
        ".text 0 4\n0x10 memcpy@plt\n0x14 f@@GLIBC_2.2\n",
        {
            "symbols": [
                Symbol("memcpy@plt", 0x10, ".text", 2),
                Symbol("f@@GLIBC_2.2", 0x14, ".text", 3),
            ]
        },
        id="at_sign_in_symbol_names",
    ),
    pytest.param("R@M 0 16\n", {"regions": []}, id="no_at_sign_in_region_names"),
    pytest.param(
        ".text 0x100 0X1a4 build/main.o\n",
        {"sections": [Section(".text", 0x100, 0, 1)]},
        id="upper_x_size_reads_as_decimal_zero",
    ),
    pytest.param(
        "MEM 0 0123\n.text 0010 0123\n",
        {
            "regions": [Region("MEM", 0, 123)],
            "sections": [Section(".text", 10, 123, 2, run="MEM", load="MEM")],
        },
        id="leading_zeros_are_decimal",
    ),
    pytest.param(
        f"MEM 0 {BIG_DECIMAL}\n.big 0x0 {BIG_DECIMAL} tail\n",
        {
            "regions": [],
            "sections": [],
            "codes": [MISSING_REGIONS, MISSING_SECTIONS, OUT_OF_RANGE, OUT_OF_RANGE],
        },
        id="5000_digit_decimal_not_read",
    ),
    pytest.param(
        "HI 0x10000000000000000 0x10\n.hi 0x10000000000000008 0x1ffffffffffffffff\n",
        {
            "regions": [Region("HI", 2**64, 16)],
            "sections": [Section(".hi", 2**64 + 8, 2**65 - 1, 2, run="HI", load="HI")],
        },
        id="hex_beyond_64_bits_exact",
    ),
    pytest.param(
        "RAM \u0663 \u0661\u0660 rw\n",
        {"regions": [Region("RAM", 3, 10, ("r", "w"))]},
        id="unicode_digits",
    ),
    pytest.param(
        "R\u00c4M\u0663\u00a00x0\u30000x10\x1fxr\u2003\n",
        {"regions": [Region("R\u00c4M\u0663", 0, 16, ("r", "x"))]},
        id="unicode_names_and_spaces",
    ),
    pytest.param("\u00c4RAM 0x0 0x10\n", {"regions": []}, id="name_must_start_ascii"),
    pytest.param("RAM\u200b0x0 0x10\n", {"regions": []}, id="zero_width_space_is_not_space"),
    pytest.param(
        "RAM 0x0\x85 0x10\n",
        {
            "regions": [],
            "raw_tree": {
                "line_count": 2,
                "detected_regions": 0,
                "detected_sections": 0,
                "detected_symbols": 0,
            },
        },
        id="nel_inside_line_breaks_it",
    ),
    pytest.param(
        "\ufeffRAM 0x0 0x10\nROM 0x0 0x10\n",
        {"regions": [Region("ROM", 0, 16, line=2)]},
        id="bom_is_kept_on_line_one",
    ),
    pytest.param(b"RAM 0x0 0x10 r\xffw\n", {"regions": []}, id="bad_byte_in_attributes"),
    pytest.param(
        b"A\xc0\xa00x0 0x10\nB\xe0\x80\xa00x0 0x10\nC 0 \xe0\x80\xb1\nD 0 0x10\n",
        {"regions": [Region("D", 0, 16, line=4)]},
        id="overlong_space_or_digit_is_no_space_or_digit",
    ),
    pytest.param(
        b".text 0 4\n0x10\xc2\x86a\n0x14 b\xc2\x85\n",
        {"symbols": [Symbol("b", 0x14, ".text", 3)]},
        id="u0086_is_no_break_and_no_space",
    ),
    pytest.param(
        b"\xffRAM 0x0 0x10\n\xe2\x82\nROM 0x0 0x10\n",
        {"regions": [Region("ROM", 0, 16, line=3)]},
        id="bad_bytes_keep_line_numbers",
    ),
    pytest.param(
        "a\rb\r\n\v\f\x1c\x1d\x1e\u2028\u2029MEM 0 1\n",
        {"regions": [Region("MEM", 0, 1, line=10)]},
        id="every_line_break_counts",
    ),
    pytest.param(
        "\n\n\n",
        {
            "raw_tree": {
                "line_count": 3,
                "detected_regions": 0,
                "detected_sections": 0,
                "detected_symbols": 0,
            }
        },
        id="blank_lines_count",
    ),
    pytest.param(
        "MEM 0 1\nx",
        {
            "raw_tree": {
                "line_count": 2,
                "detected_regions": 1,
                "detected_sections": 0,
                "detected_symbols": 0,
            }
        },
        id="last_line_without_break_counts",
    ),
]


# The map's own layout: names wrapped onto a line of their own, the "Memory
# Configuration" and memory-map blocks, sections the image does not load.
MC = "Memory Configuration\n\nName Origin Length Attributes\n"
LS = "\nLinker script and memory map\n\n"
LAYOUT_CASES = [
    pytest.param(
        "M 0 0x1000\n.iram_loader.text\n                0x10       0x2c\n",
        {
            "sections": [Section(".iram_loader.text", 0x10, 0x2C, 2, run="M", load="M")],
            "codes": [],
        },
        id="section_name_wrapped",
    ),
    pytest.param(
        "M 0 0x100\nF 0x400 0x100\n.data.long_name  \n    0x20  0x8 load address 0x400\n",
        {
            "sections": [Section(".data.long_name", 0x20, 8, 3, lma=0x400, run="M", load="F")],
            "codes": [],
        },
        id="section_name_wrapped_with_load_address",
    ),
    pytest.param(
        "M 0 0x1000\n.a_name\n\n    0x10  0x2c\n.b_name\n0x10 0x2c\n.c_name\n    0x10\n",
        {"sections": [], "codes": [MISSING_SECTIONS]},
        id="wrapped_name_without_its_numbers_next",
    ),
    pytest.param(
        "M 0 0x1000\n.text.main\n    0x10  0x2c\n    0x10  main\n",
        {
            "sections": [Section(".text.main", 0x10, 0x2C, 2, run="M", load="M")],
            "symbols": [Symbol("main", 0x10, ".text.main", 4)],
            "codes": [],
        },
        id="symbol_after_wrapped_section",
    ),
    pytest.param(
        MC + "FLASH 0x0 0x1000 xr\nRAM 0x8000 0x1000 rw\n" + LS + "rom_start 0x0 0x144\n"
        "text 0x144 0x200\ndatas 0x8000 0x10 load address 0x344\nlong_dotless_name\n"
        "    0x8010  0x4\n",
        {
            "regions": [
                Region("FLASH", 0, 0x1000, ("r", "x"), 4),
                Region("RAM", 0x8000, 0x1000, ("r", "w"), 5),
            ],
            "sections": [
                Section("rom_start", 0, 0x144, 9, run="FLASH", load="FLASH"),
                Section("text", 0x144, 0x200, 10, run="FLASH", load="FLASH"),
                Section("datas", 0x8000, 0x10, 11, lma=0x344, run="RAM", load="FLASH"),
                Section("long_dotless_name", 0x8010, 4, 12, run="RAM", load="RAM"),
            ],
            "codes": [],
        },
        id="dotless_sections_in_memory_map_block",
    ),
    pytest.param(
        "BOGUS 0x0 0x10\n.early 0x0 0x4\n" + MC + "RAM 0x0 0x100\n" + LS + "ROM 0x0 0x80\n"
        "   INDENTED 0x0 0x80\n",
        {
            "regions": [Region("RAM", 0, 0x100, line=6)],
            "sections": [
                Section(".early", 0, 4, 2),
                Section("ROM", 0, 0x80, 10, run="RAM", load="RAM"),
            ],
            "codes": [AMBIGUOUS],
        },
        id="region_rows_only_inside_memory_configuration",
    ),
    pytest.param(
        "RAM 0x0 0x100\ntext 0x0 0x80\n" + LS + "rom 0x0 0x80\n.text 0x0 0x4\n",
        {
            "regions": [
                Region("RAM", 0, 0x100),
                Region("text", 0, 0x80, line=2),
                Region("rom", 0, 0x80, line=6),
            ],
            "sections": [Section(".text", 0, 4, 7, run="RAM", load="RAM")],
            "codes": [],
        },
        id="map_without_memory_configuration_read_line_by_line",
    ),
    pytest.param(
        MC + "FLASH 0x0 0x1000 xr\n" + LS + ".text 0x0 0x10\n.debug_info 0x0 0x900\n"
        ".comment 0x0 0x20\n.ARM.attributes 0x0 0x2e\n",
        {
            "sections": [
                Section(".text", 0, 0x10, 8, run="FLASH", load="FLASH"),
                Section(".debug_info", 0, 0x900, 9, run="FLASH", load="FLASH"),
                Section(".comment", 0, 0x20, 10, run="FLASH", load="FLASH"),
                Section(".ARM.attributes", 0, 0x2E, 11, run="FLASH", load="FLASH"),
            ],
            "codes": [],
        },
        id="debug_sections_with_flash_at_zero",
    ),
    pytest.param(
        MC + "FLASH 0x8000000 0x1000 xr\n" + LS + ".text 0x8000000 0x10\n"
        ".debug_info 0x0 0x900\n.stab 0x0 0x4\n.xt.prop 0x0 0x8\n.comment 0x0 0x20\n"
        ".riscv.attributes 0x0 0x4\n.DEBUG_x 0x0 0x4\n.comment.x 0x0 0x4\n",
        {"codes": [AMBIGUOUS], "ambiguous": "2 section(s)"},
        id="unloaded_sections_need_no_region",
    ),
]


@pytest.mark.parametrize(("content", "expected"), EDGE_CASES + LAYOUT_CASES)
def test_edge_cases(scratch, content, expected):
    result = assert_matches_reference(scratch(content))
    if "regions" in expected:
        assert result.memory_regions == records(expected["regions"])
    if "sections" in expected:
        assert result.sections == records(expected["sections"])
    if "symbols" in expected:
        assert result.symbols == records(expected["symbols"])
    if "codes" in expected:
        assert [d.code for d in result.diagnostics] == expected["codes"]
    if "raw_tree" in expected:
        assert list(result.raw_tree.items()) == list(expected["raw_tree"].items())
    if "ambiguous" in expected:
        assert result.diagnostics[-1].message.startswith(expected["ambiguous"] + " ")


@pytest.mark.parametrize(
    ("attrs", "expected"),
    [
        ("xrw", ("r", "w", "x")),
        ("RWX", ("r", "w", "x")),
        ("rrwx", ("r", "w", "x")),
        ("!rx", ("!", "r", "x")),
        ("xR!", ("!", "r", "x")),
        ("", ()),
        ("abcXYZ", ("a", "b", "c", "x", "y", "z")),
    ],
    ids=["lower", "upper", "repeated", "bang", "bang_mixed_case", "none", "any_letters"],
)
def test_region_attributes_sorted_distinct_lower(scratch, attrs, expected):
    result = assert_matches_reference(scratch(f"RAM 0x20000000 0x20000 {attrs}\n"))
    assert result.memory_regions[0].attributes == expected


@pytest.mark.parametrize("line_break", ["\r\n", "\r", "\u2028"], ids=["crlf", "cr", "u2028"])
def test_other_line_breaks_read_like_lf(scratch, line_break):
    text = EXAMPLE_MAP.read_text(encoding="utf-8")
    lf = native_parse(scratch(text))
    other_path = scratch(text.replace("\n", line_break))
    other = assert_matches_reference(other_path)
    assert other.memory_regions == lf.memory_regions
    assert other.sections == lf.sections
    assert other.symbols == lf.symbols
    assert other.raw_tree == lf.raw_tree


# ---- real maps ----


def test_example_firmware_map():
    result = assert_matches_reference(EXAMPLE_MAP)
    assert result.memory_regions == records(
        [
            Region("FLASH", 0x08000000, 0x80000, ("r", "x"), line=24),
            Region("RAM", 0x20000000, 0x20000, ("r", "w", "x"), line=25),
        ]
    )
    by_name = {section.name: section for section in result.sections}
    isr = Section(
        ".isr_vector", 0x08000000, 0xDC, line=by_name[".isr_vector"].line, run="FLASH", load="FLASH"
    )
    assert by_name[".isr_vector"] == isr.record()
    data = by_name[".data"]
    assert (data.vma, data.lma, data.size) == (0x20000000, 0x080006D4, 0x10)
    assert (data.execution_region, data.load_region) == ("RAM", "FLASH")
    assert by_name[".bss"].lma == 0x080006E4
    # Sections linked at 0 (.ARM.attributes, .comment) lie in no region, and
    # need none: the image does not load them.
    assert by_name[".comment"].execution_region is None
    assert result.diagnostics == []
    symbols = {symbol.name: symbol for symbol in result.symbols}
    assert symbols["Reset_Handler"].address == 0x080000E0
    assert symbols["Reset_Handler"].section_name == ".text"
    assert symbols["vector_table"].section_name == ".isr_vector"
    assert symbols["boot_count"].section_name == ".data"
    assert symbols["ticks_ms"].section_name == ".bss"
    assert "_estack" not in symbols and "_sdata" not in symbols
    assert result.raw_tree["line_count"] == len(EXAMPLE_MAP.read_text().splitlines())


@pytest.mark.skipif(not CORPUS_MAPS, reason="shared map corpus not available")
@pytest.mark.parametrize("path", CORPUS_MAPS, ids=[p.stem for p in CORPUS_MAPS])
def test_corpus_map_matches_reference(path):
    result = assert_matches_reference(path)
    assert result.memory_regions and result.sections and result.symbols


@pytest.mark.parametrize(
    "path", [EXAMPLE_MAP, *CORPUS_MAPS], ids=["example", *(p.stem for p in CORPUS_MAPS)]
)
def test_region_usage_matches_the_maps_own_listing(path):
    listed = listed_region_usage(path)
    assert used_bytes_by_region(path) == listed
    assert any(listed.values())


def test_unloaded_sections_add_nothing_to_flash_at_address_zero(scratch):
    path = scratch(
        MC + "FLASH 0x0 0x1000 xr\n" + LS + ".text 0x0 0x10\n.debug_info 0x0 0x900\n"
        ".comment 0x0 0x20\n.ARM.attributes 0x0 0x2e\n.xt.prop 0x0 0x8\n"
    )
    assert used_bytes_by_region(path) == {"FLASH": 0x10}


def used_bytes_by_region(path):
    """What the analysis reports for a map: the used bytes of every region."""
    result = native_parse(path)
    parsed = ParsedArtifactSet(map=result, toolchain_detected=result.toolchain)
    usage = compute_region_usage(GNUToolchainAdapter().normalize(parsed))
    return {name: entry.used_bytes for name, entry in usage.items()}


# ---- random and truncated bytes ----


@pytest.mark.parametrize("seed", range(8), ids=[f"seed{s}" for s in range(8)])
def test_random_bytes_match_reference(scratch, seed):
    rng = random.Random(seed)
    mapish = b" \t\n\r.0x19aF_RAMtext@load address\xa0\x85\xc2\xe2\x80\xa8\xff"
    for length in (0, 1, 2, 3, 7, 64, 511, 4096):
        blob = bytes(rng.getrandbits(8) for _ in range(length))
        assert_matches_reference(scratch(blob, name="random.map"))
        blob = bytes(rng.choice(mapish) for _ in range(length))
        assert_matches_reference(scratch(blob, name="mapish.map"))


def truncation_sources():
    sources = [pytest.param(EXAMPLE_MAP, id="example_firmware")]
    sources.append(
        pytest.param(
            SBOOT_MAP,
            id="corpus_sboot",
            marks=pytest.mark.skipif(not SBOOT_MAP.is_file(), reason="shared map corpus absent"),
        )
    )
    return sources


@pytest.mark.parametrize("source", truncation_sources())
def test_truncated_maps_match_reference(scratch, source):
    data = source.read_bytes()
    rng = random.Random(len(data))
    cuts = sorted(rng.sample(range(len(data) + 1), 200))
    for cut in cuts:
        assert_matches_reference(scratch(data[:cut], name="truncated.map"))


# ---- numbers past the bound, lines past the limit, Ctrl-C ----

BIG_HEX = "0x1" + "0" * 32  # 2**128, the first number not read


def test_rows_with_numbers_past_the_bound_are_not_read(scratch):
    content = (
        "Memory Configuration\n"
        f"RAM 0x0 {BIG_HEX}\n"
        "FLASH 0x0 0x1000\n"
        "Linker script and memory map\n"
        f".big {BIG_HEX} 0x4\n"
        f".data 0x10 0x4 load address {BIG_HEX}\n"
        ".text 0x20 0x8\n"
        f" {BIG_HEX} big_symbol\n"
        " 0x20 main\n"
        ".wrapped_name\n"
        f"    0x{'f' * 32} 0x2\n"
    )
    result = assert_matches_reference(scratch(content))
    assert [r.name for r in result.memory_regions] == ["FLASH"]
    assert [s.name for s in result.sections] == [".text", ".wrapped_name"]  # 2**128 - 1 is read
    assert [(s.name, s.section_name) for s in result.symbols] == [("main", ".text")]
    codes = [(d.code, d.line) for d in result.diagnostics]
    assert codes == [(AMBIGUOUS, None)] + [(OUT_OF_RANGE, line) for line in (2, 5, 6, 8)]


def test_long_run_of_digits_is_refused_without_being_converted(scratch):
    # Converting 2,000,000 digits to a host int would take minutes.
    result = native_parse(scratch(f"MEM 0 {'7' * 2_000_000}\n.text 0x0 0x4\n"))
    assert [(d.code, d.line) for d in result.diagnostics][-1] == (OUT_OF_RANGE, 1)
    assert [s.name for s in result.sections] == [".text"]


@pytest.mark.parametrize("brk", ["\n", "\r\n", "\r", "\u2028"], ids=repr)
def test_line_past_the_limit_is_counted_and_passed_over(scratch, brk):
    long_line = " 0x10 " + "x" * (reader_limit() + 5)
    content = f"MEM 0 0x100\n.text 0x0 0x4{brk}{long_line}{brk} 0x8 after{brk}"
    result = native_parse(scratch(content))
    assert [(s.name, s.line) for s in result.symbols] == [("after", 4)]
    assert result.raw_tree["line_count"] == 4


def test_file_ending_in_a_line_past_the_limit(scratch):
    result = native_parse(scratch("MEM 0 0x100\n" + "y" * (reader_limit() * 2 + 3)))
    assert result.raw_tree["line_count"] == 2
    assert [r.name for r in result.memory_regions] == ["MEM"]


def reader_limit():
    return 16 << 20


class Interrupted(Exception):
    pass


class InterruptingPath:
    """A path whose file asks for Ctrl-C from another thread once reading has begun."""

    def __init__(self, path):
        self.path = path
        self.thread = threading.Thread(target=os.kill, args=(os.getpid(), signal.SIGINT))

    def open(self, mode):
        self.thread.start()
        return self.path.open(mode)


def test_ctrl_c_stops_a_long_read(scratch):
    path = InterruptingPath(scratch(".text 0x0 0x4\n" + " 0x10 s\n" * 4_000_000))

    def interrupt(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGINT, interrupt)
    try:
        with pytest.raises(Interrupted):
            reader.GNUMapParser().parse(path, toolchain=ToolchainKind.GNU)
    finally:
        try:
            path.thread.join()
        except Interrupted:  # a signal that came too late for the read
            pass
        signal.signal(signal.SIGINT, previous)
