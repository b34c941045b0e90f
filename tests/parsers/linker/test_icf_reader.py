"""IAR ICF reader: the native reader against a plain-Python reading of the same rules.

Most tests compare the native result with `reference_parse` field for field, on
small files that show one rule each, generated files, real ICF files, random
bytes and truncated files; a few check the expected outcome directly.
"""

import random
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from icf_reference import reference_parse
from reader_reference import assert_same_result, corpus_dir, corpus_files

from quelmark.parsers.linker import icf_reader as reader
from quelmark.parsers.models import ArtifactType, DiagnosticSeverity, ToolchainKind

IARICFParser = reader.IARICFParser

CORPUS_FILES = corpus_files("icf", "*.icf")
needs_corpus = pytest.mark.skipif(not CORPUS_FILES, reason="shared ICF corpus not available")

FILE_SETTINGS = settings(
    max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)


def native_parse(path, toolchain=ToolchainKind.UNKNOWN):
    return IARICFParser().parse(path, toolchain=toolchain)


def assert_matches_reference(path, toolchain=ToolchainKind.UNKNOWN):
    return assert_same_result(native_parse(path, toolchain), reference_parse(path, toolchain))


def summary(result):
    """Regions, sections and diagnostics in a compact form."""
    return (
        [(r.name, r.start_address, r.size, r.line) for r in result.memory_regions],
        [(s.name, s.execution_region, s.line) for s in result.sections],
        [(d.code, d.line) for d in result.diagnostics],
    )


END = [("iar_icf.missing_regions", None), ("iar_icf.missing_placements", None)]
NO_PLACEMENTS = [("iar_icf.missing_placements", None)]
NO_REGIONS = [("iar_icf.missing_regions", None)]

BLOCKS = (
    "define block CSTACK with alignment = 8, size = 0x400 {\n"
    "  section .stack\n"
    "};\n"
    "define block HEAP with alignment = 8, size = 0x200 { };\n"
)

