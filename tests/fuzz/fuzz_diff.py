"""Fuzz harness for the build comparison: any two report payloads (the JSON of a
file, or other host values) go through the native readers and the console
summary, which refuse them with a host error or answer, never crash; and the
same bytes as two report files go through `quelmark diff`, which exits 0 or 2
(never 3, a fault of its own) and writes only JSON that holds no NaN or Infinity.

    python tests/fuzz/fuzz_diff.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/diff/ once. A seed holding two reports separated by a line holding a
form feed gives them as the current and the baseline report; any other input
is the current report, its second half the baseline.
"""

import contextlib
import io
import tempfile
from pathlib import Path

from harness_support import run, value_from_bytes
from strict_json import read_json

from quelmark.cli import EXIT_OK, EXIT_USAGE, main
from quelmark.diff.region_diff import region_diff
from quelmark.diff.render_helpers.diff_console import render_diff_console_summary
from quelmark.diff.symbol_diff import symbol_diff

# What the host raises for a value it cannot take: too deep, circular, a
# number whose text is past the digit limit, a comparison of unlike values.
REFUSALS = (RecursionError, ValueError, TypeError, OverflowError)

SEPARATOR = b"\n\f\n"


def as_report(value: object) -> dict:
    """A report payload is a mapping (the loader sees to that); its parts are anything."""
    if isinstance(value, dict):
        return value
    return {"summary": {"utilization_by_region": value}, "symbols_summary": {"symbols": value}}


def sides(data: bytes) -> tuple[bytes, bytes]:
    current, found, baseline = data.partition(SEPARATOR)
    return (current, baseline) if found else (data, data[len(data) // 2 :])


def compare_files(current: bytes, baseline: bytes) -> None:
    """`quelmark diff` of the two texts as files: status 0 or 2, one error line, strict JSON."""
    with tempfile.TemporaryDirectory(prefix="fuzz_") as scratch:
        work = Path(scratch)
        (work / "c.json").write_bytes(current)
        (work / "b.json").write_bytes(baseline)
        (work / "q.toml").write_text("")
        out, err = io.StringIO(), io.StringIO()
        args = ["diff", str(work / "c.json"), str(work / "b.json"), "--json-out",
                str(work / "d.json"), "--config", str(work / "q.toml")]  # fmt: skip
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = main(args)
        if status not in (EXIT_OK, EXIT_USAGE):
            raise AssertionError(f"diff exited {status}: {err.getvalue()}")
        if err.getvalue().count("\n") > 1:
            raise AssertionError(f"more than one error line: {err.getvalue()}")
        if (work / "d.json").exists():
            read_json(work / "d.json")


def fuzz_one(data: bytes) -> None:
    current_bytes, baseline_bytes = sides(data)
    current = as_report(value_from_bytes(current_bytes))
    baseline = as_report(value_from_bytes(baseline_bytes))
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
    compare_files(current_bytes, baseline_bytes)


if __name__ == "__main__":
    run(fuzz_one, "diff")
