"""Inputs that are pipes, not regular files: a named pipe (FIFO) given by its path,
/dev/stdin, /dev/fd/N and /proc/self/fd/N fed by a pipe. Each is opened once and
read to its end, so its writer finishes, and the run prints and writes exactly what
it does for the same bytes in a regular file of the same name. Every run has a
timeout: one that waits forever on an input fails its test, never hangs the suite."""

import json
import os
import signal
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest
from child_signals import stop_signals_as_by_default

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"

# Seconds a run or a writer may take; a run that waits on an input never ends.
TIMEOUT = 60

# Copies a file into a path (a FIFO) or, without one, to standard output; exits
# non-zero when its reader goes before the end (a broken pipe).
WRITER = """\
import shutil, sys
with open(sys.argv[1], "rb") as source:
    if len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as target:
            shutil.copyfileobj(source, target)
    else:
        shutil.copyfileobj(source, sys.stdout.buffer)
        sys.stdout.flush()
"""

# A scatter file, told by its content when its name has no extension.
SCATTER = b"""\
LR_IROM1 0x08000000 0x00080000 {
  ER_IROM1 0x08000000 0x00080000 {
    *.o (RESET, +First)
    .ANY (+RO)
  }
  RW_IRAM1 0x20000000 0x00020000 {
    .ANY (+RW +ZI)
  }
}
"""

# Archive entries that tell when and where a run happened, not what it read.
ARCHIVE_CLOCK = {"manifest.json", "analysis_timing.json"}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, quelmark_command):
    """The bytes of each input a case may give: a map larger than a pipe's buffer
    (64 KiB), so a reader that stops early cuts its writer off, and the rest."""
    work = tmp_path_factory.mktemp("inputs")
    large_map = work / "large.map"
    subprocess.run(
        [sys.executable, str(ROOT / "bench" / "gen_gnu_map.py"), str(large_map),
         "--symbols", "2000", "--sections", "50"],
        check=True, capture_output=True, timeout=TIMEOUT,
    )  # fmt: skip
    baseline = work / "baseline.json"
    subprocess.run(
        [quelmark_command, "analyze",
         "--map", str(EXAMPLES / "baseline" / "firmware.map"), "--json-out", str(baseline)],
        check=True, capture_output=True, timeout=TIMEOUT,
    )  # fmt: skip
    return {
        "large_map": large_map.read_bytes(),
        "map": (EXAMPLES / "firmware.map").read_bytes(),
        "ld": (EXAMPLES / "firmware.ld").read_bytes(),
        "scatter": SCATTER,
        "elf": (EXAMPLES / "firmware.elf").read_bytes(),
        "config": (EXAMPLES / "quelmark.toml").read_bytes(),
        "baseline": baseline.read_bytes(),
        # Debug input is not read, only checked; larger than a pipe's buffer.
        "dwarf": bytes(range(256)) * 1024,
        "empty": b"",
    }


def start_writer(source, fifo=None, **popen):
    """A process copying `source` into the FIFO `fifo`, or to its standard output."""
    args = [sys.executable, "-c", WRITER, str(source)] + ([str(fifo)] if fifo else [])
    return subprocess.Popen(args, stderr=subprocess.PIPE, **popen)


def finish_writers(writers):
    """Each writer's exit status and error output; a writer still waiting on a pipe
    nobody reads is stopped, and fails."""
    ended = []
    for writer in writers:
        try:
            _, err = writer.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            writer.kill()
            _, err = writer.communicate()
        ended.append((writer.returncode, err.decode(errors="replace")))
    return ended


