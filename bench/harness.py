"""Shared pieces of the benchmarks: timing, peak memory and the large inputs."""

from __future__ import annotations

import gc
import resource
import sys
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


def peak_rss_mib() -> float:
    """Peak resident memory of this process so far, in MiB."""
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak / (1024 * 1024) if sys.platform == "darwin" else peak / 1024


def report(name: str, seconds: float, baseline: float, baseline_name: str) -> None:
    print(f"{name:<44} {seconds * 1000:9.1f} ms")
    print(f"{baseline_name:<44} {baseline * 1000:9.1f} ms")
    print(f"{'ratio (baseline / measured)':<44} {baseline / seconds:9.1f} x")