EDGE_CASES = {
    "region_from_size": (
        "define region ROM_region = mem:[from 0x08000000 size 0x80000];\n",
        ([("ROM_region", 0x08000000, 0x80000, 1)], [], NO_PLACEMENTS),
    ),
    "symbol_forward_reference": (
        (
            "define symbol B = A + 4;\ndefine symbol A = 0x100;\n"
            "define region R = mem:[from B size A];\n"
        ),
        ([("R", 260, 256, 3)], [], NO_PLACEMENTS),
    ),
    "symbol_circle": (
        "define symbol A = B;\ndefine symbol B = A;\n",
        (
            [],
            [],
            [
                ("iar_icf.unresolved_symbol_expression", 1),
                ("iar_icf.unresolved_symbol_expression", 2),
                *END,
            ],
        ),
    ),
    "symbol_division_by_zero_then_dependent": (
        "define symbol X = 1 / 0;\ndefine symbol Y = X + 1;\n",
        (
            [],
            [],
            [
                ("iar_icf.invalid_symbol_expression", 1),
                ("iar_icf.unresolved_symbol_expression", 2),
                *END,
            ],
        ),
    ),
    "floor_division_starts_a_comment": ("define symbol X = 10 // 3;\n", ([], [], END)),
    "exported_symbol_and_to_range_skipped": (
        "define exported symbol X = 1;\ndefine region R = mem:[from 0 to 0xFF];\n",
        ([], [], END),
    ),
    "region_unknown_symbol": (
        "define region R = mem:[from RAM_START size 0x100];\n",
        ([], [], [("iar_icf.unresolved_region_expression", 1), *END]),
    ),
    "region_size_zero": (
        "define region R = mem:[from 0 size 0];\n",
        ([], [], [("iar_icf.non_positive_region_size", 1), *END]),
    ),
    "region_size_suffix": (
        "define region R = mem:[from 0 size 256K];\n",
        ([], [], [("iar_icf.invalid_region_expression", 1), *END]),
    ),
    "region_union": (
        "define region R = mem:[from 0 size 0x100] | mem:[from 0x200 size 0x100];\n",
        ([], [], [("iar_icf.invalid_region_expression", 1), *END]),
    ),
    "region_negative_origin": (
        "define region R = mem:[from -16 size 0x100];\n",
        ([], [], [("iar_icf.negative_region_origin", 1), *END]),
    ),
    "blocks_expanded_readwrite_gives_nothing": (
        BLOCKS + "place in RAM_region { readwrite, block CSTACK, block HEAP };\n",
        ([], [(".stack", "RAM_region", 5)], NO_REGIONS),
    ),
    "empty_block_only": (
        BLOCKS + "place in RAM_region { block HEAP };\n",
        ([], [(".iar.group", "RAM_region", 5)], NO_REGIONS),
    ),
    "readonly_placeholder": (
        "place in ROM_region { readonly };\n",
        ([], [(".iar.readonly", "ROM_region", 1)], NO_REGIONS),
    ),
    "readwrite_placeholder": (
        "place in RAM_region { readwrite };\n",
        ([], [(".iar.readwrite", "RAM_region", 1)], NO_REGIONS),
    ),
    "readonly_wins": (
        "place in R { readonly, readwrite };\n",
        ([], [(".iar.readonly", "R", 1)], NO_REGIONS),
    ),
    "ro_is_a_group": ("place in R { ro };\n", ([], [(".iar.group", "R", 1)], NO_REGIONS)),
    "sections_unique_in_order": (
        (
            "place in ROM_region { readonly section .intvec, readonly section .text*, "
            "section .intvec };\n"
        ),
        ([], [(".intvec", "ROM_region", 1), (".text*", "ROM_region", 1)], NO_REGIONS),
    ),
    "labelled_place": (
        '"ROM": place in ROM_region { readonly };\n',
        ([], [(".iar.readonly", "ROM_region", 1)], NO_REGIONS),
    ),
    "place_at_skipped": ("place at address mem:0x08000000 { readonly section .intvec };\n", END),
    "clause_over_four_lines": (
        BLOCKS + "place in RAM_region {\n  readwrite,\n  block CSTACK\n};\n",
        ([], [(".stack", "RAM_region", 5)], NO_REGIONS),
    ),
    "block_reference_is_case_sensitive": (
        BLOCKS + "place in R { block cstack };\n",
        ([], [(".iar.group", "R", 5)], NO_REGIONS),
    ),
    "block_defined_after_use_not_expanded": (
        "place in R { block LATE };\ndefine block LATE { section .late };\n",
        ([], [(".iar.group", "R", 1)], NO_REGIONS),
    ),
    "region_inside_open_block_and_clause": (
        (
            "define block B {\ndefine region R = mem:[from 0 size 4];\nsection .b };\n"
            "place in R {\ndefine region S = mem:[from 4 size 4];\nblock B };\n"
        ),
        ([("R", 0, 4, 2), ("S", 4, 4, 5)], [(".b", "R", 4)], []),
    ),
    "unterminated_block": (
        "define block B {\n  section .x\n",
        ([], [], [("iar_icf.unterminated_block_definition", 1), *END]),
    ),
    "unterminated_clause": (
        "place in RAM {\n  section .x\n",
        ([], [], [("iar_icf.unterminated_place_clause", 1), *END]),
    ),
    "comments_removed": (
        (
            "/* note */ define symbol A = 1; // trailing\n"
            "define region R = mem:[from A /* x */ size 4]; // done\n"
        ),
        ([("R", 1, 4, 2)], [], NO_PLACEMENTS),
    ),
    "multi_line_comment_read_inside": (
        "/* start\ndefine region R = mem:[from 0 size 4];\nend */\n",
        ([("R", 0, 4, 2)], [], NO_PLACEMENTS),
    ),
    "keywords_any_case": (
        "DEFINE SYMBOL A = 1;\nDefine Region R = MEM:[FROM A SIZE 4];\nPlace In R { readonly };\n",
        ([("R", 1, 4, 2)], [(".iar.readonly", "R", 3)], []),
    ),
    "empty_file": ("", END),
}


