"""GNU ld script reader: the native reader against a plain-Python reading of the same rules.

`reference_parse` follows the reader's rules step by step with host text
operations and the module's own compiled patterns; the tests compare the
native result with it on generated scripts, edge cases, the real scripts,
random bytes and truncated scripts.
"""

import random
import sys
from contextlib import contextmanager
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from reader_reference import NUMBER_BOUND, assert_same_result, corpus_files, ref_result, ref_warning

from quelmark.parsers.linker import ld_script_reader as reader
from quelmark.parsers.models import (
    ArtifactType,
    MemoryRegionRecord,
    SectionRecord,
    ToolchainKind,
)

GNULdParser = reader.GNULdParser
_parse_int_expression = reader._parse_int_expression

CORPUS_SCRIPTS = corpus_files("ld_script")

INVALID_ROW = "gnu_ld.invalid_memory_row"
INVALID_LENGTH = "gnu_ld.invalid_memory_length"
OUT_OF_RANGE = "gnu_ld.number_out_of_range"
MISSING_MEMORY = "gnu_ld.missing_memory_block"
MISSING_SECTIONS = "gnu_ld.missing_sections"

SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# ---- the reference reader ----


@contextmanager
def unlimited_int_digits():
    """Decimal literals of any length are exact in the reader, beyond the host's digit limit."""
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(old)


def ref_parse_int_expression(token):
    value = token.strip().replace("_", "")
    multiplier = 1
    if value.endswith(("K", "k")):
        multiplier, value = 1024, value[:-1]
    elif value.endswith(("M", "m")):
        multiplier, value = 1024 * 1024, value[:-1]
    with unlimited_int_digits():
        return int(value, 0) * multiplier


def ref_rule(name, region, load, line):
    return SectionRecord(
        name=name,
        vma=0,
        lma=0,
        size=0,
        execution_region=region,
        load_region=load or region,
        line=line,
    )


def out_of_range_message(number):
    return f"Line {number} holds a number of 2**128 or more; the line was not read."


def ref_memory_row(path, row, stripped, number, regions, diagnostics):
    try:
        origin = ref_parse_int_expression(row["origin"])
        if abs(origin) < NUMBER_BOUND:
            length = ref_parse_int_expression(row["length"])
    except ValueError:
        message = "Could not parse MEMORY line: " + stripped
        diagnostics.append(ref_warning(path, INVALID_ROW, message, number))
        return
    if abs(origin) >= NUMBER_BOUND or abs(length) >= NUMBER_BOUND:
        diagnostics.append(ref_warning(path, OUT_OF_RANGE, out_of_range_message(number), number))
        return
    if length <= 0:
        message = f"Region {row['name']} has non-positive length."
        diagnostics.append(ref_warning(path, INVALID_LENGTH, message, number))
        return
    letters = {ch for ch in (row["attrs"] or "").lower() if ch.isalpha()}
    regions.append(
        MemoryRegionRecord(
            name=row["name"],
            start_address=origin,
            size=length,
            attributes=tuple(sorted(letters)),
            source="linker",
            line=number,
        )
    )


def reference_parse(path, toolchain=ToolchainKind.UNKNOWN):
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    regions, sections, diagnostics = [], [], []
    in_memory, pending = False, None
    for number, raw in enumerate(lines, start=1):
        line = reader._BLOCK_COMMENT.sub("", raw)
        stripped = line.strip()
        if stripped.startswith("MEMORY"):
            in_memory = True
        elif in_memory:
            if stripped.startswith("}"):
                in_memory = False
            elif row := reader._MEMORY_LINE.match(line):
                ref_memory_row(path, row, stripped, number, regions, diagnostics)
        elif rule := reader._SECTION_INLINE_REGION.match(line):
            sections.append(ref_rule(rule["name"], rule["region"], rule["load"], number))
            pending = None
        elif start := reader._SECTION_START.match(line):
            pending = (start["name"], number)
        elif pending and (close := reader._SECTION_CLOSE_REGION.match(line)):
            sections.append(ref_rule(pending[0], close["region"], close["load"], pending[1]))
            pending = None
    if not regions:
        message = "No MEMORY regions were detected in linker script."
        diagnostics.append(ref_warning(path, MISSING_MEMORY, message))
    if not sections:
        message = "No section placement rules were detected in linker script."
        diagnostics.append(ref_warning(path, MISSING_SECTIONS, message))
    return ref_result(
        ArtifactType.LINKER,
        path,
        toolchain,
        ToolchainKind.GNU,
        memory_regions=regions,
        sections=sections,
        diagnostics=diagnostics,
        raw_tree={
            "line_count": len(lines),
            "detected_regions": len(regions),
            "detected_section_rules": len(sections),
        },
    )