def run_command(quelmark_command, args, cwd, **popen):
    """The command's status, output and error output; TimeoutExpired fails the test."""
    proc = subprocess.run(
        [quelmark_command, *args], cwd=cwd, capture_output=True, timeout=TIMEOUT, **popen
    )
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def run_over(quelmark_command, cwd, files, args, *, fifos):
    """A run in `cwd` over files of the given names and contents: regular files, or
    FIFOs each fed by its own writer. The run, and each writer's end."""
    cwd.mkdir()
    writers = []
    try:
        for name, data in files.items():
            if not fifos:
                (cwd / name).write_bytes(data)
                continue
            source = cwd.parent / f"{cwd.name}-source-{name}"
            source.write_bytes(data)
            os.mkfifo(cwd / name)
            writers.append(start_writer(source, cwd / name))
        # A home apart from the run's folder: with the temporary folder below the real
        # home, the archive would name an input ~/.../files/x in one run and
        # ~/.../fifos/x in the other, not $WORKDIR/x in both.
        home = {**os.environ, "HOME": str(cwd.parent / "home")}
        result = run_command(quelmark_command, args, cwd, env=home)
    finally:
        ended = finish_writers(writers)
    return result, ended


def outputs(cwd):
    """The report and the archive entries, but those of the clock, a run left in `cwd`."""
    found = {"report": (cwd / "report.json").read_bytes()}
    archive = cwd / "diag.zip"
    if archive.exists():
        with zipfile.ZipFile(archive) as entries:
            for name in entries.namelist():
                if name not in ARCHIVE_CLOCK:
                    found[name] = entries.read(name)
    return found


ANALYZE_ARGS = ["analyze", "--json-out", "report.json", "--diag-archive", "diag.zip"]


@pytest.mark.parametrize(
    ("files", "args", "status", "says"),
    [
        pytest.param({"fw.map": "large_map"}, ["--map", "fw.map"], 0, "Quelmark Analysis Summary",
                     id="map"),
        pytest.param({"fw.map": "map", "layout": "ld"}, ["--map", "fw.map", "--linker", "layout"],
                     0, "Toolchain: gnu", id="linker_script_told_by_content"),
        pytest.param({"fw.map": "map", "layout": "scatter"},
                     ["--map", "fw.map", "--linker", "layout"], 0, "Toolchain: keil",
                     id="scatter_file_told_by_content"),
        pytest.param({"fw.map": "map", "fw.ld": "ld"}, ["--map", "fw.map", "--linker", "fw.ld"],
                     0, "Toolchain: gnu", id="linker_script_told_by_extension"),
        pytest.param({"fw.map": "map", "fw.elf": "elf", "debug": "dwarf"},
                     ["--map", "fw.map", "--elf", "fw.elf", "--dwarf", "debug"], 0,
                     "dwarf.not_implemented", id="elf_and_dwarf"),
        # The map a regular file: debug input is only checked, yet read to its end.
        pytest.param({"debug": "dwarf"}, ["--map", str(EXAMPLES / "firmware.map"), "--dwarf",
                     "debug"], 0, "dwarf.not_implemented", id="dwarf_alone"),
        pytest.param({"fw.map": "map", "base.json": "baseline", "q.toml": "config"},
                     ["--map", "fw.map", "--baseline", "base.json", "--config", "q.toml"], 0,
                     "Baseline Diff: ok", id="baseline_and_config"),
        pytest.param({"fw.map": "large_map", "fw.ld": "ld", "fw.elf": "elf", "debug": "dwarf",
                      "base.json": "baseline", "q.toml": "config"},
                     ["--map", "fw.map", "--linker", "fw.ld", "--elf", "fw.elf", "--dwarf",
                      "debug", "--baseline", "base.json", "--config", "q.toml"], 0,
                     "Baseline Diff: ok", id="every_input"),
        pytest.param({"fw.map": "elf"}, ["--map", "fw.map"], 2,
                     "quelmark: error: map file 'fw.map' is an ELF image, not a map: give it "
                     "with --elf", id="elf_image_given_as_map"),
        pytest.param({"fw.map": "empty"}, ["--map", "fw.map"], 2,
                     "quelmark: error: map file 'fw.map' holds nothing the map readers read",
                     id="empty_map"),
    ],
)  # fmt: skip
def test_fifo_inputs_give_the_run_of_regular_files(
    quelmark_command, inputs, tmp_path, files, args, status, says
):
    files = {name: inputs[kind] for name, kind in files.items()}
    args = [*ANALYZE_ARGS, *args]
    expected, _ = run_over(quelmark_command, tmp_path / "files", files, args, fifos=False)
    got, writers = run_over(quelmark_command, tmp_path / "fifos", files, args, fifos=True)
    assert expected[0] == status and says in expected[1] + expected[2]
    assert got == expected
    assert writers == [(0, "")] * len(files)
    if status != 2:
        assert outputs(tmp_path / "fifos") == outputs(tmp_path / "files")