@pytest.mark.parametrize(("content", "expected"), EDGE_CASES.values(), ids=EDGE_CASES.keys())
def test_edge_cases(scratch, content, expected):
    result = assert_matches_reference(scratch(content, name="edge.icf"))
    if len(expected) == 2:  # diagnostics only
        expected = ([], [], expected)
    assert summary(result) == expected


def test_messages_name_the_entities(scratch):
    content = (
        "define symbol A = B;\ndefine symbol B = A;\ndefine symbol X = 1 / 0;\n"
        "define region R = mem:[from RAM_START size 0x100];\n"
        "define region Z = mem:[from 0 size -4];\n"
        "define block BLK {\n"
    )
    result = assert_matches_reference(scratch(content, name="messages.icf"))
    assert [d.message for d in result.diagnostics] == [
        "Could not evaluate symbol X: Division by zero in expression.",
        "Symbol A references unresolved expression 'B'.",
        "Symbol B references unresolved expression 'A'.",
        "Could not resolve region R expression due to unknown symbol RAM_START.",
        "Region Z has non-positive size -4.",
        "Block definition BLK was not terminated with '};'.",
        "No region definitions were detected in IAR ICF script.",
        "No placement rules were detected in IAR ICF script.",
    ]
    assert all(d.severity == DiagnosticSeverity.WARNING for d in result.diagnostics)
    assert all(d.source_path is result.path for d in result.diagnostics)


def test_result_shape(scratch):
    path = scratch(
        "define symbol A = 0x100;\ndefine region ROM = mem:[from 0 size A];\n"
        "place in ROM { readonly };\n",
        name="shape.icf",
    )
    result = native_parse(path)
    assert result.artifact_type == ArtifactType.LINKER
    assert result.path is path
    assert result.symbols == []
    region = result.memory_regions[0]
    assert (region.attributes, region.source) == ((), "linker")
    section = result.sections[0]
    assert (section.vma, section.lma, section.size, section.load_region) == (0, 0, 0, "ROM")
    assert result.raw_tree == {
        "line_count": 3,
        "resolved_symbols": 1,
        "detected_regions": 1,
        "detected_block_definitions": 0,
        "detected_section_rules": 1,
    }
    assert IARICFParser.artifact_type == ArtifactType.LINKER


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        (ToolchainKind.UNKNOWN, ToolchainKind.IAR),
        (ToolchainKind.IAR, ToolchainKind.IAR),
        (ToolchainKind.GNU, ToolchainKind.GNU),
    ],
)
def test_toolchain_in_result(scratch, given, expected):
    assert native_parse(scratch("", name="t.icf"), given).toolchain == expected


def test_host_file_errors_reach_caller(tmp_path):
    with pytest.raises(FileNotFoundError):
        native_parse(tmp_path / "missing.icf")
    with pytest.raises(IsADirectoryError):
        native_parse(tmp_path)


