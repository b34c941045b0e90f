"""The GNU ld map reader on a 200,000-symbol map, against the least a pure
Python reader must do: apply the reader's five host patterns to every line."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

from bench.harness import best_of, large_map, report

_MEMORY_PROBE = """
import sys
from pathlib import Path
from bench.harness import memory_mib
from quelmark.parsers.map.gnu_map_reader import GNUMapParser
from quelmark.parsers.models import ToolchainKind
before = memory_mib("VmRSS")
result = GNUMapParser().parse(Path(sys.argv[1]), toolchain=ToolchainKind.GNU)
print(f"{memory_mib() - before:.1f}")
"""


def patterns_only(path: Path) -> int:
    """Every line through the five patterns; the matches are thrown away."""
    import re

    from quelmark.parsers.map import gnu_map_reader as reader

    number = re.compile(reader._HEX_OR_INT)
    region, section = reader._REGION_LINE, reader._SECTION_LINE
    load, symbol = reader._LOAD_ADDRESS, reader._SYMBOL_LINE
    hits = 0
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        found = region.match(line) or section.match(line) or symbol.match(line)
        load.search(line)
        number.search(line)
        hits += found is not None
    return hits


def read_map(path: Path):
    from quelmark.parsers.map.gnu_map_reader import GNUMapParser
    from quelmark.parsers.models import ToolchainKind

    return GNUMapParser().parse(path, toolchain=ToolchainKind.GNU)


def peak_memory_mib(path: Path) -> str:
    root = Path(__file__).resolve().parents[1]
    proc = subprocess.run(
        [sys.executable, "-c", _MEMORY_PROBE, str(path)],
        cwd=root,
        capture_output=True,
        text=True,
        check=True,
    )
    return proc.stdout.strip()


def main() -> None:
    path = large_map()
    size_mb = path.stat().st_size / 1e6
    memory = peak_memory_mib(path)
    reader_s, result = best_of(5, lambda: read_map(path))
    baseline_s, _ = best_of(2, lambda: patterns_only(path))
    print(
        f"GNU ld map reader: {path.name} ({size_mb:.1f} MB, {result.raw_tree['line_count']:,} "
        f"lines, {len(result.symbols):,} symbols, {len(result.sections):,} sections)"
    )
    report("reader", reader_s, baseline_s, "baseline: five host patterns per line")
    print(f"{'reader peak memory (RSS growth)':<44} {memory:>9} MiB")


if __name__ == "__main__":
    main()
