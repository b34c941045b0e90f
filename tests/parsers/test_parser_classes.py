"""The parser classes every reader binds the same way: one per module, made
without arguments, `parse(path, *, toolchain)`, `artifact_type` on the class,
and the caller's toolchain kept unless it is UNKNOWN."""

import importlib

import pytest

from quelmark.parsers.models import ArtifactType, ToolchainKind

# module, class, artifact type, the toolchain used for a caller's UNKNOWN
# (None: UNKNOWN stays), whether an empty file is a result
READERS = [
    (
        "quelmark.parsers.map.gnu_map_reader",
        "GNUMapParser",
        ArtifactType.MAP,
        ToolchainKind.GNU,
        True,
    ),
    (
        "quelmark.parsers.map.keil_map_reader",
        "KeilMapParser",
        ArtifactType.MAP,
        ToolchainKind.KEIL,
        True,
    ),
    (
        "quelmark.parsers.linker.ld_script_reader",
        "GNULdParser",
        ArtifactType.LINKER,
        ToolchainKind.GNU,
        True,
    ),
    (
        "quelmark.parsers.linker.scatter_reader",
        "KeilScatterParser",
        ArtifactType.LINKER,
        ToolchainKind.KEIL,
        True,
    ),
    (
        "quelmark.parsers.linker.icf_reader",
        "IARICFParser",
        ArtifactType.LINKER,
        ToolchainKind.IAR,
        True,
    ),
    ("quelmark.parsers.elf_reader", "ELFParser", ArtifactType.ELF, None, False),
    ("quelmark.parsers.dwarf_reader", "DwarfParser", ArtifactType.DWARF, None, True),
]


def parser_class(module, name):
    return getattr(importlib.import_module(module), name)


def test_every_reader_binds_its_own_class():
    classes = [parser_class(module, name) for module, name, *_ in READERS]
    assert [cls.__name__ for cls in classes] == [name for _, name, *_ in READERS]
    assert len(set(classes)) == len(classes)


@pytest.mark.parametrize(("module", "name", "artifact", "fallback", "empty_ok"), READERS)
def test_parse_surface_and_toolchain(tmp_path, module, name, artifact, fallback, empty_ok):
    cls = parser_class(module, name)
    assert cls.artifact_type is artifact
    path = tmp_path / "empty"
    path.write_bytes(b"")
    with pytest.raises(TypeError):
        cls().parse(path, ToolchainKind.GNU)
    if not empty_ok:
        return
    unknown = cls().parse(path, toolchain=ToolchainKind.UNKNOWN)
    assert unknown.artifact_type is artifact
    assert unknown.toolchain is (fallback or ToolchainKind.UNKNOWN)
    assert cls().parse(path, toolchain=ToolchainKind.CLANG_LLD).toolchain is ToolchainKind.CLANG_LLD