def test_exposed_patterns_are_the_documented_ones():
    ident = r"[A-Za-z_][\w.$-]*"
    assert reader._IDENTIFIER == ident
    expected = {
        "_SYMBOL_DEFINE_LINE": rf"^\s*define\s+symbol\s+(?P<name>{ident})\s*=\s*"
        r"(?P<expr>.+?)\s*;\s*$",
        "_REGION_DEFINE_LINE": rf"^\s*define\s+region\s+(?P<name>{ident})\s*=\s*[^[]*\[\s*from\s+"
        r"(?P<origin>.+?)\s+size\s+(?P<size>.+?)\s*]\s*;\s*$",
        "_BLOCK_START_LINE": rf"^\s*define\s+block\s+(?P<name>{ident})\b(?P<rest>.*)$",
        "_PLACE_START_LINE": rf'^\s*(?:"[^"]+"\s*:\s*)?place\s+in\s+(?P<region>{ident})\s*\{{'
        r"(?P<body>.*)$",
        "_SECTION_TOKEN": r"(?:readonly|readwrite)?\s*section\s+(?P<name>[A-Za-z_.][\w.$*-]*)",
        "_BLOCK_TOKEN": rf"(?:first|last)?\s*block\s+(?P<name>{ident})",
    }
    for name, pattern in expected.items():
        compiled = getattr(reader, name)
        assert compiled.pattern == pattern, name
        assert compiled.flags == re.IGNORECASE | re.UNICODE, name
    assert reader._COMMENT_BLOCK.pattern == r"/\*.*?\*/"
    assert reader._COMMENT_BLOCK.flags == re.UNICODE


# ---- lines near each pattern's edges: native matching against the host patterns ----

SPACES = [" ", "  ", "\t", "\xa0", "\u2003", "\x1f", "\u3000"]
KEYWORD_CASES = {
    "define": ["define", "DEFINE", "Define"],
    "symbol": ["symbol", "SYMBOL", "\u017fymbol"],
    "region": ["region", "REGION", "reg\u0131on", "reg\u0130on"],
    "block": ["block", "BLOCK", "bloc\u212a"],
    "place": ["place", "PLACE"],
    "in": ["in", "IN", "\u0131n"],
    "from": ["from", "FROM"],
    "size": ["size", "SIZE", "\u017fize", "s\u0130ze"],
    "section": ["section", "SECTION", "\u017fection"],
}
NAMES = [
    "A",
    "_x",
    "ROM_region",
    "a.b",
    "a-b",
    "n$1",
    "x.",
    "x-",
    "\u212aelvin",
    "\u00e9t\u00e9",
    "1bad",
]
EXPRS = ["0x100", "A + 4", "1 / 0", "B", "(1", "2 ** 3", "0x2000'0000", "", " ", "1;", "size"]


def words(name):
    return st.sampled_from(KEYWORD_CASES[name])


spaces = st.lists(st.sampled_from(SPACES), min_size=0, max_size=3).map("".join)
spaces1 = st.lists(st.sampled_from(SPACES), min_size=1, max_size=3).map("".join)
names = st.sampled_from(NAMES)
exprs = st.sampled_from(EXPRS)


@st.composite
def symbol_lines(draw):
    return (
        draw(spaces)
        + draw(words("define"))
        + draw(spaces1)
        + draw(words("symbol"))
        + draw(spaces1)
        + draw(names)
        + draw(spaces)
        + draw(st.sampled_from(["=", "==", ""]))
        + draw(spaces)
        + draw(exprs)
        + draw(spaces)
        + draw(st.sampled_from([";", ";;", "", "; x", ";" + draw(spaces)]))
    )


@st.composite
def region_lines(draw):
    def sep():
        return draw(st.sampled_from([" "] * 4 + ["", "  ", "   ", "\t ", "\u2003"]))

    return (
        draw(words("define"))
        + " "
        + draw(words("region"))
        + draw(spaces1)
        + draw(names)
        + draw(spaces)
        + "="
        + draw(st.sampled_from(["mem:", " mem:", "", "x[", "mem: "]))
        + "["
        + sep()
        + draw(words("from"))
        + sep()
        + draw(st.sampled_from(["0", "0x100", "A", "size", " ", ""]))
        + sep()
        + draw(words("size"))
        + sep()
        + draw(
            st.sampled_from(
                ["4", "0x10", "4 size 8", "size 4", "0x10] | mem:[from 0 size 4", "", " "]
            )
        )
        + sep()
        + draw(st.sampled_from(["]"] * 4 + ["]]", "", "] x"]))
        + sep()
        + draw(st.sampled_from([";"] * 4 + ["", ";;"]))
    )


