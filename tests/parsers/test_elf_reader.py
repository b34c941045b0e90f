"""ELF header reader: identification bytes, guessed section names and the refusal
of files without the ELF magic; the native scan against the host bytes pattern."""

import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from reader_reference import corpus_files

from quelmark.parsers import elf_reader as reader
from quelmark.parsers.errors import ParserError
from quelmark.parsers.models import (
    ArtifactType,
    DiagnosticSeverity,
    ParseDiagnostic,
    SectionRecord,
    ToolchainKind,
)

ELFParser = reader.ELFParser
MAGIC = b"\x7fELF"
IDENT32_LITTLE = MAGIC + b"\x01\x01\x01" + b"\x00" * 9

CORPUS_FILES = corpus_files("elf")
needs_corpus = pytest.mark.skipif(not CORPUS_FILES, reason="shared ELF corpus not available")


@pytest.fixture
def write(tmp_path):
    def write(data, name="image.elf"):
        path = tmp_path / name
        path.write_bytes(data)
        return path

    return write


def parse(path, toolchain=ToolchainKind.UNKNOWN):
    return ELFParser().parse(path, toolchain=toolchain)


def reference_names(data):
    found = {m.group().decode("ascii") for m in reader._PRINTABLE_SECTION_NAME.finditer(data)}
    return sorted(found)


def assert_matches_reference(path):
    data = path.read_bytes()
    result = parse(path)
    names = reference_names(data)
    assert result.raw_tree["guessed_sections"] == names
    assert result.sections == [
        SectionRecord(name=n, vma=0, lma=0, size=0, execution_region=None, load_region=None)
        for n in names
    ]
    assert result.raw_tree["header"]["size_bytes"] == len(data)
    return result


def test_pattern_is_the_documented_one():
    pattern = reader._PRINTABLE_SECTION_NAME
    assert pattern.pattern == rb"\.(?:text|data|bss|rodata|init_array|fini_array|vectors)[\w.$]*"
    assert pattern.flags == 0


@pytest.mark.parametrize(
    ("data", "elf_class", "endianness", "warned"),
    [
        pytest.param(MAGIC, "unknown", "unknown", True, id="magic_only"),
        pytest.param(MAGIC + b"\x02", "ELF64", "unknown", True, id="class_byte_only"),
        pytest.param(MAGIC + b"\x01\x02" + b"\x00" * 10, "ELF32", "big", False, id="ident_32_big"),
        pytest.param(MAGIC + b"\x02\x01" + b"\x00" * 9, "ELF64", "little", True, id="fifteen"),
        pytest.param(MAGIC + b"\x00\x00" + b"\x00" * 10, "unknown", "unknown", False, id="zeros"),
        pytest.param(MAGIC + b"\x03\x03" + b"\x00" * 10, "unknown", "unknown", False, id="threes"),
    ],
)
def test_header_facts(write, data, elf_class, endianness, warned):
    path = write(data)
    result = parse(path)
    assert result.raw_tree == {
        "header": {"class": elf_class, "endianness": endianness, "size_bytes": len(data)},
        "guessed_sections": [],
    }
    assert list(result.raw_tree) == ["header", "guessed_sections"]
    assert list(result.raw_tree["header"]) == ["class", "endianness", "size_bytes"]
    expected = []
    if warned:
        expected.append(
            ParseDiagnostic(
                code="elf.truncated_header",
                severity=DiagnosticSeverity.WARNING,
                message=f"ELF file {path} has a truncated header ({len(data)} bytes). "
                "Continuing with partial metadata.",
                source_path=path,
            )
        )
    assert result.diagnostics == expected


def test_guessed_names_sorted_unique_and_whole(write):
    names = b"\x00".join(
        [
            b".text",
            b".text.startup",
            b".data",
            b".bss",
            b".rodata.str1.1",
            b".rel.text",
            b".debug_info",
            b".tbss",
            b".TEXT",
            b".text$mn",
            b".init_array.00010",
            b".data",
        ]
    )
    result = assert_matches_reference(write(IDENT32_LITTLE + names + b"\x00"))
    assert result.raw_tree["guessed_sections"] == [
        ".bss",
        ".data",
        ".init_array.00010",
        ".rodata.str1.1",
        ".text",
        ".text$mn",
        ".text.startup",
    ]


def test_result_shape(write):
    path = write(IDENT32_LITTLE + b".vectors\x00")
    result = parse(path, ToolchainKind.UNKNOWN)
    assert result.artifact_type == ArtifactType.ELF == ELFParser.artifact_type
    assert result.path is path
    assert result.toolchain == ToolchainKind.UNKNOWN
    assert result.memory_regions == [] and result.symbols == []
    assert result.sections[0].line is None
    assert parse(path, ToolchainKind.KEIL).toolchain == ToolchainKind.KEIL


