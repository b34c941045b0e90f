"""Shared pieces of the benchmarks: timing, peak memory and the large inputs."""

from __future__ import annotations

import gc
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from bench.gen_gnu_map import generate

OUT_DIR = Path(__file__).resolve().parent / "out"
SYMBOLS = 200_000
SECTIONS = 2_000


def large_map() -> Path:
    """The generated 200,000-symbol map, made once and kept under bench/out/."""
    path = OUT_DIR / f"gnu_{SYMBOLS}_{SECTIONS}.map"
    if not path.exists():
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        generate(path, symbols=SYMBOLS, sections=SECTIONS, seed=0)
    return path


def best_of(runs: int, fn: Callable[[], Any]) -> tuple[float, Any]:
    """The fastest of `runs` timed calls, and the last result."""
    best = float("inf")
    result = None
    for _ in range(runs):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def memory_mib(field: str = "VmHWM") -> float:
    """A memory figure of this process from /proc/self/status, in MiB: VmHWM is
    the peak resident memory of the running program (a new program starts it
    afresh, unlike the rusage figure, which carries the parent's peak over)."""
    with open("/proc/self/status", encoding="ascii") as status:
        line = next(line for line in status if line.startswith(field + ":"))
    return int(line.split()[1]) / 1024


def report(name: str, seconds: float, baseline: float, baseline_name: str) -> None:
    print(f"{name:<44} {seconds * 1000:9.1f} ms")
    print(f"{baseline_name:<44} {baseline * 1000:9.1f} ms")
    print(f"{'ratio (baseline / measured)':<44} {baseline / seconds:9.1f} x")
