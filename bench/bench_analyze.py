"""The whole `quelmark analyze` of the generated 200,000-symbol build, as a CI
job runs it: read, normalise, evaluate, write the JSON report, print the
summary. Time, the time of every phase and peak memory of the command, against
the GNU map reader alone on the same map and against the map's size, in the
same run; then the command on builds of 50,000 and 800,000 symbols, to show
that its cost grows linearly."""

from __future__ import annotations

import json
import subprocess
import sys
import time
from pathlib import Path

from bench.bench_gnu_map_reader import read_map
from bench.harness import OUT_DIR, SECTIONS, SYMBOLS, best_of, large_map

# Runs the command in a child: its phases (as the run records them), the time
# of the whole command and the child's own peak resident memory.
_CHILD = """
import json, sys, time
start = time.perf_counter()
from bench.harness import memory_mib
from quelmark import cli, pipeline
runs = []
def analyze(*args, **kwargs):
    runs.append(pipeline.analyze(*args, **kwargs))
    return runs[-1]
cli.analyze = analyze
status = cli.main(sys.argv[1:])
total = time.perf_counter() - start
print(json.dumps({"phases": runs[0].timings, "main": total, "peak": memory_mib()}), file=sys.stderr)
sys.exit(status)
"""


def run_analyze(map_path: Path, json_out: Path) -> tuple[float, dict]:
    """Seconds of one `quelmark analyze` in a child process, and what the child saw."""
    start = time.perf_counter()
    proc = subprocess.run(
        [
            sys.executable,
            "-c",
            _CHILD,
            "analyze",
            "--map",
            str(map_path),
            "--json-out",
            str(json_out),
        ],
        capture_output=True,
        text=True,
        check=False,
        cwd=Path(__file__).resolve().parents[1],
    )
    seconds = time.perf_counter() - start
    if proc.returncode not in (0, 1):
        raise RuntimeError(proc.stderr)
    return seconds, json.loads(proc.stderr.strip().splitlines()[-1])


def scaled_map(symbols: int) -> Path:
    """A generated map of `symbols` symbol rows, sections in the same proportion."""
    from bench.gen_gnu_map import generate

    sections = symbols * SECTIONS // SYMBOLS
    path = OUT_DIR / f"gnu_{symbols}_{sections}.map"
    if not path.exists():
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        generate(path, symbols=symbols, sections=sections, seed=0)
    return path


def main() -> None:
    path = large_map()
    map_mib = path.stat().st_size / 2**20
    json_out = OUT_DIR / "analyze_report.json"
    seconds, child = min((run_analyze(path, json_out) for _ in range(3)), key=lambda r: r[0])
    reader_s, _ = best_of(3, lambda: read_map(path))
    print(
        f"quelmark analyze: {path.name} ({map_mib:.1f} MiB) -> {json_out.name} "
        f"({json_out.stat().st_size / 1e6:.1f} MB JSON)"
    )
    print(f"{'whole analyze command':<44} {seconds * 1000:9.1f} ms")
    phases = child["phases"]
    for name, phase_s in phases.items():
        print(f"{'  phase ' + name:<44} {phase_s * 1000:9.1f} ms")
    rest = seconds - sum(phases.values())
    print(f"{'  start-up, imports, console and the rest':<44} {rest * 1000:9.1f} ms")
    print(f"{'baseline: the GNU map reader alone':<44} {reader_s * 1000:9.1f} ms")
    print(f"{'ratio (measured / baseline)':<44} {seconds / reader_s:9.1f} x")
    print(f"{'analyze peak memory (RSS of the command)':<44} {child['peak']:9.1f} MiB")
    print(f"{'ratio (peak memory / map size)':<44} {child['peak'] / map_mib:9.1f} x")
    print("cost by build size (one run each):")
    for symbols in (50_000, SYMBOLS, 800_000):
        scaled = scaled_map(symbols)
        scaled_s, scaled_child = run_analyze(scaled, OUT_DIR / "analyze_scaled.json")
        print(
            f"  {symbols:>7,} symbols: {scaled_s * 1000:8.1f} ms "
            f"({scaled_s / symbols * 1e6:5.2f} us per symbol), "
            f"peak {scaled_child['peak']:7.1f} MiB "
            f"({scaled_child['peak'] / (scaled.stat().st_size / 2**20):4.1f} x the map)"
        )


if __name__ == "__main__":
    main()
