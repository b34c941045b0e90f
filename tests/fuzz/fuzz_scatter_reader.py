"""Fuzz harness for the Keil scatter reader: any bytes must parse to a result.

    python tests/fuzz/fuzz_scatter_reader.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/scatter_reader/ once.
"""

from harness_support import parse_bytes, run

from quelmark.parsers.linker.scatter_reader import KeilScatterParser


def fuzz_one(data: bytes) -> None:
    parse_bytes(KeilScatterParser, data, ".sct", "detected_section_rules")


if __name__ == "__main__":
    run(fuzz_one, "scatter_reader")