def native_parse(path, toolchain=ToolchainKind.UNKNOWN):
    return GNULdParser().parse(path, toolchain=toolchain)


def assert_matches_reference(path):
    return assert_same_result(native_parse(path), reference_parse(path))


# ---- generated scripts: the native matchers against the host patterns ----

SPACES = ["", " ", "  ", "\t", "\xa0", "\u3000", "\x1f"]
NAMES = ["FLASH", "RAM", "ram_2", "a.b$c-d", "\u00c4x", "MEMORY_X", "AT", "9x", "R@M", "x\u0301"]
SECTION_NAMES = [".text", ".data", ".bss", "._x", ".9", "text", ".a@b", "/DISCARD/"]
VALUES = [
    "0x08000000",
    "0X10",
    "512K",
    "64 K",
    "1m",
    "1M",
    "0x0001_0000",
    "256KB",
    "1M - 16K",
    "ORIGIN(RAM) + 0x100",
    "010",
    "00",
    "0",
    "-16",
    "-4K",
    "+8",
    "0b101",
    "0o17",
    "\u0661\u0662",
    "0x\u0661",
    "",
    " ",
    "k",
    "1_",
    "- 5",
]
ATTRS = ["", "(rx)", "(xrw)", "(RWX)", "(!rx)", "()", "(r1)", "(\u00c9)", "(rw", "( r )"]
ARROWS = [">", " > ", ">  ", " >", "AT>", " AT > ", " AT>"]
TAILS = ["", ";", " ;", " /* c */", "x", " = 0;"]

spaces = st.sampled_from(SPACES)
names = st.sampled_from(NAMES)
memory_rows = st.tuples(
    spaces,
    names,
    spaces,
    st.sampled_from(ATTRS),
    spaces,
    st.sampled_from([":", ""]),
    spaces,
    st.sampled_from(["ORIGIN", "ORG", "origin"]),
    spaces,
    st.just("="),
    spaces,
    st.sampled_from(VALUES),
    st.sampled_from([",", ", ", ""]),
    spaces,
    st.sampled_from(["LENGTH", "LEN"]),
    spaces,
    st.just("="),
    spaces,
    st.sampled_from(VALUES),
    spaces,
)
rule_rows = st.tuples(
    spaces,
    st.sampled_from(SECTION_NAMES),
    spaces,
    st.sampled_from([": { *(.text*) }", ":", " : AT (ADDR(.text)) {", "{", ": {"]),
    st.lists(st.tuples(st.sampled_from(ARROWS), names), max_size=3),
    st.sampled_from(TAILS),
)
close_rows = st.tuples(
    spaces,
    st.sampled_from(["}", "} ", "}>", "x}"]),
    st.lists(st.tuples(st.sampled_from(ARROWS), names), max_size=2),
    st.sampled_from(TAILS),
)
fixed_rows = st.sampled_from(
    [
        ("MEMORY",),
        ("MEMORY {",),
        ("  MEMORY_BASE = 0;",),
        ("{",),
        ("}",),
        ("SECTIONS",),
        ("/* MEMORY */",),
        ("/* open",),
        ("close */ .x : { } > R",),
        ("\ufeffMEMORY",),
        ("MEMORY { FLASH : ORIGIN = 0, LENGTH = 1K }",),
        ("",),
    ]
)
noise_rows = st.tuples(st.text(alphabet=" .:{}>()*/=,ATMEORYK0x1\t\u00a0", max_size=24))


def flatten(parts):
    out = []
    for part in parts:
        if isinstance(part, str):
            out.append(part)
        elif isinstance(part, tuple):
            out.append(flatten(part))
        else:
            out.append("".join(flatten(p) for p in part))
    return "".join(out)


any_row = st.one_of(memory_rows, rule_rows, close_rows, fixed_rows, noise_rows).map(flatten)
breaks = st.sampled_from(["\n", "\r\n", "\r", "\x0c", "\u2028"])


@SETTINGS
@given(rows=st.lists(st.tuples(any_row, breaks), max_size=14), memory_first=st.booleans())
def test_generated_scripts_match_reference(scratch, rows, memory_first):
    text = ("MEMORY\n{\n" if memory_first else "") + "".join(r + b for r, b in rows)
    assert_matches_reference(scratch(text, name="generated.ld"))


