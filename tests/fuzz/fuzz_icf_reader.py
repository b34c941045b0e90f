"""Fuzz harness for the IAR ICF reader: any bytes must parse to a result.

    python tests/fuzz/fuzz_icf_reader.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/icf_reader/ once.
"""

from harness_support import parse_bytes, run

from quelmark.parsers.linker.icf_reader import IARICFParser


def fuzz_one(data: bytes) -> None:
    parse_bytes(IARICFParser, data, ".icf", "detected_section_rules")


if __name__ == "__main__":
    run(fuzz_one, "icf_reader")
