"""DWARF placeholder reader: one warning, whatever the input."""

import pytest

from quelmark.parsers.dwarf_reader import DwarfParser
from quelmark.parsers.models import ArtifactType, DiagnosticSeverity, ToolchainKind


@pytest.mark.parametrize(
    "content",
    [None, b"", b"\x7fELF\x01\x01" + bytes(range(256)), b"\xff" * 1000],
    ids=["missing", "empty", "elf_with_debug_bytes", "random"],
)
def test_any_path_gives_the_placeholder_result(tmp_path, content):
    path = tmp_path / "firmware.debug"
    if content is not None:
        path.write_bytes(content)
    result = DwarfParser().parse(path, toolchain=ToolchainKind.UNKNOWN)
    assert result.artifact_type == ArtifactType.DWARF == DwarfParser.artifact_type
    assert result.path is path
    assert result.toolchain == ToolchainKind.UNKNOWN
    assert (result.memory_regions, result.sections, result.symbols) == ([], [], [])
    assert result.raw_tree == {"status": "stub"}
    [diagnostic] = result.diagnostics
    assert diagnostic.code == "dwarf.not_implemented"
    assert diagnostic.severity == DiagnosticSeverity.WARNING
    assert diagnostic.message == (
        "DWARF parsing is not implemented yet; continuing without DWARF symbols."
    )
    assert diagnostic.source_path is path
    assert diagnostic.line is None


def test_calls_give_independent_results(tmp_path):
    parser = DwarfParser()
    first = parser.parse(tmp_path, toolchain=ToolchainKind.GNU)
    second = parser.parse(path=tmp_path, toolchain=ToolchainKind.GNU)
    assert first == second and first.toolchain == ToolchainKind.GNU
    first.raw_tree["status"] = "changed"
    first.diagnostics.clear()
    assert second.raw_tree == {"status": "stub"} and len(second.diagnostics) == 1
