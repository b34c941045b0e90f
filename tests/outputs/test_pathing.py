"""Writing an output file whole or not at all, and telling an output that is an input."""

import errno
import fcntl
import os
import shutil
import signal
import socket
import stat
import tempfile
import threading
import time
import types
from pathlib import Path

import pytest

from quelmark.errors import InputError
from quelmark.outputs.pathing import find_input_clash, find_output_problem, write_output


def write_text(text):
    return lambda file: file.write(text.encode())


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

    def write_half(file):
        file.write(b"{")
        raise error

    expected = InputError if isinstance(error, OSError) else KeyError
    with pytest.raises(expected):
        write_output("report", target, write_half)
    assert [p.name for p in tmp_path.iterdir()] == ["r.json"]
    assert target.read_text() == "previous"


def test_read_only_file_is_refused_and_left_as_it_is(tmp_path):
    target = tmp_path / "r.json"
    target.write_text("previous")
    target.chmod(0o444)
    inode = target.stat().st_ino
    with pytest.raises(InputError, match=r"^cannot write report '.*r\.json': Permission denied$"):
        write_output("report", target, write_text("new"))
    assert target.read_text() == "previous" and target.stat().st_ino == inode
    assert [p.name for p in tmp_path.iterdir()] == ["r.json"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root")
@pytest.mark.parametrize(
    ("mode", "found"),
    [(0o644, "cannot write JSON report 'r.json': Permission denied"), (0o666, None)],
    ids=["owner_alone_may_write", "anyone_may_write"],
)
def test_file_of_another_user_is_judged_by_its_permissions(monkeypatch, mode, found):
    # Root's file, looked at by a user who may write in its directory.
    directory = Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        directory.chmod(0o777)
        (directory / "r.json").write_text("{}")
        (directory / "r.json").chmod(mode)
        monkeypatch.chdir(directory)
        os.seteuid(65534)
        try:
            assert find_output_problem([("--json-out", "JSON report", "r.json")]) == found
        finally:
            os.seteuid(0)
    finally:
        shutil.rmtree(directory)


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raising KeyboardInterrupt, Python's own handling, which a test run
    started with Ctrl-C ignored (`nohup make test &`, a script's background job)
    does not have."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_as_the_temporary_file_is_made_leaves_none(tmp_path, monkeypatch, ctrl_c_raises):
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
    (tmp_path / "locked.json").write_text("{}")
    (tmp_path / "locked.json").chmod(0o444)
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


@pytest.mark.parametrize(
    ("link", "output", "clash"),
    [
        pytest.param("gone.toml", "quelmark.toml", True, id="the_link"),
        pytest.param("gone.toml", "gone.toml", True, id="where_it_leads"),
        pytest.param("quelmark.toml", "quelmark.toml", True, id="link_loop"),
        pytest.param("gone.toml", "other.json", False, id="another_file"),
        # A link that leads somewhere is no link to nothing.
        pytest.param(os.devnull, os.devnull, False, id="link_to_a_device"),
    ],
)
def test_output_written_through_an_input_link_to_nothing_is_found(tmp_path, link, output, clash):
    """A configuration that links to nothing was meant to be read: an output
    written through the link would stand where that file belongs."""
    (tmp_path / "quelmark.toml").symlink_to(link)
    found = find_input_clash(
        [("--json-out", tmp_path / output)], [("configuration file", tmp_path / "quelmark.toml")]
    )
    if clash:
        assert found == (
            f"--json-out '{tmp_path / output}' is the configuration file "
            f"'{tmp_path / 'quelmark.toml'}': an output never replaces an input"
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
    # Writing one output would make the other impossible.
    "inside_the_other_not_made_yet": (
        [("--json-out", "new/r.json"), ("--diag-archive", "new/r.json/d.zip")],
        "--diag-archive 'new/r.json/d.zip' lies inside --json-out 'new/r.json': "
        "one output cannot be the directory of another",
    ),
    "the_directory_of_the_other": (
        [("--json-out", "new/a/r.json"), ("--diag-archive", "new/x/../a")],
        "--json-out 'new/a/r.json' lies inside --diag-archive 'new/x/../a'",
    ),
    "inside_the_other_through_a_link": (
        [("--json-out", "dangling.json"), ("--diag-archive", "later/r.json/d.zip")],
        "--diag-archive 'later/r.json/d.zip' lies inside --json-out 'dangling.json'",
    ),
    "inside_an_existing_file": (
        [("--json-out", "other.json"), ("--diag-archive", "other.json/d.zip")],
        "cannot write diagnostics archive 'other.json/d.zip': Not a directory",
    ),
    # Its owner took every write permission away: replacing it would drop that.
    "read_only_file": (
        [("--json-out", "locked.json")],
        "cannot write JSON report 'locked.json': Permission denied",
    ),
    "read_only_file_through_a_link": (
        [("--diag-archive", "to_locked.json")],
        "cannot write diagnostics archive 'to_locked.json': Permission denied",
    ),
    "one_name_the_start_of_the_other": (
        [("--json-out", "new/r"), ("--diag-archive", "new/r.zip")],
        None,
    ),
    # A path whose text names a directory, which resolving it would forget.
    "trailing_separator_nothing_there": (
        [("--json-out", "new/")],
        "cannot write JSON report 'new/': Is a directory",
    ),
    "trailing_separator_after_a_file": (
        [("--json-out", "other.json/")],
        "cannot write JSON report 'other.json/': Not a directory",
    ),
    "last_component_a_dot": (
        [("--diag-archive", "new/.")],
        "cannot write diagnostics archive 'new/.': Is a directory",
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
    (files / "to_locked.json").symlink_to(files / "locked.json")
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


# ---- a file system mounted read-only ----


@pytest.fixture
def read_only_mount(files, monkeypatch):
    """`files` as on a file system mounted read-only: the system tells so, and
    no process may write there, root included."""
    statvfs, access = os.statvfs, os.access

    def is_below(path):
        return Path(os.path.realpath(path)).is_relative_to(files)

    def read_only_statvfs(path):
        return types.SimpleNamespace(f_flag=os.ST_RDONLY) if is_below(path) else statvfs(path)

    def no_write_below(path, mode, **kwargs):
        if is_below(path) and mode & os.W_OK:
            return False
        return access(path, mode, **kwargs)

    monkeypatch.setattr(os, "statvfs", read_only_statvfs)
    monkeypatch.setattr(os, "access", no_write_below)
    monkeypatch.chdir(files)
    return files


# Each refused for the mount, before any permission: so says the system.
ON_A_READ_ONLY_MOUNT = ["other.json", "locked.json", "new.json", "new/r.json"]


@pytest.mark.parametrize("name", ON_A_READ_ONLY_MOUNT)
def test_output_on_a_read_only_file_system_is_refused_for_it(read_only_mount, name):
    assert find_output_problem([("--json-out", "JSON report", name)]) == (
        f"cannot write JSON report '{name}': Read-only file system"
    )


@pytest.mark.parametrize("name", ["other.json", "locked.json"])
def test_existing_file_on_a_read_only_file_system_is_left_as_it_is(read_only_mount, name):
    before = (read_only_mount / name).read_bytes()
    message = rf"^cannot write report '{name}': Read-only file system$"
    with pytest.raises(InputError, match=message):
        write_output("report", name, write_text("new"))
    assert (read_only_mount / name).read_bytes() == before


# ---- outputs named by an open descriptor: /dev/stdout, /dev/fd/N, /proc/self/fd/N ----

needs_descriptor_paths = pytest.mark.skipif(
    not Path("/proc/self/fd").is_dir(), reason="no /proc file system"
)

HEADER = b"HEADER\n"


@pytest.fixture
def temp_dir(tmp_path, monkeypatch):
    """Where the temporary files of outputs written into descriptors go."""
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    return temp


@pytest.fixture
def descriptors(tmp_path, monkeypatch):
    """Descriptors as a shell opens them (`9>> log`, `8< log`) and the number
    of one that is not open; the working directory holds `log`."""
    monkeypatch.chdir(tmp_path)
    log = tmp_path / "log"
    log.write_bytes(HEADER)
    opened = {
        "log": os.open(log, os.O_WRONLY | os.O_APPEND),
        "read_only": os.open(log, os.O_RDONLY),
        "log_opened_again": os.open(log, os.O_WRONLY),
        "log_appended_again": os.open(log, os.O_WRONLY | os.O_APPEND),
    }
    opened["log_duplicated"] = os.dup(opened["log"])
    opened["log_opened_again_duplicated"] = os.dup(opened["log_opened_again"])
    os.lseek(opened["log_opened_again"], 2, os.SEEK_SET)
    closed = os.open(os.devnull, os.O_RDONLY)
    os.close(closed)
    yield {**opened, "closed": closed}
    for fd in opened.values():
        os.close(fd)


def symlink(link, target):
    link.symlink_to(target)
    return str(link)


# The names an output may give one open descriptor `fd`.
DESCRIPTOR_NAMES = {
    "dev_fd": lambda tmp, fd: f"/dev/fd/{fd}",
    "proc_self_fd": lambda tmp, fd: f"/proc/self/fd/{fd}",
    "link_to_it": lambda tmp, fd: symlink(tmp / "out.json", f"/dev/fd/{fd}"),
    "in_a_linked_directory": lambda tmp, fd: f"{symlink(tmp / 'fds', '/proc/self/fd')}/{fd}",
}


@needs_descriptor_paths
@pytest.mark.parametrize("name", DESCRIPTOR_NAMES.values(), ids=DESCRIPTOR_NAMES.keys())
def test_descriptor_appended_to_keeps_what_its_file_held(tmp_path, temp_dir, descriptors, name):
    log = tmp_path / "log"
    inode = log.stat().st_ino
    target = name(tmp_path, descriptors["log"])
    write_output("report", target, write_text("new"))
    write_output("archive", target, write_text("+more"))
    assert log.read_bytes() == HEADER + b"new+more" and log.stat().st_ino == inode
    assert os.listdir(temp_dir) == []
    assert Path(target).is_symlink()  # /proc/self/fd/N is one too: never replaced


def file_at_offset_3(tmp_path, opened):
    log = tmp_path / "log"
    log.write_bytes(HEADER)
    opened.append(os.open(log, os.O_RDWR))
    os.lseek(opened[-1], 3, os.SEEK_SET)
    return opened[-1], lambda: (log.read_bytes(), os.lseek(opened[-1], 0, os.SEEK_CUR))


def pipe(tmp_path, opened):
    opened.extend(os.pipe())
    return opened[-1], lambda: (os.read(opened[-2], 100), None)


@needs_descriptor_paths
@pytest.mark.parametrize(
    ("open_descriptor", "afterwards"),
    [(file_at_offset_3, (b"HEAnew\n", 6)), (pipe, (b"new", None))],
    ids=["file_at_an_offset", "pipe"],
)
def test_descriptor_is_written_where_it_stands(tmp_path, temp_dir, open_descriptor, afterwards):
    opened = []
    try:
        fd, read_back = open_descriptor(tmp_path, opened)
        write_output("report", f"/dev/fd/{fd}", write_text("new"))
        assert read_back() == afterwards
    finally:
        for fd in opened:
            os.close(fd)


@needs_descriptor_paths
@pytest.mark.parametrize(
    "error",
    [OSError(28, "No space left on device"), KeyboardInterrupt()],
    ids=["file_system_error", "ctrl_c"],
)
def test_failed_write_leaves_the_descriptor_untouched_and_no_temporary(
    tmp_path, temp_dir, descriptors, error
):
    def write_half(file):
        file.write(b"{")
        raise error

    expected = InputError if isinstance(error, OSError) else KeyboardInterrupt
    with pytest.raises(expected):
        write_output("report", f"/dev/fd/{descriptors['log']}", write_half)
    assert (tmp_path / "log").read_bytes() == HEADER
    assert os.listdir(temp_dir) == []


DESCRIPTOR_CASES = {
    "not_open": (
        [("--json-out", "/dev/fd/{closed}")],
        "cannot write JSON report '/dev/fd/{closed}': Bad file descriptor",
    ),
    "open_only_for_reading": (
        [("--json-out", "/proc/self/fd/{read_only}")],
        "cannot write JSON report '/proc/self/fd/{read_only}': Bad file descriptor",
    ),
    # Both are written in place, one after the other: neither replaces the file.
    "both_into_one_descriptor": (
        [("--json-out", "/dev/fd/{log}"), ("--diag-archive", "/proc/self/fd/{log}")],
        None,
    ),
    # One file through two offsets: the second output would overwrite the first.
    "one_file_opened_twice": (
        [("--json-out", "/dev/fd/{log}"), ("--diag-archive", "/dev/fd/{log_opened_again}")],
        "--diag-archive '/dev/fd/{log_opened_again}' is the file of --json-out '/dev/fd/{log}': "
        "each output needs a file of its own",
    ),
    # One offset (`2>&1`), or each write at the end: one follows the other.
    "one_file_through_duplicates": (
        [
            ("--json-out", "/dev/fd/{log_opened_again}"),
            ("--diag-archive", "/dev/fd/{log_opened_again_duplicated}"),
        ],
        None,
    ),
    "one_file_appended_to_twice": (
        [("--json-out", "/dev/fd/{log}"), ("--diag-archive", "/dev/fd/{log_appended_again}")],
        None,
    ),
    # Replacing the file would cut the descriptor off from it.
    "over_the_file_behind_the_other": (
        [("--json-out", "/dev/fd/{log}"), ("--diag-archive", "log")],
        "--diag-archive 'log' is the file of --json-out '/dev/fd/{log}': "
        "each output needs a file of its own",
    ),
}


@needs_descriptor_paths
@pytest.mark.parametrize(
    ("outputs", "message"), DESCRIPTOR_CASES.values(), ids=DESCRIPTOR_CASES.keys()
)
def test_output_into_a_descriptor_is_checked_before_anything_is_made(descriptors, outputs, message):
    def states():
        # What the user's descriptors hold, which telling them apart must not change.
        return [
            (fcntl.fcntl(fd, fcntl.F_GETFL), os.lseek(fd, 0, os.SEEK_CUR))
            for name, fd in descriptors.items()
            if name != "closed"
        ]

    before = states()
    found = find_output_problem(
        [(option, KINDS[option], path.format(**descriptors)) for option, path in outputs]
    )
    assert found == (None if message is None else message.format(**descriptors))
    assert states() == before


def non_blocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    return fd


def read_until_closed(fd):
    data = b""
    while chunk := os.read(fd, 1 << 16):
        data += chunk
    return data


def non_blocking_pipe(opened):
    opened.extend(os.pipe())
    return non_blocking(opened[-1]), opened[-2]


def non_blocking_socket(opened):
    opened.extend(end.detach() for end in socket.socketpair())
    return non_blocking(opened[-1]), opened[-2]


@needs_descriptor_paths
@pytest.mark.parametrize(
    "open_pair", [non_blocking_pipe, non_blocking_socket], ids=["pipe", "socket"]
)
def test_non_blocking_descriptor_waits_for_a_slow_reader(temp_dir, open_pair):
    # Far more than the pipe or socket holds, read only after a while.
    output = bytes(range(256)) * 16384
    opened = []
    try:
        write_end, read_end = open_pair(opened)
        got = []

        def read_slowly():
            time.sleep(0.5)
            got.append(read_until_closed(read_end))

        reader = threading.Thread(target=read_slowly, daemon=True)
        reader.start()
        write_output("report", f"/dev/fd/{write_end}", lambda file: file.write(output))
        # The flag is the user's, shared with every process holding the descriptor.
        assert fcntl.fcntl(write_end, fcntl.F_GETFL) & os.O_NONBLOCK
        os.close(opened.pop(opened.index(write_end)))
        reader.join(timeout=60)
    finally:
        for fd in opened:
            os.close(fd)
    assert got == [output]


def pipe_read_back(tmp_path, opened):
    read_end, write_end = os.pipe()
    opened.extend((read_end, write_end))
    got = []
    reader = threading.Thread(target=lambda: got.append(read_until_closed(read_end)), daemon=True)
    reader.start()

    def read_back():
        os.close(opened.pop(opened.index(write_end)))
        reader.join(timeout=60)
        return got[0]

    return write_end, read_back


def log_read_back(tmp_path, opened):
    log = tmp_path / "log"
    log.write_bytes(HEADER)
    opened.append(os.open(log, os.O_WRONLY | os.O_APPEND))
    return opened[-1], lambda: log.read_bytes().removeprefix(HEADER)


@needs_descriptor_paths
@pytest.mark.parametrize("open_descriptor", [pipe_read_back, log_read_back], ids=["pipe", "file"])
def test_descriptor_is_written_without_a_usable_temporary_directory(
    tmp_path, monkeypatch, open_descriptor
):
    # No usable temporary directory, as where /tmp is read-only.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "missing"))
    opened = []
    try:
        fd, read_back = open_descriptor(tmp_path, opened)
        write_output("report", f"/dev/fd/{fd}", write_text("new"))
        assert read_back() == b"new"
    finally:
        for fd in opened:
            os.close(fd)


@needs_descriptor_paths
@pytest.mark.skipif(
    not Path("/dev/shm").is_dir() or Path("/dev/shm").stat().st_dev == Path("/tmp").stat().st_dev,
    reason="no second file system to hold the temporary file",
)
def test_file_behind_a_descriptor_takes_what_a_full_temporary_directory_cannot(
    tmp_path, monkeypatch, descriptors
):
    temp = Path(tempfile.mkdtemp(dir="/dev/shm"))
    monkeypatch.setattr(tempfile, "tempdir", str(temp))

    def write_unless_full(file):
        if Path(str(file.name)).parent == temp:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        file.write(b"new")

    try:
        write_output("report", f"/dev/fd/{descriptors['log']}", write_unless_full)
        assert os.listdir(temp) == []
    finally:
        shutil.rmtree(temp)
    assert (tmp_path / "log").read_bytes() == HEADER + b"new"
