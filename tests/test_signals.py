"""What Ctrl-C and SIGTERM do to a run that is writing its report: it stops
promptly, removes its temporary file, leaves the previous report whole and
exits 130 (one line) or 143; and to one whose native modules are still loading."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from child_signals import stop_signals_as_by_default

from quelmark.config import load_config
from quelmark.domain import BuildArtifactSet
from quelmark.outputs.json_report import _stream_json_report
from quelmark.pipeline import analyze

ROOT = Path(__file__).resolve().parents[1]

# Enough symbols for a report of about 33 MB, written over many chunks.
SYMBOLS = 50_000


@pytest.fixture(scope="module")
def large_map(tmp_path_factory):
    path = tmp_path_factory.mktemp("large") / "firmware.map"
    subprocess.run(
        [sys.executable, str(ROOT / "bench" / "gen_gnu_map.py"), str(path),
         "--symbols", str(SYMBOLS)],
        check=True,
        capture_output=True,
    )  # fmt: skip
    return path


def temporaries(directory):
    return [name for name in os.listdir(directory) if name.endswith(".tmp")]


@pytest.mark.parametrize(
    ("signum", "status", "err"),
    [
        pytest.param(signal.SIGINT, 130, "quelmark: interrupted\n", id="ctrl_c"),
        pytest.param(signal.SIGTERM, 143, "", id="sigterm"),
    ],
)
def test_signal_while_the_report_is_written_leaves_the_previous_one(
    quelmark_command, large_map, tmp_path, signum, status, err
):
    report = tmp_path / "report.json"
    report.write_text("previous")
    proc = subprocess.Popen(
        [quelmark_command, "analyze", "--map", str(large_map), "--json-out", str(report)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=stop_signals_as_by_default,
    )
    try:
        deadline = time.monotonic() + 120
        while not temporaries(tmp_path):
            assert proc.poll() is None, proc.stderr.read()
            assert time.monotonic() < deadline
            time.sleep(0.0005)
        # Held still while the report is half written, then signalled there.
        proc.send_signal(signal.SIGSTOP)
        os.waitid(os.P_PID, proc.pid, os.WSTOPPED | os.WEXITED | os.WNOWAIT)
        assert temporaries(tmp_path), "the report was whole before the signal"
        proc.send_signal(signum)
        proc.send_signal(signal.SIGCONT)
        _, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, stderr) == (status, err)
    assert os.listdir(tmp_path) == ["report.json"]
    assert report.read_text() == "previous"


class Stop(Exception):
    pass


def test_report_writer_stops_at_the_next_chunk(large_map, tmp_path):
    # The native writer hands the file its text in chunks; the host's file runs
    # the signal handlers between them. A signal while the symbols are written
    # (no host code runs there otherwise) stops the write at the next chunk,
    # not after the whole report.
    run = analyze(BuildArtifactSet(map_path=large_map), load_config(None))
    whole = tmp_path / "whole.json"
    with open(whole, "wb") as file:
        _stream_json_report(file, run.report)
    text = whole.read_bytes()
    symbols_start = text.index(b'\n    "symbols": [')
    symbols_end = text.index(b'\n    "top_objects_by_size"')
    assert symbols_end - symbols_start > 8 << 20
    path = tmp_path / "report.json"

    def stop_among_the_symbols(signum, frame):
        if path.stat().st_size > symbols_start + (2 << 20):
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise Stop

    previous = signal.signal(signal.SIGALRM, stop_among_the_symbols)
    try:
        with open(path, "wb") as file, pytest.raises(Stop):
            signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
            _stream_json_report(file, run.report)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert path.stat().st_size < symbols_end


# The command's start in a child: once the stop signals are armed, a timer sends
# the signal 1 ms into loading a native module, which imports the host's HTTP
# client as it loads, so the signal lands while it loads.
_STOPPED_WHILE_LOADING = """
import os, signal, sys
from quelmark.process import run_command

def load_main():
    signum = getattr(signal, sys.argv[1])
    signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signum))
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    import quelmark.monitoring.usage_telemetry
    return lambda: 0

run_command(load_main)
"""


@pytest.mark.parametrize(
    ("signum", "status", "err"),
    [("SIGINT", 130, "quelmark: interrupted\n"), ("SIGTERM", 143, "")],
)
def test_signal_while_a_native_module_loads_stops_the_run(signum, status, err):
    """A native module stopped while it loads raises an ImportError from the
    signal: the run was stopped, it has no fault (exit status 3)."""
    child = subprocess.run(
        [sys.executable, "-c", _STOPPED_WHILE_LOADING, signum],
        capture_output=True,
        text=True,
        timeout=60,
        preexec_fn=stop_signals_as_by_default,
    )
    assert (child.returncode, child.stderr) == (status, err)


# A command whose stop signal lands while a generator is finalised, where
# Python can only report it; with "again", a second signal follows later.
_STOP_IN_A_FINALISER = """
import os, signal, sys
from quelmark.process import run_command

signum = getattr(signal, sys.argv[1])

def steps():
    try:
        yield
    finally:
        os.kill(os.getpid(), signum)
        sum(range(3))

def main():
    running = steps()
    next(running)
    del running
    print("went on", flush=True)
    if sys.argv[2] == "again":
        os.kill(os.getpid(), signum)
        sum(range(3))
        print("went on after the second", flush=True)
    return 0

run_command(lambda: main)
"""


@pytest.mark.parametrize("again", ["once", "again"])
@pytest.mark.parametrize(
    ("signum", "status", "err"),
    [("SIGINT", 130, "quelmark: interrupted\n"), ("SIGTERM", 143, "")],
)
def test_stop_that_lands_in_a_finaliser_is_not_lost(signum, status, err, again):
    """Python cannot raise it there: the run goes on, but ends with the signal's
    status and no traceback, and a second signal stops it where it stands."""
    child = subprocess.run(
        [sys.executable, "-c", _STOP_IN_A_FINALISER, signum, again],
        capture_output=True,
        text=True,
        timeout=60,
        preexec_fn=stop_signals_as_by_default,
    )
    assert (child.returncode, child.stderr, child.stdout) == (status, err, "went on\n")