@settings(max_examples=300, deadline=None)
@given(
    text=st.one_of(
        st.sampled_from(VALUES),
        st.text(alphabet="0123456789xXobKkMm_+- \t\u00a0\u0661abcdef", max_size=10),
    )
)
def test_parse_int_expression_agrees_with_reference(text):
    try:
        want = ref_parse_int_expression(text)
    except ValueError:
        with pytest.raises(ValueError):
            _parse_int_expression(text)
    else:
        assert _parse_int_expression(text) == want


@pytest.mark.parametrize(
    ("token", "value"),
    [
        ("0x" + "F" * 40 + "K", (16**40 - 1) * 1024),
        ("9" * 30 + "M", (10**30 - 1) * 1024 * 1024),
        ("0b" + "1" * 100, 2**100 - 1),
        ("0O" + "7" * 30 + "k", (8**30 - 1) * 1024),
        ("-0x10000000000000000", -(2**64)),
        ("-0", 0),
        ("18446744073709551615K", (2**64 - 1) * 1024),
        (" 1_0_0 ", 100),
    ],
    ids=[
        "hex_beyond_64_bits_times_k",
        "decimal_beyond_64_bits_times_m",
        "binary_100_bits",
        "octal_beyond_64_bits_times_k",
        "negative_beyond_64_bits",
        "negative_zero",
        "u64_max_times_k",
        "underscores_anywhere",
    ],
)
def test_parse_int_expression_exact_values(token, value):
    assert _parse_int_expression(token) == value


# ---- the module surface ----

NAME = r"[A-Za-z_][\w.$-]*"


def test_exposed_patterns():
    assert reader._MEMORY_LINE.pattern == (
        r"^\s*(?P<name>[A-Za-z_][\w.$-]*)\s*(?:\((?P<attrs>[^)]+)\))?\s*:\s*ORIGIN\s*=\s*"
        r"(?P<origin>[^,]+),\s*LENGTH\s*=\s*(?P<length>.+?)\s*$"
    )
    assert reader._SECTION_START.pattern == r"^\s*(?P<name>\.[A-Za-z_][\w.$-]*)\s*:[^{]*\{"
    assert reader._SECTION_CLOSE_REGION.pattern == (
        rf"^\s*}}\s*>\s*(?P<region>{NAME})(?:\s+AT\s*>\s*(?P<load>{NAME}))?.*$"
    )
    assert reader._BLOCK_COMMENT.pattern == r"/\*.*?\*/"
    assert {"name", "region", "load"} <= set(reader._SECTION_INLINE_REGION.groupindex)


@pytest.mark.parametrize(
    ("line", "expected"),
    [
        (".text : { *(.text*) } > FLASH", (".text", "FLASH", None)),
        (".data : { *(.data*) } > RAM AT > FLASH", (".data", "RAM", "FLASH")),
        (".d : {} >RAM AT> FLASH ;", (".d", "RAM", "FLASH")),
        (".x : {} > A AT > B AT > C", (".x", "B", "C")),
        (".x : {} > A AT > B > C", (".x", "A", "B")),
        (".e : {} > RAM AT > FLASH > X", (".e", "RAM", "FLASH")),
        (".z : > 0 > Q >= 3", (".z", "Q", None)),
        (".y : { } >", None),
        ("/DISCARD/ : { *(.x) } > R", None),
    ],
    ids=[
        "region_only",
        "region_and_load",
        "no_space_before_at_arrow",
        "last_load_sequence_wins",
        "load_sequence_before_a_later_arrow",
        "later_arrow_after_load_sequence",
        "last_arrow_followed_by_a_name",
        "arrow_without_name",
        "discard_is_no_section",
    ],
)
def test_inline_rule_pattern_follows_the_rule(scratch, line, expected):
    match = reader._SECTION_INLINE_REGION.match(line)
    assert (match and match.group("name", "region", "load")) == expected
    result = assert_matches_reference(scratch(line + "\n"))
    got = [(s.name, s.execution_region, s.load_region) for s in result.sections]
    assert got == (
        [] if expected is None else [(expected[0], expected[1], expected[2] or expected[1])]
    )


