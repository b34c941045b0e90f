"""Keil scatter reader: the native reader against a plain-Python reading of the same rules.

`reference_parse` follows the reader's rules with host text operations and the
module's own compiled patterns; the tests compare the native result with it
on generated files, edge cases, the real scatter files, random bytes and
truncated files.
"""

import random
import unicodedata

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from reader_reference import NUMBER_BOUND, assert_same_result, corpus_files, ref_result, ref_warning

from quelmark.parsers.linker import scatter_reader as reader
from quelmark.parsers.models import (
    ArtifactType,
    MemoryRegionRecord,
    SectionRecord,
    ToolchainKind,
)

KeilScatterParser = reader.KeilScatterParser

CORPUS_FILES = corpus_files("scatter", "*.sct")

MISSING_REGIONS = "keil_scatter.missing_regions"
MISSING_PLACEMENTS = "keil_scatter.missing_placements"
UNRESOLVED = "keil_scatter.unresolved_execution_region"
OUT_OF_RANGE = "keil_scatter.number_out_of_range"

SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# ---- the reference reader ----


def ref_int(token):
    """A number token: hexadecimal after "0x", else decimal digits of any script."""
    if token.startswith("0x"):
        return int(token, 16)
    return int("".join(str(unicodedata.decimal(ch)) for ch in token))


