"""What the reader harnesses share: one input through a reader, the seed replay
and the atheris entry point."""

import json
import struct
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

from quelmark.parsers.models import ArtifactParseResult, ToolchainKind

CORPUS_ROOT = Path(__file__).resolve().parent / "corpus"

# A harness run on its own finds the helpers the suite shares (strict_json) too;
# harnesses import this module first.
_TESTS_DIR = str(Path(__file__).resolve().parents[1])
if _TESTS_DIR not in sys.path:
    sys.path.append(_TESTS_DIR)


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
    # Coverage comes from the native code, instrumented by its build (make fuzz-build).
    atheris.Setup(sys.argv, fuzz_one)
    atheris.Fuzz()


# ---- host values from bytes, for the harnesses of modules that walk them ----

_SCALARS = (None, True, False, 0, -1, 2**63, -(2**64), 10**40, 0.5, float("nan"), float("inf"), "")


class _Bytes:
    """The input read front to back; past its end every read gives zeros."""

    def __init__(self, data: bytes) -> None:
        self.data, self.pos = data, 0

    def take(self, count: int) -> bytes:
        chunk = self.data[self.pos : self.pos + count]
        self.pos += count
        return chunk.ljust(count, b"\0")

    def byte(self) -> int:
        return self.take(1)[0]

    def more(self) -> bool:
        return self.pos < len(self.data)


def _text(source: _Bytes) -> str:
    # Lone surrogates too: records and reports may carry any host text.
    return source.take(source.byte() % 24).decode("utf-8", "surrogateescape")


def _value(source: _Bytes, enclosing: list[Any], depth: int) -> Any:
    op = source.byte() % 12
    if op == 0:
        return _SCALARS[source.byte() % len(_SCALARS)]
    if op == 1:
        return int.from_bytes(source.take(source.byte() % 40), "little", signed=True)
    if op == 2:
        return struct.unpack("<d", source.take(8))[0]
    if op in (3, 4):
        return _text(source)
    if op == 5 and enclosing:
        return enclosing[source.byte() % len(enclosing)]  # a cycle
    if op == 6:
        nested: Any = _SCALARS[0]
        # Past the native writer's depth, short of where the host's indenting
        # encoder (quadratic in depth) would slow every run down.
        for _ in range((source.byte() % 80) * 4):
            nested = [nested]
        return nested
    if op == 7:
        return 2 ** (source.byte() * 64) * (-1) ** source.byte()
    if depth > 12:
        return None
    container: Any = {} if op in (8, 9) else []
    enclosing.append(container)
    for _ in range(source.byte() % 6):
        if not source.more():
            break
        item = _value(source, enclosing, depth + 1)
        if isinstance(container, dict):
            key_kind = source.byte() % 8
            key = _text(source) if key_kind else _SCALARS[source.byte() % len(_SCALARS)]
            container[key] = item
        else:
            container.append(item)
    enclosing.pop()
    return tuple(container) if op == 11 else container


def value_from_bytes(data: bytes) -> Any:
    """A host value made from `data`: its JSON text when it is one (the seeds
    are), else nested lists, tuples and dicts of texts, numbers of every size,
    non-finite floats, deep nesting and containers that hold themselves."""
    try:
        return json.loads(data)
    except (ValueError, RecursionError):
        return _value(_Bytes(data), [], 0)


def host_outcome(fn: Callable[[], Any]) -> Any:
    """What `fn` returns, or the type of what it raises."""
    try:
        return fn()
    except Exception as exc:  # the outcome itself is compared
        return type(exc)
