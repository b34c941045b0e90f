"""The Keil map reader on a 200,000-symbol map, against the least a pure Python
reader must do: apply the reader's three host patterns to every line."""

from __future__ import annotations

from pathlib import Path

from bench.gen_keil_map import generate
from bench.harness import OUT_DIR, SECTIONS, SYMBOLS, best_of, report


def large_keil_map() -> Path:
    """The generated 200,000-symbol Keil map, made once and kept under bench/out/."""
    path = OUT_DIR / f"keil_{SYMBOLS}_{SECTIONS}.map"
    if not path.exists():
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        generate(path, symbols=SYMBOLS, sections=SECTIONS, seed=0)
    return path


def patterns_only(path: Path) -> int:
    """Every line through the three patterns; the matches are thrown away."""
    from quelmark.parsers.map import keil_map_reader as reader

    region, section, symbol = reader._REGION_LINE, reader._SECTION_LINE, reader._SYMBOL_LINE
    hits = 0
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        found = region.match(line) or section.match(line) or symbol.match(line)
        hits += found is not None
    return hits


def read_map(path: Path):
    from quelmark.parsers.map.keil_map_reader import KeilMapParser
    from quelmark.parsers.models import ToolchainKind

    return KeilMapParser().parse(path, toolchain=ToolchainKind.KEIL)


def main() -> None:
    path = large_keil_map()
    size_mb = path.stat().st_size / 1e6
    reader_s, result = best_of(5, lambda: read_map(path))
    baseline_s, _ = best_of(2, lambda: patterns_only(path))
    print(
        f"Keil map reader: {path.name} ({size_mb:.1f} MB, {result.raw_tree['line_count']:,} "
        f"lines, {len(result.symbols):,} symbols, {len(result.sections):,} sections)"
    )
    report("reader", reader_s, baseline_s, "baseline: three host patterns per line")


if __name__ == "__main__":
    main()
