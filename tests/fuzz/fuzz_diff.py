"""Fuzz harness for the build comparison's native readers: any two report
payloads (the JSON of a file, or other host values) are compared and their
console summary rendered, or refused with a host error, never a crash.

    python tests/fuzz/fuzz_diff.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/diff/ once.
"""

from harness_support import run, value_from_bytes

from quelmark.diff.region_diff import region_diff
from quelmark.diff.render_helpers.diff_console import render_diff_console_summary
from quelmark.diff.symbol_diff import symbol_diff

# What the host raises for a value it cannot take: too deep, circular, a
# number whose text is past the digit limit, a comparison of unlike values.
REFUSALS = (RecursionError, ValueError, TypeError, OverflowError)


def as_report(value: object) -> dict:
    """A report payload is a mapping (the loader sees to that); its parts are anything."""
    if isinstance(value, dict):
        return value
    return {"summary": {"utilization_by_region": value}, "symbols_summary": {"symbols": value}}


def fuzz_one(data: bytes) -> None:
    half = len(data) // 2
    current = as_report(value_from_bytes(data))
    baseline = as_report(value_from_bytes(data[half:]))
    for diff in (region_diff, symbol_diff):
        try:
            diff(current, baseline)
        except REFUSALS:
            pass
    # A diff payload is a mapping; what it holds comes from the reports.
    for payload in (current, {"status": "ok", "regions": current, "symbols": baseline}):
        try:
            render_diff_console_summary(payload)
        except REFUSALS:
            pass


if __name__ == "__main__":
    run(fuzz_one, "diff")
