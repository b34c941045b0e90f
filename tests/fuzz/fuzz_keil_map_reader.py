"""Fuzz harness for the Keil map reader: any bytes must parse to a result.

    python tests/fuzz/fuzz_keil_map_reader.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/keil_map_reader/ once.
"""

from harness_support import parse_bytes, run

from quelmark.parsers.map.keil_map_reader import KeilMapParser


def fuzz_one(data: bytes) -> None:
    parse_bytes(KeilMapParser, data, ".map", "detected_sections")


if __name__ == "__main__":
    run(fuzz_one, "keil_map_reader")