def test_fifo_reports_compare_as_regular_files(quelmark_command, inputs, tmp_path):
    files = {"current.json": inputs["baseline"], "base.json": inputs["baseline"]}
    args = ["diff", "current.json", "base.json", "--json-out", "report.json"]
    expected, _ = run_over(quelmark_command, tmp_path / "files", files, args, fifos=False)
    got, writers = run_over(quelmark_command, tmp_path / "fifos", files, args, fifos=True)
    assert expected[0] == 0 and got == expected
    assert outputs(tmp_path / "fifos") == outputs(tmp_path / "files")
    assert writers == [(0, "")] * 2


def run_over_pipes(quelmark_command, cwd, files, args):
    """A run in `cwd` whose inputs come through pipes from writers of the given
    contents: `args` name the first pipe's end {0}, the second's {1} (the command
    has each at the same descriptor, and the first as its standard input too).
    The run, and each writer's end."""
    cwd.mkdir()
    writers = []
    try:
        for name, data in files.items():
            source = cwd.parent / f"{cwd.name}-source-{name}"
            source.write_bytes(data)
            writers.append(start_writer(source, stdout=subprocess.PIPE))
        ends = [writer.stdout.fileno() for writer in writers]
        args = [arg.format(*ends) for arg in args]
        with subprocess.Popen(
            [quelmark_command, *args],
            cwd=cwd,
            stdin=writers[0].stdout,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            pass_fds=ends,
        ) as proc:
            for writer in writers:
                writer.stdout.close()  # the command's copy is the only reader left
            try:
                out, err = proc.communicate(timeout=TIMEOUT)
            finally:
                proc.kill()
    finally:
        ended = finish_writers(writers)
    return (proc.returncode, out.decode(), err.decode()), ended


def without_inputs(cwd):
    """The JSON report a run left in `cwd`, but its input paths, which name the
    files as given."""
    payload = json.loads((cwd / "report.json").read_bytes())
    del payload["inputs"]
    return payload


@pytest.mark.parametrize(
    ("given", "linker"),
    [
        pytest.param(["--map", "/dev/stdin"], False, id="dev_stdin"),
        pytest.param(["--map", "/proc/self/fd/0"], False, id="proc_self_fd"),
        pytest.param(["--map", "/dev/fd/{0}", "--linker", "/dev/fd/{1}"], True,
                     id="dev_fd_as_process_substitution"),
    ],
)  # fmt: skip
def test_inputs_named_by_a_descriptor_give_the_run_of_regular_files(
    quelmark_command, inputs, tmp_path, given, linker
):
    files = {"fw.map": inputs["large_map"]} | ({"layout": inputs["scatter"]} if linker else {})
    args = ["analyze", "--json-out", "report.json"]
    as_files = [*args, "--map", "fw.map"] + (["--linker", "layout"] if linker else [])
    expected, _ = run_over(quelmark_command, tmp_path / "files", files, as_files, fifos=False)
    got, writers = run_over_pipes(quelmark_command, tmp_path / "pipes", files, [*args, *given])
    assert got == expected
    assert writers == [(0, "")] * len(files)
    assert without_inputs(tmp_path / "pipes") == without_inputs(tmp_path / "files")