def test_parser_class_surface(scratch):
    path = scratch("MEMORY\n{\nR : ORIGIN = 0, LENGTH = 1\n}\n")
    assert GNULdParser.artifact_type is ArtifactType.LINKER
    with pytest.raises(TypeError):
        GNULdParser().parse(path)
    with pytest.raises(TypeError):
        GNULdParser().parse(path, ToolchainKind.GNU)
    assert native_parse(path).toolchain is ToolchainKind.GNU
    assert native_parse(path, ToolchainKind.CLANG_LLD).toolchain is ToolchainKind.CLANG_LLD
    result = GNULdParser().parse(path=path, toolchain=ToolchainKind.GNU)
    assert result.path is path
    assert all(d.source_path is path for d in result.diagnostics)


def test_missing_file_error_reaches_caller(tmp_path):
    with pytest.raises(FileNotFoundError):
        native_parse(tmp_path / "absent.ld")


# ---- behaviour ----


def memory(*rows):
    return "MEMORY\n{\n" + "".join(row + "\n" for row in rows) + "}\n"


@pytest.mark.parametrize(
    ("row", "expected"),
    [
        ("FLASH (rx) : ORIGIN = 0x1000, LENGTH = 512K", (4096, 524288, ("r", "x"))),
        ("R (xrw) : ORIGIN = 0, LENGTH = 1", (0, 1, ("r", "w", "x"))),
        ("R (RWX) : ORIGIN = 0, LENGTH = 1", (0, 1, ("r", "w", "x"))),
        ("R (!rx) : ORIGIN = 0, LENGTH = 1", (0, 1, ("r", "x"))),
        ("R (\u00c9r1) : ORIGIN = 0, LENGTH = 1", (0, 1, ("r", "\u00e9"))),
        ("R : ORIGIN = 0, LENGTH = 64 K", (0, 65536, ())),
        ("R : ORIGIN = 0, LENGTH = 0x0001_0000", (0, 65536, ())),
        ("R : ORIGIN = 0, LENGTH = 1m", (0, 1048576, ())),
        ("R : ORIGIN = 00, LENGTH = 1", (0, 1, ())),
        ("R : ORIGIN = -16, LENGTH = 1K", (-16, 1024, ())),
        ("R : ORIGIN = 0x\u0661\u0660, LENGTH = \uff18", (16, 8, ())),
        ("R : ORIGIN = 0, LENGTH = 0x" + "f" * 27 + "M", (0, (16**27 - 1) * 2**20, ())),
    ],
    ids=[
        "suffix_k",
        "xrw",
        "upper_attrs",
        "bang_dropped",
        "unicode_letters_kept_digits_dropped",
        "space_before_suffix",
        "underscores_removed",
        "lower_m",
        "double_zero",
        "negative_origin",
        "unicode_digits",
        "length_just_below_the_bound_after_m",
    ],
)
def test_memory_rows(scratch, row, expected):
    result = assert_matches_reference(scratch(memory(row)))
    (region,) = result.memory_regions
    assert (region.start_address, region.size, region.attributes) == expected
    assert (region.source, region.line) == ("linker", 3)


@pytest.mark.parametrize(
    ("row", "code"),
    [
        ("R : ORIGIN = 0, LENGTH = 256KB", INVALID_ROW),
        ("R : ORIGIN = 0, LENGTH = 1M - 16K", INVALID_ROW),
        ("R : ORIGIN = ORIGIN(RAM) + 0x100, LENGTH = 1", INVALID_ROW),
        ("R : ORIGIN = 010, LENGTH = 1", INVALID_ROW),
        ("R : ORIGIN = , LENGTH = 1", INVALID_ROW),
        ("R : ORIGIN = 0, LENGTH =  ", INVALID_ROW),
        ("R : ORIGIN = 0, LENGTH = 0", INVALID_LENGTH),
        ("R : ORIGIN = 0, LENGTH = -4K", INVALID_LENGTH),
        ("R : ORIGIN = 0, LENGTH = 8;", INVALID_ROW),
        ("R : ORIGIN = 0, LENGTH = " + "9" * 5000, OUT_OF_RANGE),
        ("R : ORIGIN = 0, LENGTH = 0x" + "f" * 30 + "M", OUT_OF_RANGE),
        ("R : ORIGIN = 0, LENGTH = 0x4" + "0" * 29 + "K", OUT_OF_RANGE),
        ("R : ORIGIN = -0x1" + "0" * 32 + ", LENGTH = 1", OUT_OF_RANGE),
        ("R : ORIGIN = 0x1" + "0" * 32 + ", LENGTH = 8;", OUT_OF_RANGE),
        ("R : ORIGIN = 0, LENGTH = 0b1" + "0" * 128, OUT_OF_RANGE),
    ],
    ids=[
        "second_suffix",
        "arithmetic",
        "function_call",
        "leading_zero",
        "blank_origin",
        "blank_length",
        "zero_length",
        "negative_length",
        "trailing_semicolon",
        "5000_digit_length",
        "past_the_bound_after_m",
        "at_the_bound_after_k",
        "negative_origin_past_the_bound",
        "origin_past_the_bound_before_a_bad_length",
        "binary_at_the_bound",
    ],
)
def test_rejected_memory_rows(scratch, row, code):
    result = assert_matches_reference(scratch(memory(row)))
    assert [(d.code, d.line) for d in result.diagnostics[:1]] == [(code, 3)]
    assert result.memory_regions == []
    expected = {
        INVALID_ROW: f"Could not parse MEMORY line: {row.strip()}",
        INVALID_LENGTH: "Region R has non-positive length.",
        OUT_OF_RANGE: out_of_range_message(3),
    }
    assert result.diagnostics[0].message == expected[code]