@pytest.mark.parametrize(
    "data",
    [b"", b"ELF\x7f", b"ELF", b"\x7fEL", b"\x7felf\x01\x01", b"MZ\x90\x00" + b".text" * 10],
    ids=["empty", "magic_reordered", "no_0x7f", "three_bytes", "lower_case", "other_format"],
)
def test_file_without_magic_raises_parser_error(write, data):
    path = write(data)
    with pytest.raises(ParserError) as raised:
        parse(path)
    diagnostic = raised.value.args[0]
    assert raised.value.args == (diagnostic,)
    assert diagnostic == ParseDiagnostic(
        code="elf.invalid_magic",
        severity=DiagnosticSeverity.ERROR,
        message=f"Invalid ELF header in {path}.",
        source_path=path,
    )
    assert diagnostic.source_path is path


def test_host_file_errors_reach_caller(tmp_path):
    with pytest.raises(FileNotFoundError):
        parse(tmp_path / "missing.elf")
    with pytest.raises(IsADirectoryError):
        parse(tmp_path)


# ---- the native scan against the host pattern ----

FRAGMENTS = [b".", b"..", b".text", b".data", b".bss", b".rodata", b".init_array", b".fini_array"]
FRAGMENTS += [b".vectors", b".tex", b".dat", b"text", b"_", b"$", b"a", b"Z", b"9", b"\x00", b" "]
FRAGMENTS += [b"\xff", b"\x80", b".TEXT", b"-", b"*", b"\xc3\xa9", b".init_arra", b".fini"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(FRAGMENTS) | st.binary(max_size=4), max_size=40).map(b"".join))
def test_scan_matches_host_pattern(tmp_path_factory, body):
    path = tmp_path_factory.mktemp("elf") / "gen.elf"
    path.write_bytes(IDENT32_LITTLE + body)
    assert_matches_reference(path)


PIECE = 1 << 20  # the reader takes the file a piece at a time


@pytest.mark.parametrize("shift", [-12, -11, -10, -6, -5, -1, 0, 1])
def test_names_across_piece_boundaries(write, shift):
    filler = b"\xaa" * (PIECE + shift - len(IDENT32_LITTLE))
    name = b".init_array.00010"
    data = IDENT32_LITTLE + filler + name + b"\x00" + filler + b".fini_array" + filler + b".bss"
    result = assert_matches_reference(write(data))
    assert result.raw_tree["guessed_sections"] == [".bss", ".fini_array", ".init_array.00010"]


def test_name_longer_than_a_piece(write):
    name = b".text" + b"x" * (2 * PIECE)
    result = assert_matches_reference(write(IDENT32_LITTLE + name + b"\x00.data"))
    assert result.raw_tree["guessed_sections"] == [".data", name.decode()]


@pytest.mark.parametrize("seed", range(4))
def test_random_bytes(write, seed):
    rng = random.Random(seed)
    for length in (4, 5, 16, 100, 5000):
        blob = MAGIC + bytes(rng.getrandbits(8) for _ in range(length - 4))
        assert_matches_reference(write(blob))
        blob = bytes(rng.getrandbits(8) for _ in range(length))
        if not blob.startswith(MAGIC):
            with pytest.raises(ParserError):
                parse(write(blob))


# ---- real images ----

CORPUS_EXPECTED = {
    "DFRobot-Embedded-Software__DFR1184_ADS1115__Project.axf": [".bss", ".data", ".text"],
    "Opener-Initiative__DECT-NR--Open-Stack__tfm_s.elf": [],
    "happeninteractive__sboot_stm32__firmware.elf": [".bss", ".data", ".text"],
    "sparkfun__AmbiqSuiteSDK__apollo3_hello_world_iar.out": 73,
}


@needs_corpus
@pytest.mark.parametrize("path", CORPUS_FILES, ids=[p.name for p in CORPUS_FILES])
def test_corpus_images(path):
    result = assert_matches_reference(path)
    assert result.raw_tree["header"]["class"] == "ELF32"
    assert result.raw_tree["header"]["endianness"] == "little"
    assert result.diagnostics == []
    expected = CORPUS_EXPECTED[path.name]
    names = result.raw_tree["guessed_sections"]
    assert (len(names) if isinstance(expected, int) else names) == expected


@needs_corpus
def test_truncated_corpus_image(write):
    data = CORPUS_FILES[-1].read_bytes()
    rng = random.Random(len(data))
    for cut in sorted(rng.sample(range(4, len(data) + 1), 40)):
        assert_matches_reference(write(data[:cut]))
    with pytest.raises(ParserError):
        parse(write(data[:3]))
