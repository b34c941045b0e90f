"""Fuzz harness for the GNU ld script reader: any bytes must parse to a result.

    python tests/fuzz/fuzz_ld_script_reader.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/ld_script_reader/ once.
"""

from harness_support import parse_bytes, run

from quelmark.parsers.linker.ld_script_reader import GNULdParser


def fuzz_one(data: bytes) -> None:
    parse_bytes(GNULdParser, data, ".ld", "detected_section_rules")


if __name__ == "__main__":
    run(fuzz_one, "ld_script_reader")
