"""Fuzz harness for the ELF header reader: any bytes must give a result, or the
parser error exactly when the ELF magic is missing.

    python tests/fuzz/fuzz_elf_reader.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/elf_reader/ once.
"""

import tempfile
from pathlib import Path

from harness_support import run

from quelmark.parsers.elf_reader import ELFParser
from quelmark.parsers.errors import ParserError
from quelmark.parsers.models import ArtifactParseResult, ToolchainKind

MAGIC = b"\x7fELF"


def fuzz_one(data: bytes) -> None:
    with tempfile.TemporaryDirectory(prefix="fuzz_") as scratch:
        path = Path(scratch) / "input.elf"
        path.write_bytes(data)
        try:
            result = ELFParser().parse(path, toolchain=ToolchainKind.UNKNOWN)
        except ParserError:
            if data.startswith(MAGIC):
                raise
            return
    if not data.startswith(MAGIC):
        raise AssertionError("a file without the ELF magic was accepted")
    if not isinstance(result, ArtifactParseResult):
        raise TypeError(f"parse returned {type(result).__name__}, not a parse result")
    if [s.name for s in result.sections] != result.raw_tree["guessed_sections"]:
        raise AssertionError("section records disagree with the guessed names")


if __name__ == "__main__":
    run(fuzz_one, "elf_reader")