@pytest.mark.parametrize(
    ("text", "regions", "rules"),
    [
        ("MEMORY\n{\nFLASH () : ORIGIN = 0, LENGTH = 1\n}\n", [], []),
        ("MEMORY\n{\nFLASH : org = 0, len = 1K\nF : origin = 0, length = 1K\n}\n", [], []),
        ("MEMORY\n{\nMEMORY_EXT (rw) : ORIGIN = 0, LENGTH = 1\n}\n", [], []),
        (
            "MEMORY { FLASH : ORIGIN = 0, LENGTH = 1K }\n"
            ".text : { } > FLASH\n}\n.data : {} > RAM\n",
            [],
            [(".data", "RAM", "RAM", 4)],
        ),
        ("MEMORY\n{\nR : ORIGIN = 0, /* x */ LENGTH = 4 /* y */\n}\n", [("R", 0, 4)], []),
        ("/*\nMEMORY\n*/\nR : ORIGIN = 0, LENGTH = 4\n}\n", [("R", 0, 4)], []),
        (
            ".data : AT (ADDR(.text) + SIZEOF(.text)) {\n  *(.data)\n} > RAM AT > FLASH\n",
            [],
            [(".data", "RAM", "FLASH", 1)],
        ),
        (".isr_vector :\n{\n} >FLASH\n", [], []),
        (".a : {\n.isr_vector :\n{\n} >FLASH\n", [], [(".a", "FLASH", "FLASH", 1)]),
        (".a : {\n}\n} > RAM\n", [], [(".a", "RAM", "RAM", 1)]),
        (".a : {\n.b : { } > R\n} > RAM\n", [], [(".b", "R", "R", 2)]),
        ("text : { } > R\n/DISCARD/ : { *(.x) }\n", [], []),
        ("\ufeffMEMORY\n{\nR : ORIGIN = 0, LENGTH = 4\n}\n", [], []),
    ],
    ids=[
        "empty_attribute_list",
        "abbreviated_keywords",
        "memory_prefixed_name_opens_a_block",
        "one_line_memory_block_swallows_following_lines",
        "comments_inside_a_row",
        "comment_inner_line_opens_block",
        "header_and_closing_line",
        "brace_on_next_line_is_no_header",
        "closing_goes_to_earlier_pending_header",
        "closing_without_arrow_keeps_pending",
        "inline_rule_clears_pending",
        "names_without_dot",
        "byte_order_mark_hides_memory",
    ],
)
def test_block_and_rule_rules(scratch, text, regions, rules):
    result = assert_matches_reference(scratch(text))
    assert [(r.name, r.start_address, r.size) for r in result.memory_regions] == regions
    got = [(s.name, s.execution_region, s.load_region, s.line) for s in result.sections]
    assert got == rules


def test_empty_file(scratch):
    result = assert_matches_reference(scratch(""))
    assert result.raw_tree == {"line_count": 0, "detected_regions": 0, "detected_section_rules": 0}
    assert [d.code for d in result.diagnostics] == [MISSING_MEMORY, MISSING_SECTIONS]
    assert all(d.line is None for d in result.diagnostics)


# ---- real scripts ----

