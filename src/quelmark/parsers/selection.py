"""Which reader reads an artifact, and which toolchain the artifacts speak.

Map files are told apart by their content (a Keil listing or a GNU ld map);
linker files by their extension, and by their content when the extension says
nothing; ELF images and DWARF input each have one reader. Readers are named by
module path and imported only when used, so a reader that is not built yet is
named here and reported as unavailable only when a run needs it.
"""

from __future__ import annotations

import importlib
import re
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from quelmark.parsers.models import ToolchainKind

__all__ = [
    "DWARF_READER",
    "ELF_READER",
    "KEIL_MAP",
    "LINKER_CONTENT_RULES",
    "LINKER_EXTENSIONS",
    "MAP_CONTENT_RULES",
    "ReaderChoice",
    "ReaderUnavailable",
    "choose_linker_reader",
    "choose_map_reader",
]


class ReaderUnavailable(Exception):
    """The chosen reader's module is not part of this installation."""


@dataclass(frozen=True, slots=True)
class ReaderChoice:
    """A reader class by module path, and the toolchain its format belongs to
    (UNKNOWN when the format does not tell)."""

    kind: str
    module: str
    class_name: str
    toolchain: ToolchainKind

    def load(self) -> type:
        """The reader class; ReaderUnavailable when its module is not built."""
        try:
            module = importlib.import_module(self.module)
        except ModuleNotFoundError as exc:
            if exc.name != self.module:
                raise
            raise ReaderUnavailable(f"the {self.kind} reader is not available yet") from None
        return getattr(module, self.class_name)


GNU_MAP = ReaderChoice(
    "GNU ld map", "quelmark.parsers.map.gnu_map_reader", "GNUMapParser", ToolchainKind.GNU
)
KEIL_MAP = ReaderChoice(
    "Keil map", "quelmark.parsers.map.keil_map_reader", "KeilMapParser", ToolchainKind.KEIL
)
GNU_LD_SCRIPT = ReaderChoice(
    "GNU ld script", "quelmark.parsers.linker.ld_script_reader", "GNULdParser", ToolchainKind.GNU
)
KEIL_SCATTER = ReaderChoice(
    "Keil scatter",
    "quelmark.parsers.linker.scatter_reader",
    "KeilScatterParser",
    ToolchainKind.KEIL,
)
IAR_ICF = ReaderChoice(
    "IAR ICF", "quelmark.parsers.linker.icf_reader", "IARICFParser", ToolchainKind.IAR
)
ELF_READER = ReaderChoice("ELF", "quelmark.parsers.elf_reader", "ELFParser", ToolchainKind.UNKNOWN)
DWARF_READER = ReaderChoice(
    "DWARF", "quelmark.parsers.dwarf_reader", "DwarfParser", ToolchainKind.UNKNOWN
)

# How much of a file the content rules look at: the telling lines of every
# format stand near its top.
SNIFF_BYTES = 64 * 1024


def _finds(pattern: str) -> Callable[[str], bool]:
    compiled = re.compile(pattern, re.MULTILINE)
    return lambda head: compiled.search(head) is not None


# Map files by content, first match wins; a map that matches no rule is a GNU
# ld map. The rules look at line starts only ("[ \t]*", not "\s*", so blank
# runs are not rescanned), to stay linear on odd input.
MAP_CONTENT_RULES: list[tuple[Callable[[str], bool], ReaderChoice]] = [
    # armlink's listing: its banner and its section headings.
    (
        _finds(
            r"^Component: ARM Compiler|Tool: armlink|^[ \t]*Image Symbol Table|"
            r"^[ \t]*Memory Map of the image|^[ \t]*Execution Region \w"
        ),
        KEIL_MAP,
    ),
]

# Linker files by extension (lower-cased).
LINKER_EXTENSIONS: dict[str, ReaderChoice] = {
    ".ld": GNU_LD_SCRIPT,
    ".lds": GNU_LD_SCRIPT,
    ".x": GNU_LD_SCRIPT,
    ".sct": KEIL_SCATTER,
    ".scf": KEIL_SCATTER,
    ".icf": IAR_ICF,
}

# Linker files of another extension by content, first match wins; a file that
# matches no rule is read as a GNU ld script.
LINKER_CONTENT_RULES: list[tuple[Callable[[str], bool], ReaderChoice]] = [
    (_finds(r"^[ \t]*(?:MEMORY|SECTIONS)\b|^[ \t]*ENTRY[ \t]*\("), GNU_LD_SCRIPT),
    (
        _finds(
            r"^[ \t]*define[ \t]+(?:exported[ \t]+)?(?:symbol|memory|region|block)\b|"
            r"^[ \t]*place[ \t]+(?:in|at)\b"
        ),
        IAR_ICF,
    ),
    # A region header "LR_IROM1 0x08000000 0x00080000 {", a selector "*.o (RESET, +First)"
    # or ".ANY (+RO)", or armlink's preprocessor line.
    (
        _finds(
            r"^#![ \t]*arm(?:cc|clang)\b|^[ \t]*[A-Za-z_]\w*[ \t]+(?:0x[0-9a-fA-F]+|\d+)[^\n{]*\{|"
            r"[(,][ \t]*\+(?:RO|RW|ZI|XO|First|Last)\b"
        ),
        KEIL_SCATTER,
    ),
]


def _head(path: Path) -> str:
    """The beginning of a file as text; the host's file error when it cannot be read."""
    with path.open("rb") as stream:
        return stream.read(SNIFF_BYTES).decode("utf-8", errors="replace")


def _by_content(
    path: Path, rules: list[tuple[Callable[[str], bool], ReaderChoice]], default: ReaderChoice
) -> ReaderChoice:
    head = _head(path)
    return next((choice for matches, choice in rules if matches(head)), default)


def choose_map_reader(path: Path) -> ReaderChoice:
    """The reader for a map file, by its content."""
    return _by_content(path, MAP_CONTENT_RULES, GNU_MAP)


def choose_linker_reader(path: Path) -> ReaderChoice:
    """The reader for a linker file: by its extension, else by its content."""
    choice = LINKER_EXTENSIONS.get(path.suffix.lower())
    return choice if choice is not None else _by_content(path, LINKER_CONTENT_RULES, GNU_LD_SCRIPT)
