"""The whole `quelmark analyze` of the generated 200,000-symbol build, as a CI
job runs it: read, normalise, evaluate, write the JSON report, print the
summary. Time and peak memory of the command, against the same build's map
file merely read and split into lines by the host in the same run."""

from __future__ import annotations

import subprocess
import sys
import time
from pathlib import Path

from bench.harness import OUT_DIR, best_of, large_map, report

# Runs the command in a child and reports the child's own peak resident memory.
_CHILD = """
import sys
from bench.harness import memory_mib
from quelmark.cli import main
status = main(sys.argv[1:])
print(memory_mib(), file=sys.stderr)
sys.exit(status)
"""


def run_analyze(map_path: Path, json_out: Path) -> tuple[float, float]:
    """Seconds and peak RSS (MiB) of one `quelmark analyze` in a child process."""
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
    return seconds, float(proc.stderr.strip().splitlines()[-1])


def main() -> None:
    path = large_map()
    json_out = OUT_DIR / "analyze_report.json"
    seconds, peak = min(run_analyze(path, json_out) for _ in range(3))
    split_s, _ = best_of(3, lambda: path.read_text(encoding="utf-8").splitlines())
    print(
        f"quelmark analyze: {path.name} -> {json_out.name} "
        f"({json_out.stat().st_size / 1e6:.1f} MB JSON)"
    )
    report("whole analyze command", seconds, split_s, "baseline: read and split the map (host)")
    print(f"{'analyze peak memory (RSS of the command)':<44} {peak:9.1f} MiB")


if __name__ == "__main__":
    main()
