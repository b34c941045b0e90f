"""Fuzz harness for the Keil map reader: any bytes must parse to a result.

    python tests/fuzz/fuzz_keil_map_reader.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/keil_map_reader/ once.
"""

import sys
import tempfile
from pathlib import Path

from quelmark.parsers.map import keil_map_reader
from quelmark.parsers.models import ArtifactParseResult, ToolchainKind

CORPUS = Path(__file__).resolve().parent / "corpus" / "keil_map_reader"


def fuzz_one(data: bytes) -> None:
    with tempfile.TemporaryDirectory(prefix="fuzz_keil_map_reader_") as scratch:
        path = Path(scratch) / "input.map"
        path.write_bytes(data)
        result = keil_map_reader.KeilMapParser().parse(path, toolchain=ToolchainKind.UNKNOWN)
    if not isinstance(result, ArtifactParseResult):
        raise TypeError(f"parse returned {type(result).__name__}, not a parse result")
    counts = {
        "detected_regions": len(result.memory_regions),
        "detected_sections": len(result.sections),
    }
    if any(result.raw_tree[key] != value for key, value in counts.items()):
        raise AssertionError(f"raw_tree {result.raw_tree} disagrees with the record lists")


def replay(directory: Path = CORPUS) -> int:
    seeds = sorted(p for p in directory.iterdir() if p.is_file())
    for seed in seeds:
        fuzz_one(seed.read_bytes())
    return len(seeds)


def main() -> None:
    try:
        import atheris
    except ImportError:
        print(f"atheris not installed; replayed {replay()} seed(s) from {CORPUS}")
        return
    atheris.Setup(sys.argv, fuzz_one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
