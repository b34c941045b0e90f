"""Writing an output file whole or not at all, and telling an output that is an input."""

import os
import signal
import stat
import tempfile
import threading
from pathlib import Path

import pytest

from quelmark.errors import InputError
from quelmark.outputs.pathing import find_input_clash, find_output_problem, write_output


def write_text(text):
    return lambda path: path.write_text(text)


@pytest.mark.parametrize("name", ["r.json", "r" * 250 + ".json"], ids=["short", "longest"])
def test_new_file_gets_the_permissions_of_a_created_file(tmp_path, name):
    umask = os.umask(0o027)
    try:
        write_output("report", tmp_path / "deep" / name, write_text("new"))
    finally:
        os.umask(umask)
    written = tmp_path / "deep" / name
    assert written.read_text() == "new"
    assert stat.S_IMODE(written.stat().st_mode) == 0o640
    assert [p.name for p in written.parent.iterdir()] == [name]


def test_replaced_file_keeps_its_permissions(tmp_path):
    target = tmp_path / "r.json"
    target.write_text("old")
    target.chmod(0o604)
    write_output("report", target, write_text("new"))
    assert target.read_text() == "new" and stat.S_IMODE(target.stat().st_mode) == 0o604


def test_symbolic_link_keeps_pointing_at_the_replaced_file(tmp_path):
    target = tmp_path / "kept" / "r.json"
    target.parent.mkdir()
    target.write_text("old")
    link = tmp_path / "link.json"
    link.symlink_to(target)
    write_output("report", link, write_text("new"))
    assert link.is_symlink() and target.read_text() == "new"


@pytest.mark.parametrize(
    "error",
    [OSError(28, "No space left on device"), KeyError("not a file system error")],
    ids=["file_system_error", "other_error"],
)
def test_failed_write_leaves_the_previous_file_and_no_temporary(tmp_path, error):
    target = tmp_path / "r.json"
    target.write_text("previous")

    def write_half(path):
        path.write_text("{")
        raise error

    expected = InputError if isinstance(error, OSError) else KeyError
    with pytest.raises(expected):
        write_output("report", target, write_half)
    assert [p.name for p in tmp_path.iterdir()] == ["r.json"]
    assert target.read_text() == "previous"


def test_ctrl_c_as_the_temporary_file_is_made_leaves_none(tmp_path, monkeypatch):
    # The signal lands right after the file exists, before its name is known.
    make = tempfile.mkstemp

    def make_then_interrupt(*args, **kwargs):
        made = make(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGINT)
        return made

    monkeypatch.setattr(tempfile, "mkstemp", make_then_interrupt)
    target = tmp_path / "r.json"
    target.write_text("previous")
    with pytest.raises(KeyboardInterrupt):
        write_output("report", target, write_text("new"))
    assert [p.name for p in tmp_path.iterdir()] == ["r.json"]
    assert target.read_text() == "previous"


def test_pipe_is_written_in_place(tmp_path):
    # /dev/null and /dev/stdout alike: never replaced by a regular file.
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    got = []
    reader = threading.Thread(target=lambda: got.append(pipe.read_text()), daemon=True)
    reader.start()
    write_output("report", pipe, write_text("through"))
    reader.join(timeout=10)
    assert got == ["through"] and stat.S_ISFIFO(pipe.stat().st_mode)


def test_directory_in_the_way_is_an_input_error(tmp_path):
    (tmp_path / "r.json").mkdir()
    with pytest.raises(InputError, match=r"^cannot write report '.*r\.json': "):
        write_output("report", tmp_path / "r.json", write_text("new"))
    assert [p.name for p in tmp_path.iterdir()] == ["r.json"]


@pytest.fixture
def files(tmp_path):
    (tmp_path / "fw.map").write_text("map")
    (tmp_path / "other.json").write_text("{}")
    (tmp_path / "soft.json").symlink_to(tmp_path / "fw.map")
    os.link(tmp_path / "fw.map", tmp_path / "hard.json")
    return tmp_path