@st.composite
def block_lines(draw):
    return (
        draw(words("define"))
        + draw(spaces1)
        + draw(words("block"))
        + draw(spaces1)
        + draw(names)
        + draw(st.sampled_from(["", " {", "{ section .a };", ".x {", "$ { };", " with size = 8 {"]))
    )


@st.composite
def place_lines(draw):
    label = draw(st.sampled_from(["", '"ROM":', '"R" : ', '"":', '"a"b":', '"x"']))
    return (
        label
        + draw(spaces)
        + draw(words("place"))
        + draw(spaces1)
        + draw(words("in"))
        + draw(spaces1)
        + draw(names)
        + draw(spaces)
        + draw(st.sampled_from(["{", "", "{ readonly };", "{ block B };", "{ section .a, "]))
    )


@st.composite
def body_lines(draw):
    parts = draw(
        st.lists(
            st.sampled_from(
                [
                    "section .a",
                    "readonly section .text*",
                    "readwrite  section\t.data",
                    "subsection .sub",
                    "sectionsection .ss",
                    "section",
                    "first block B",
                    "last block C",
                    "block B",
                    "blockB",
                    "\u017fection .long_s",
                    "bloc\u212a B",
                    "readonly",
                    "READWRITE",
                    "ro",
                    ",",
                    "};",
                    "{",
                    "}",
                    " ",
                    "/* c */",
                    "// c",
                ]
            ),
            max_size=6,
        )
    )
    return " ".join(parts)


any_line = st.one_of(symbol_lines(), region_lines(), block_lines(), place_lines(), body_lines())


@FILE_SETTINGS
@given(st.lists(any_line, max_size=12), st.sampled_from(["\n", "\r\n", "\r", "\u2028"]))
def test_generated_files_match_reference(scratch, lines, newline):
    head = "define region B = mem:[from 0 size 4];\ndefine block B { section .b };\n"
    assert_matches_reference(scratch(head + newline.join(lines), name="generated.icf"))


@settings(max_examples=250, deadline=None)
@given(any_line)
def test_single_line_matches_reference(scratch, line):
    assert_matches_reference(scratch(line, name="line.icf"))


# ---- the module-private helpers ----

TEXT = st.lists(
    st.sampled_from([*list("/*{};' \n\tab"), "//", "/*", "*/", "};", "\u2003", "\ud800"]),
    max_size=20,
).map("".join)


@settings(max_examples=300, deadline=None)
@given(TEXT)
def test_strip_inline_comments_agrees_with_host_pattern(line):
    from icf_reference import ref_strip_inline_comments

    assert reader._strip_inline_comments(line) == ref_strip_inline_comments(line)


@settings(max_examples=300, deadline=None)
@given(st.lists(TEXT, max_size=4))
def test_extract_body_agrees_with_reference(buffer):
    from icf_reference import ref_extract_body

    assert reader._extract_body(buffer) == ref_extract_body(buffer)


@pytest.mark.parametrize(
    ("items", "expected"),
    [([], []), (["b", "a", "b", "c", "a"], ["b", "a", "c"]), ([".x", ".x"], [".x"])],
)
def test_ordered_unique(items, expected):
    source = list(items)
    result = reader._ordered_unique(source)
    assert result == expected
    assert result is not source and source == items


@pytest.mark.parametrize(
    ("text", "expected"),
    [("0x2000'0000", "0x20000000"), ("'abc'", "abc"), ("no quotes", "no quotes"), ("''", "")],
)
def test_normalize_numeric_tokens(text, expected):
    assert reader._normalize_numeric_tokens(text) == expected


# ---- real files ----


@needs_corpus
@pytest.mark.parametrize("path", CORPUS_FILES, ids=[p.stem for p in CORPUS_FILES])
def test_corpus_file_matches_reference(path):
    assert_matches_reference(path)


