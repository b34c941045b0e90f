"""What the reader harnesses share: one input through a reader, the seed replay
and the atheris entry point."""

import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

from quelmark.parsers.models import ArtifactParseResult, ToolchainKind

CORPUS_ROOT = Path(__file__).resolve().parent / "corpus"


def parse_bytes(reader_class: type, data: bytes, suffix: str, sections_key: str) -> None:
    """Parses `data` as a file; anything but a consistent result is a failure."""
    with tempfile.TemporaryDirectory(prefix="fuzz_") as scratch:
        path = Path(scratch) / f"input{suffix}"
        path.write_bytes(data)
        result = reader_class().parse(path, toolchain=ToolchainKind.UNKNOWN)
    if not isinstance(result, ArtifactParseResult):
        raise TypeError(f"parse returned {type(result).__name__}, not a parse result")
    counts = {"detected_regions": len(result.memory_regions), sections_key: len(result.sections)}
    if any(result.raw_tree[key] != value for key, value in counts.items()):
        raise AssertionError(f"raw_tree {result.raw_tree} disagrees with the record lists")


def run(fuzz_one: Callable[[bytes], None], corpus: str) -> None:
    """Fuzzes under atheris when it is installed; replays the seeds once otherwise."""
    try:
        import atheris
    except ImportError:
        seeds = sorted(p for p in (CORPUS_ROOT / corpus).iterdir() if p.is_file())
        for seed in seeds:
            fuzz_one(seed.read_bytes())
        print(f"atheris not installed; replayed {len(seeds)} seed(s) from {CORPUS_ROOT / corpus}")
        return
    atheris.Setup(sys.argv, fuzz_one)
    atheris.Fuzz()