@pytest.mark.parametrize(
    ("output", "clash"),
    [
        ("fw.map", True),
        ("soft.json", True),
        ("hard.json", True),
        ("other.json", False),
        ("missing.json", False),
        (None, False),
    ],
)
def test_output_that_is_an_input_is_found(files, output, clash):
    found = find_input_clash(
        [("--json-out", None if output is None else files / output)],
        [("map file", files / "fw.map"), ("linker file", None), ("ELF file", files / "gone")],
    )
    if clash:
        assert found == (
            f"--json-out '{files / output}' is the map file '{files / 'fw.map'}': "
            "an output never replaces an input"
        )
    else:
        assert found is None


KINDS = {"--json-out": "JSON report", "--diag-archive": "diagnostics archive"}

OUTPUT_CASES = {
    "free": ([("--json-out", "r.json"), ("--diag-archive", "new/deeper/d.zip")], None),
    "devices_twice": ([("--json-out", os.devnull), ("--diag-archive", os.devnull)], None),
    "no_path": ([("--json-out", "r.json"), ("--diag-archive", None)], None),
    "a_directory": (
        [("--json-out", "r.json"), ("--diag-archive", "dir")],
        "cannot write diagnostics archive 'dir': Is a directory",
    ),
    "parent_a_file": (
        [("--json-out", "fw.map/r.json")],
        "cannot write JSON report 'fw.map/r.json': Not a directory",
    ),
    "ancestor_a_file": (
        [("--json-out", "fw.map/a/b/r.json")],
        "cannot write JSON report 'fw.map/a/b/r.json': Not a directory",
    ),
    "same_name": (
        [("--json-out", "r.json"), ("--diag-archive", "r.json")],
        "--diag-archive 'r.json' is the file of --json-out 'r.json'",
    ),
    "same_file_not_made_yet": (
        [("--json-out", "new/r.json"), ("--diag-archive", "new/x/../r.json")],
        "--diag-archive 'new/x/../r.json' is the file of --json-out 'new/r.json'",
    ),
    "symbolic_link": (
        [("--json-out", "fw.map"), ("--diag-archive", "soft.json")],
        "--diag-archive 'soft.json' is the file of --json-out 'fw.map'",
    ),
    "hard_link": (
        [("--json-out", "hard.json"), ("--diag-archive", "fw.map")],
        "--diag-archive 'fw.map' is the file of --json-out 'hard.json'",
    ),
    "link_in_a_loop": (
        [("--json-out", "loop.json")],
        "cannot write JSON report 'loop.json': Too many levels of symbolic links",
    ),
    "link_to_a_file_not_made_yet": (
        [("--json-out", "dangling.json"), ("--diag-archive", "later/r.json")],
        "--diag-archive 'later/r.json' is the file of --json-out 'dangling.json'",
    ),
}


@pytest.mark.parametrize(("outputs", "message"), OUTPUT_CASES.values(), ids=OUTPUT_CASES.keys())
def test_output_that_cannot_be_written_is_found_before_anything_is_made(
    files, monkeypatch, outputs, message
):
    monkeypatch.chdir(files)
    (files / "dir").mkdir()
    (files / "dangling.json").symlink_to(files / "later" / "r.json")
    (files / "loop.json").symlink_to(files / "loop.json")
    before = sorted(files.rglob("*"))
    found = find_output_problem([(option, KINDS[option], path) for option, path in outputs])
    if message is None:
        assert found is None
    else:
        assert found.startswith(message) and "\n" not in found
    assert sorted(files.rglob("*")) == before


@pytest.mark.skipif(not Path("/proc/self/fd").is_dir(), reason="no /proc file system")
def test_directory_nobody_may_write_in(files, monkeypatch):
    # What a directory the user may not write gives (a test run as root writes anywhere).
    monkeypatch.setattr(os, "access", lambda path, mode, **kw: False)
    assert find_output_problem([("--json-out", "JSON report", files / "new/r.json")]) == (
        f"cannot write JSON report '{files / 'new/r.json'}': Permission denied"
    )
    # A pipe is written in place: the directory its name resolves into is no matter.
    read_end, write_end = os.pipe()
    try:
        pipe = f"/proc/self/fd/{write_end}"
        assert find_output_problem([("--json-out", "JSON report", pipe)]) is None
    finally:
        os.close(read_end)
        os.close(write_end)