@pytest.mark.parametrize(
    ("args", "signum", "status", "told"),
    [
        (["--map", "p"], signal.SIGINT, 130, b"quelmark: interrupted\n"),
        (["--map", str(EXAMPLES / "firmware.map"), "--json-out", "p"], signal.SIGINT, 130,
         b"quelmark: interrupted\n"),
        (["--map", str(EXAMPLES / "firmware.map"), "--diag-archive", "p"], signal.SIGTERM, 143,
         b""),
    ],
    ids=["input_waits_for_its_writer", "report_waits_for_its_reader",
         "archive_waits_for_its_reader"],
)  # fmt: skip
def test_signal_stops_a_run_waiting_for_a_fifo_partner(
    quelmark_command, tmp_path, args, signum, status, told
):
    # Opening a FIFO waits for its partner, as any reader or writer of it would
    # (the shell's `< p`, `> p`); Ctrl-C or SIGTERM ends the wait.
    os.mkfifo(tmp_path / "p")
    with subprocess.Popen(
        [quelmark_command, "analyze", *args],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=stop_signals_as_by_default,
    ) as proc:
        try:
            # Where the process sleeps, as the kernel names it: a reader of a FIFO
            # without writer, or a writer without reader, waits for its partner.
            wchan = Path(f"/proc/{proc.pid}/wchan")
            deadline = time.monotonic() + 20
            while (where := wchan.read_text()) != "wait_for_partner":
                if time.monotonic() > deadline:
                    if where == "0":
                        pytest.skip("this kernel does not tell where a process sleeps")
                    pytest.fail(f"the run does not wait in the FIFO's open but in {where!r}")
                assert proc.poll() is None
                time.sleep(0.01)
            proc.send_signal(signum)
            out, err = proc.communicate(timeout=TIMEOUT)
        finally:
            proc.kill()
    assert (proc.returncode, out, err) == (status, b"", told)
    assert not [path for path in tmp_path.iterdir() if path.name.endswith(".tmp")]


@pytest.mark.parametrize(
    ("args", "refusal"),
    [
        (["diff", "p", "p"], "baseline report 'p' is the current report 'p'"),
        (["analyze", "--map", "p", "--linker", "p"], "linker file 'p' is the map file 'p'"),
        (["analyze", "--map", "fw.map", "--config", "p", "--baseline", "p"],
         "configuration file 'p' is the baseline report 'p'"),
        (["analyze", "--map", "fw.map", "--elf", "p", "--json-out", "p"],
         "--json-out 'p' is the ELF file 'p': a pipe read as an input takes no output"),
    ],
    ids=["diff_reports", "map_and_linker", "config_and_baseline", "input_and_output"],
)  # fmt: skip
def test_one_fifo_given_twice_is_refused_before_it_is_opened(
    quelmark_command, inputs, tmp_path, args, refusal
):
    # Its second reader would wait for a writer that never comes, its writer
    # for a reader; no writer is started: nothing may open it.
    (tmp_path / "fw.map").write_bytes(inputs["large_map"])
    os.mkfifo(tmp_path / "p")
    status, out, err = run_command(quelmark_command, args, tmp_path)
    assert (status, out) == (2, "")
    assert err.startswith(f"quelmark: error: {refusal}") and err.count("\n") == 1


def test_stdin_pipe_given_twice_is_refused(quelmark_command):
    # The same pipe behind both names; a file behind them would be read twice.
    proc = subprocess.run(
        [quelmark_command, "diff", "/dev/stdin", "/proc/self/fd/0"],
        input=b"{}",
        capture_output=True,
        timeout=TIMEOUT,
    )
    assert proc.returncode == 2
    assert proc.stderr.decode() == (
        "quelmark: error: baseline report '/proc/self/fd/0' is the current report "
        "'/dev/stdin': a pipe gives its bytes to one input only\n"
    )