MISSING_REGIONS = "iar_icf.missing_regions"
UNRESOLVED = "iar_icf.unresolved_symbol_expression"
INVALID = "iar_icf.invalid_symbol_expression"
# Real files write their ranges with "to", which this reader passes over: none
# yields a region. Sections come from place in clauses.
CORPUS_EXPECTED = {
    "ARM-software__Cortex_DFP__ARMCA9_iar": (
        [".iar.readonly", ".iar.readwrite", "TTB"],
        [MISSING_REGIONS],
    ),
    "Infineon__TARGET_CY8CKIT-062S2-43012__CM4_linker": (
        [".iar.readwrite"],
        [UNRESOLVED, UNRESOLVED, MISSING_REGIONS],
    ),
    "STMicroelectronics__cmsis_device_h7__stm32h743xg_flash_rw_sram1": (
        [".iar.readonly", ".iar.readwrite"],
        [MISSING_REGIONS],
    ),
    "nxp-mcuxpresso__mcux-sdk__MIMX9596_cm7_flash": (
        [".iar.readonly", "CodeQuickAccess", "DataQuickAccess"]
        + [".iar.group"] * 4
        + ["m_rsc_tbl", "m_interrupts_ram", "M33SuspendRam", "A55SuspendRam"]
        + ["NonCacheable", "NonCacheable.init"],
        [INVALID, INVALID, UNRESOLVED, UNRESOLVED, MISSING_REGIONS],
    ),
    "sparkfun__AmbiqSuiteSDK__apollo3_hello_world": (
        [".iar.readonly", ".noinit"],
        [MISSING_REGIONS],
    ),
}


@needs_corpus
@pytest.mark.parametrize("stem", CORPUS_EXPECTED)
def test_corpus_file_yields(stem):
    sections, codes = CORPUS_EXPECTED[stem]
    result = native_parse(corpus_dir("icf") / f"{stem}.icf")
    assert result.memory_regions == []
    assert [s.name for s in result.sections] == sections
    assert [d.code for d in result.diagnostics] == codes


# ---- bad input ----


@pytest.mark.parametrize("seed", range(6), ids=[f"seed{s}" for s in range(6)])
def test_random_bytes_match_reference(scratch, seed):
    rng = random.Random(seed)
    icfish = b" \t\n\r{};[]:=\"'/*-+()0x19afsizefromdefineregionblockplace\xc5\xbf\xe2\x80\xa8\xff"
    for length in (0, 1, 3, 17, 200, 2000):
        blob = bytes(rng.getrandbits(8) for _ in range(length))
        assert_matches_reference(scratch(blob, name="random.icf"))
        blob = bytes(rng.choice(icfish) for _ in range(length))
        assert_matches_reference(scratch(blob, name="icfish.icf"))


@needs_corpus
@pytest.mark.parametrize("path", CORPUS_FILES[:2], ids=[p.stem for p in CORPUS_FILES[:2]])
def test_truncated_and_mutated_corpus_files_match_reference(scratch, path):
    data = path.read_bytes()
    rng = random.Random(len(data))
    for cut in sorted(rng.sample(range(len(data) + 1), 60)):
        assert_matches_reference(scratch(data[:cut], name="truncated.icf"))
    for _ in range(40):
        mutated = bytearray(data)
        for _ in range(8):
            mutated[rng.randrange(len(mutated))] = rng.choice(b"{};[]\n/*'x0 \xff")
        assert_matches_reference(scratch(bytes(mutated), name="mutated.icf"))


def test_reverse_chain_of_definitions_resolves(scratch):
    count = 3000
    lines = [f"define symbol S{i} = S{i + 1} + 1;" for i in range(count)]
    lines.append(f"define symbol S{count} = 0;")
    lines.append("define region R = mem:[from S0 size S1];")
    result = native_parse(scratch("\n".join(lines), name="chain.icf"))
    assert result.raw_tree["resolved_symbols"] == count + 1
    assert summary(result)[0] == [("R", count, count - 1, count + 2)]