def reference_parse(path, toolchain=ToolchainKind.UNKNOWN):
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    regions, sections, stack, without_region, skipped = [], [], [], 0, []
    for number, line in enumerate(lines, start=1):
        if header := reader._REGION_START.match(line):
            size = ref_int(header["size"])
            if max(size, ref_int(header["origin"])) >= NUMBER_BOUND:
                skipped.append(number)
            elif size > 0:
                regions.append(
                    MemoryRegionRecord(
                        name=header["name"],
                        start_address=ref_int(header["origin"]),
                        size=size,
                        attributes=(),
                        source="linker",
                        line=number,
                    )
                )
                stack.append(header["name"])
            continue
        if placement := reader._SECTION_LINE.match(line):
            region = stack[-1] if stack else None
            without_region += region is None
            sections.append(
                SectionRecord(
                    name=placement["name"],
                    vma=0,
                    lma=0,
                    size=0,
                    execution_region=region,
                    load_region=region,
                    line=number,
                )
            )
        closing = line.count("}")
        if closing and stack:
            stack = stack[: max(len(stack) - closing, 0)]
    diagnostics = []
    if not regions:
        message = "No region declarations were detected in Keil scatter file."
        diagnostics.append(ref_warning(path, MISSING_REGIONS, message))
    if not sections:
        message = "No section placement entries were detected in Keil scatter file."
        diagnostics.append(ref_warning(path, MISSING_PLACEMENTS, message))
    if without_region:
        message = (
            f"{without_region} section placement line(s) had no active region context "
            "while parsing scatter file."
        )
        diagnostics.append(ref_warning(path, UNRESOLVED, message))
    for number in skipped:
        message = f"Line {number} holds a number of 2**128 or more; the line was not read."
        diagnostics.append(ref_warning(path, OUT_OF_RANGE, message, number))
    return ref_result(
        ArtifactType.LINKER,
        path,
        toolchain,
        ToolchainKind.KEIL,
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
    return KeilScatterParser().parse(path, toolchain=toolchain)


def assert_matches_reference(path):
    return assert_same_result(native_parse(path), reference_parse(path))


# ---- generated files: the native matchers against the host patterns ----

SPACES = ["", " ", "  ", "\t", "\xa0", "\u3000", "\x1f", "\u200b"]
NAMES = ["LR_IROM1", "ER_IROM1", "RW_IRAM1", "a.b$c-d", "\u00c4x", "9x", ".cy", "R@M", "x\u0301"]
NUMBERS = ["0x0", "0x08000000", "0", "1024", "0X100", "0x", "0100", "\u0661\u0662", "+0", "0x1g"]
MIDDLES = ["", " ", " ABSOLUTE ", " UNINIT ", "{", " { x ", " ; c "]
ENDS = ["{", " {", "{ ", "{ ; comment", "{ // c", "{ x", "", "{{", "{ ; } "]
PLACEMENTS = [".ANY (+RO)", ".ANY (+RW +ZI) }", "*.o (RESET, +First)", "*(InRoot$$Sections)", ". x"]

spaces = st.sampled_from(SPACES)
header_rows = st.tuples(
    spaces,
    st.sampled_from(NAMES),
    spaces,
    st.sampled_from(NUMBERS),
    spaces,
    st.sampled_from(NUMBERS),
    st.sampled_from(MIDDLES),
    st.sampled_from(ENDS),
)
placement_rows = st.tuples(
    spaces,
    st.sampled_from([*PLACEMENTS, ".text", "._x$-.9 ; }", ".\u00e9"]),
    st.sampled_from(["", " ; }", "}", " }}"]),
)
other_rows = st.sampled_from([("}",), ("}}",), ("  } ; end",), ("",), ("{",), ("; LR 0 1 {",)])
noise_rows = st.tuples(st.text(alphabet=" .{};ERLx0_1\t\u00a0+", max_size=20))
any_row = st.one_of(header_rows, placement_rows, other_rows, noise_rows).map("".join)
breaks = st.sampled_from(["\n", "\r\n", "\r", "\x0b", "\u2029"])


@SETTINGS
@given(rows=st.lists(st.tuples(any_row, breaks), max_size=16))
def test_generated_files_match_reference(scratch, rows):
    assert_matches_reference(scratch("".join(r + b for r, b in rows), name="generated.sct"))


# ---- the module surface ----


def test_exposed_patterns():
    num = r"(?:0x[0-9a-fA-F]+|\d+)"
    assert reader._HEX_OR_INT == num
    assert reader._REGION_START.pattern == (
        rf"^\s*(?P<name>[A-Za-z_][\w.$-]*)\s+(?P<origin>{num})\s+(?P<size>{num}).*\{{\s*(?:;.*)?$"
    )
    assert reader._SECTION_LINE.pattern == r"^\s*(?P<name>\.[A-Za-z_][\w.$-]*).*?(?:;.*)?$"
    assert reader._parse_int("0x10") == 16
    assert reader._parse_int("0100") == 100
    with pytest.raises(ValueError):
        reader._parse_int("0X10")


def test_parser_class_surface(scratch):
    path = scratch("LR 0 16 {\n}\n", name="case.sct")
    assert KeilScatterParser.artifact_type is ArtifactType.LINKER
    with pytest.raises(TypeError):
        KeilScatterParser().parse(path)
    with pytest.raises(TypeError):
        KeilScatterParser().parse(path, ToolchainKind.KEIL)
    assert native_parse(path).toolchain is ToolchainKind.KEIL
    assert native_parse(path, ToolchainKind.GNU).toolchain is ToolchainKind.GNU
    result = KeilScatterParser().parse(path=path, toolchain=ToolchainKind.KEIL)
    assert result.path is path
    assert all(d.source_path is path and d.line is None for d in result.diagnostics)


def test_missing_file_error_reaches_caller(tmp_path):
    with pytest.raises(FileNotFoundError):
        native_parse(tmp_path / "absent.sct")


# ---- behaviour ----

CLASSIC = """LR_IROM1 0x0 0x80000 {
  ER_IROM1 0x0 0x80000 {
    *.o (RESET, +First)
    *(InRoot$$Sections)
    .ANY (+RO)
  }
  RW_IRAM1 0x20000 0x20000 {
    .ANY (+RW +ZI)
  }
}
"""


@pytest.mark.parametrize(
    ("text", "regions", "placements", "codes"),
    [
        (
            CLASSIC,
            [("LR_IROM1", 0, 0x80000), ("ER_IROM1", 0, 0x80000), ("RW_IRAM1", 0x20000, 0x20000)],
            [(".ANY", "ER_IROM1", 5), (".ANY", "RW_IRAM1", 8)],
            [],
        ),
        (
            "LR 0x0 0x100 {\n ER 0x100 0x0 {\n  .ANY (+RO)\n }\n .x\n}\n",
            [("LR", 0, 0x100)],
            [(".ANY", "LR", 3), (".x", None, 5)],
            [UNRESOLVED],
        ),
        ("LR 0x0 0x100 { ; load region\n.a\n", [("LR", 0, 0x100)], [(".a", "LR", 2)], []),
        ("LR 0x0 0x100 { // c\n.a\n", [], [(".a", None, 2)], [MISSING_REGIONS, UNRESOLVED]),
        (
            "LR 0 0x100 {\n ER\n {\n .a\n }\n .b\n}\n",
            [("LR", 0, 0x100)],
            [(".a", "LR", 4), (".b", None, 6)],
            [UNRESOLVED],
        ),
        (
            "LR 0 0x100 {\nRW_IRAM1 +0 {\n}\nRW 0x20000 UNINIT 0x1000 {\nLR2 0x0 {\n.a\n",
            [("LR", 0, 0x100)],
            [(".a", None, 6)],
            [UNRESOLVED],
        ),
        (
            "ER 0x0 0x100 ABSOLUTE {\nER1 0x0 0x10{\n",
            [("ER", 0, 0x100), ("ER1", 0, 0x10)],
            [],
            [MISSING_PLACEMENTS],
        ),
        ("LR 0X100 0x10 {\n", [], [], [MISSING_REGIONS, MISSING_PLACEMENTS]),
        ("LR 0 1024 {\n", [("LR", 0, 1024)], [], [MISSING_PLACEMENTS]),
        ("LR 0100 010 {\n", [("LR", 100, 10)], [], [MISSING_PLACEMENTS]),
        ("  .ANY (+RO)\nLR 0 1 {\n", [("LR", 0, 1)], [(".ANY", None, 1)], [UNRESOLVED]),
        (
            "A 0 1 {\nB 0 1 {\n}}\n.a\n",
            [("A", 0, 1), ("B", 0, 1)],
            [(".a", None, 4)],
            [UNRESOLVED],
        ),
        (
            "A 0 1 {\nB 0 1 {\n.a ; }\n.b\n",
            [("A", 0, 1), ("B", 0, 1)],
            [(".a", "B", 3), (".b", "A", 4)],
            [],
        ),
        ("}\n}\nA 0 1 {\n.a\n", [("A", 0, 1)], [(".a", "A", 4)], []),
        ("A 0 1 {\nA 0 2 {\n", [("A", 0, 1), ("A", 0, 2)], [], [MISSING_PLACEMENTS]),
        ("A 0 1 { }\n.a\n", [], [(".a", None, 2)], [MISSING_REGIONS, UNRESOLVED]),
    ],
    ids=[
        "classic_layout",
        "zero_size_header_is_not_tracked",
        "comment_after_brace",
        "other_text_after_brace",
        "brace_on_next_line",
        "relative_attribute_and_base_only_headers",
        "anything_between_size_and_brace",
        "upper_x_prefix",
        "decimal_tokens",
        "leading_zeros_read_as_decimal",
        "placement_before_any_header",
        "double_brace_closes_two",
        "brace_in_comment_closes_after_placement",
        "surplus_braces_ignored",
        "duplicate_names_kept",
        "text_after_brace_is_no_header",
    ],
)
def test_rules(scratch, text, regions, placements, codes):
    result = assert_matches_reference(scratch(text, name="case.sct"))
    assert [(r.name, r.start_address, r.size) for r in result.memory_regions] == regions
    assert all(r.attributes == () and r.source == "linker" for r in result.memory_regions)
    got = [(s.name, s.execution_region, s.line) for s in result.sections]
    assert got == placements
    assert all(
        (s.vma, s.lma, s.size) == (0, 0, 0) and s.load_region == s.execution_region
        for s in result.sections
    )
    assert [d.code for d in result.diagnostics] == codes


def test_empty_file_and_unresolved_message(scratch):
    result = assert_matches_reference(scratch("", name="case.sct"))
    assert [d.code for d in result.diagnostics] == [MISSING_REGIONS, MISSING_PLACEMENTS]
    assert result.raw_tree == {"line_count": 0, "detected_regions": 0, "detected_section_rules": 0}
    result = native_parse(scratch(".a\n.b\n", name="case.sct"))
    assert result.diagnostics[-1].message == (
        "2 section placement line(s) had no active region context while parsing scatter file."
    )


# ---- real scatter files ----

# What each real file yields, pinned after reading it: (regions, placements,
# placements without a region). Preprocessed files name their bases with
# macros or expressions and give no header; the Apollo file's load region has
# no size and its execution regions use selectors beginning with a file name.
CORPUS_EXPECTED = {
    "ARM-software__Cortex_DFP__ARMCM85_ac6.sct": (0, 2, 2),
    "DFRobot-Embedded-Software__DFR1184_ADS1115__Project.sct": (3, 3, 0),
    "Infineon__TARGET_CY8CKIT-062S2-43012__CM4_linker.sct": (0, 10, 10),
    "STMicroelectronics__cmsis_device_h7__stm32h745xx_flash_CM7.sct": (3, 2, 0),
    "sparkfun__AmbiqSuiteSDK__apollo3_hello_world.sct": (0, 0, 0),
}


@pytest.mark.skipif(not CORPUS_FILES, reason="shared scatter corpus not available")
@pytest.mark.parametrize("path", CORPUS_FILES, ids=[p.name for p in CORPUS_FILES])
def test_corpus_file(path):
    result = assert_matches_reference(path)
    unresolved = sum(s.execution_region is None for s in result.sections)
    assert (len(result.memory_regions), len(result.sections), unresolved) == CORPUS_EXPECTED[
        path.name
    ]


# ---- random, truncated and mutated bytes ----


@pytest.mark.parametrize("seed", range(6))
def test_random_bytes_match_reference(scratch, seed):
    rng = random.Random(seed)
    alphabet = b"LR_IROM1 0x1f{};.ANY(+RO)\n\r\t\xc2\x85\xe2\x80\xa8\xff"
    for _ in range(20):
        size = rng.randrange(0, 400)
        if rng.random() < 0.5:
            blob = bytes(rng.randrange(256) for _ in range(size))
        else:
            blob = bytes(rng.choice(alphabet) for _ in range(size))
        assert_matches_reference(scratch(blob, name="random.sct"))


@pytest.mark.parametrize("data", [CLASSIC.encode(), *(p.read_bytes() for p in CORPUS_FILES)])
def test_truncated_and_mutated_files_match_reference(scratch, data):
    rng = random.Random(len(data))
    for _ in range(8):
        assert_matches_reference(scratch(data[: rng.randrange(len(data) + 1)], name="cut.sct"))
        mutated = bytearray(data)
        for _ in range(5):
            mutated[rng.randrange(len(mutated))] = rng.randrange(256)
        assert_matches_reference(scratch(bytes(mutated), name="mutated.sct"))


@pytest.mark.parametrize(
    "text",
    [
        "".join(f"R{i} 0 1 {{\n" for i in range(20_000)) + "}" * 20_000 + "\n.a\n",
        "LR 0x" + "f" * 50_000 + " " + "9" * 50_000 + " {\n",
        "A 0 1 " + "{ " * 50_000 + "x\n",
    ],
    ids=["deep_nesting", "huge_numbers", "many_braces_after_size"],
)
def test_pathological_files(scratch, text):
    result = native_parse(scratch(text, name="big.sct"))
    assert result.raw_tree["line_count"] == text.count("\n")


def test_header_with_a_number_past_the_bound_records_nothing(scratch):
    big = "0x1" + "0" * 32  # 2**128
    content = (
        "LR_IROM1 0x08000000 0x00080000 {\n"
        f"  ER_BIG {big} 0x100 {{\n"
        "    .text +RO\n"
        "  }\n"
        "  .data +RW\n"
        "}\n"
        ".late +RW\n"
        f"LR_2 0x0 {'9' * 60} {{\n"
    )
    result = assert_matches_reference(scratch(content))
    assert [r.name for r in result.memory_regions] == ["LR_IROM1"]
    # The header's own brace was not counted, so the "}" of line 4 closes LR_IROM1.
    assert [(s.name, s.execution_region) for s in result.sections] == [
        (".text", "LR_IROM1"),
        (".data", None),
        (".late", None),
    ]
    assert [(d.code, d.line) for d in result.diagnostics] == [
        (UNRESOLVED, None),
        (OUT_OF_RANGE, 2),
        (OUT_OF_RANGE, 8),
    ]
