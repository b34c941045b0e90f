"""Writing an output file whole or not at all, and telling an output that is an input."""

import os
import stat
import threading

import pytest

from quelmark.errors import InputError
from quelmark.outputs.pathing import find_input_clash, write_output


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