def test_chain_of_squares_ends_out_of_range(scratch):
    lines = ["define symbol Q0 = 3;"]
    lines += [f"define symbol Q{i} = Q{i - 1} * Q{i - 1};" for i in range(1, 40)]
    lines.append("define region R = mem:[from 0 size Q6];")
    path = scratch("\n".join(lines), name="squares.icf")
    result = assert_matches_reference(path)
    invalid = [d for d in result.diagnostics if d.code == "iar_icf.invalid_symbol_expression"]
    # 3 ** 128 (Q7) is the first square past 128 signed bits.
    assert [d.line for d in invalid] == [8]
    assert invalid[0].message == (
        "Could not evaluate symbol Q7: Integer value out of range (beyond 128 signed bits)."
    )
    assert result.memory_regions[0].size == 3**64


@pytest.mark.parametrize(
    "content",
    [
        pytest.param("define block B " + "{" * 50_000 + "\n", id="deep_braces"),
        pytest.param("place in R {" + " { block B" * 5_000 + "\n};\n", id="deep_place_body"),
        pytest.param("define symbol A = " + "(" * 5_000 + "1" + ")" * 5_000 + ";\n", id="parens"),
        pytest.param("define symbol A = " + "-" * 50_000 + "1;\n", id="signs"),
        pytest.param("define symbol A = " + "1+" * 50_000 + "1;\n", id="long_sum"),
        pytest.param("define symbol A = 0x" + "f" * 10_000 + ";\n", id="huge_hex"),
        pytest.param("define symbol A = " + "9" * 10_000 + ";\n", id="huge_decimal"),
        pytest.param(
            "define region R = mem:[from" + " " * 300 + "size" * 100 + "];\n", id="blanks"
        ),
    ],
)
def test_pathological_lines_match_reference(scratch, content):
    assert_matches_reference(scratch(content, name="pathological.icf"))


def test_long_region_line_without_size_is_skipped(scratch):
    # The host pattern needs time cubic in this line's length; the native matcher is linear.
    content = "define region R = mem:[from" + " " * 20_000 + "size" * 5_000 + " ];\n"
    assert summary(native_parse(scratch(content, name="long.icf"))) == ([], [], END)


@pytest.mark.parametrize(
    "line",
    [
        pytest.param("define symbol A = ;", id="symbol_blank_expression"),
        pytest.param("define symbol A =;", id="symbol_nothing_before_semicolon"),
        pytest.param("define symbol A = 1; 2;", id="symbol_expression_holds_semicolon"),
        pytest.param("define region R = mem:[from   size 4];", id="origin_one_blank"),
        pytest.param("define region R = mem:[from  size 4];", id="origin_too_few_blanks"),
        pytest.param("define region R = mem:[from 0 size  ];", id="size_one_blank"),
        pytest.param("define region R = mem:[from 0 size ];", id="size_missing"),
        pytest.param("define region R = mem:[from 0 size 4 size 8];", id="second_size_in_size"),
        pytest.param("define region R = mem:[from 1 sizesize 2 size 4];", id="glued_keyword"),
        pytest.param("define region R = [ from 0x10 SIZE 0x20 ] ;", id="no_mem_prefix"),
        pytest.param("define block B. {", id="block_name_gives_back_dot"),
        pytest.param("define block B-x-{ section .a };", id="block_name_with_dash"),
        pytest.param('"L" place in R { readonly };', id="label_without_colon"),
        pytest.param('"": place in R { readonly };', id="empty_label"),
    ],
)
def test_backtracking_forms_match_reference(scratch, line):
    assert_matches_reference(scratch(line, name="form.icf"))


def test_large_block_named_many_times(scratch):
    sections = " ".join(f"section .s{i}" for i in range(2000))
    content = f"define block B {{ {sections} }};\nplace in R {{ {'block B, ' * 3000} }};\n"
    result = native_parse(scratch(content, name="many_refs.icf"))
    assert [s.name for s in result.sections] == [f".s{i}" for i in range(2000)]