# What each real script yields (regions, rules, and the rows rejected), pinned
# after reading the files: most write a header's "{" on the next line or use
# expressions in MEMORY, which this reader leaves out by design.
CORPUS_EXPECTED = {
    "203Null__esp32-microlight__memory.ld": (0, 0, []),
    "203Null__esp32-microlight__sections.ld": (0, 0, []),
    "Infineon__TARGET_CY8CKIT-062S2-43012__CM4_linker.ld": (10, 0, []),
    "Opener-Initiative__DECT-NR--Open-Stack__linker.cmd": (3, 0, []),
    "STMicroelectronics__cmsis_device_h7__stm32h745xx_flash_CM4.ld": (2, 0, []),
    "happeninteractive__sboot_stm32__script.ld": (2, 0, []),
    "nxp-mcuxpresso__mcux-sdk__LPC55S69_cm33_core1_flash.ld": (4, 0, [41]),
    "nxp-mcuxpresso__mcux-sdk__MIMXRT1173xxxxx_cm7_flexspi_nor_sdram.ld": (9, 0, [43, 45, 48, 49]),
    "raspberrypi__pico-sdk__rp2350_memmap_default.ld": (3, 9, []),
}


EXAMPLE_SCRIPT = Path(__file__).resolve().parents[3] / "examples" / "firmware.ld"


def test_example_script_places_its_loaded_sections():
    """The demo's own script is written in the form the reader reads: every output section
    but the NOLOAD ones and the debug attributes at address 0 gives its placement."""
    result = assert_matches_reference(EXAMPLE_SCRIPT)
    assert [(r.name, r.start_address, r.size) for r in result.memory_regions] == [
        ("FLASH", 0x08000000, 512 * 1024),
        ("RAM", 0x20000000, 128 * 1024),
    ]
    assert [(s.name, s.execution_region, s.load_region) for s in result.sections] == [
        (".isr_vector", "FLASH", "FLASH"),
        (".text", "FLASH", "FLASH"),
        (".rodata", "FLASH", "FLASH"),
        (".ARM.exidx", "FLASH", "FLASH"),
        (".data", "RAM", "FLASH"),
        (".bss", "RAM", "RAM"),
    ]
    assert result.diagnostics == []


@pytest.mark.skipif(not CORPUS_SCRIPTS, reason="shared linker-script corpus not available")
@pytest.mark.parametrize("path", CORPUS_SCRIPTS, ids=[p.name for p in CORPUS_SCRIPTS])
def test_corpus_script(path):
    result = assert_matches_reference(path)
    regions, rules, rejected = CORPUS_EXPECTED[path.name]
    assert (len(result.memory_regions), len(result.sections)) == (regions, rules)
    assert [d.line for d in result.diagnostics if d.code == INVALID_ROW] == rejected


# ---- random, truncated and mutated bytes ----


@pytest.mark.parametrize("seed", range(6))
def test_random_bytes_match_reference(scratch, seed):
    rng = random.Random(seed)
    alphabet = b"MEORYLNGTHK0x1 :=,(){}>AT.text/*\n\r\t\xc2\x85\xe2\x80\xa8\xff"
    for _ in range(20):
        size = rng.randrange(0, 400)
        if rng.random() < 0.5:
            blob = bytes(rng.randrange(256) for _ in range(size))
        else:
            blob = bytes(rng.choice(alphabet) for _ in range(size))
        assert_matches_reference(scratch(blob, name="random.ld"))


@pytest.mark.parametrize("path", CORPUS_SCRIPTS[:4], ids=[p.name for p in CORPUS_SCRIPTS[:4]])
def test_truncated_and_mutated_scripts_match_reference(scratch, path):
    data = path.read_bytes()
    rng = random.Random(len(data))
    for _ in range(8):
        assert_matches_reference(scratch(data[: rng.randrange(len(data) + 1)], name="cut.ld"))
        mutated = bytearray(data)
        for _ in range(5):
            mutated[rng.randrange(len(mutated))] = rng.randrange(256)
        assert_matches_reference(scratch(bytes(mutated), name="mutated.ld"))


@pytest.mark.parametrize(
    "text",
    [
        "{" * 100_000 + "\n" + "}" * 100_000 + "\n",
        ".x " + "> A " * 20_000 + "\n",
        "MEMORY\n{\nR : ORIGIN = 0x" + "f" * 50_000 + ", LENGTH = " + "7" * 50_000 + "\n}\n",
    ],
    ids=["deep_braces", "many_arrows", "huge_numbers"],
)
def test_pathological_lines(scratch, text):
    result = native_parse(scratch(text, name="big.ld"))
    assert result.raw_tree["line_count"] == text.count("\n")
