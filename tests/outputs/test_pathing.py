"""Output paths: a file replaced only by a complete new one."""

import os
import stat

import pytest

from quelmark.outputs.pathing import replacing


class Failure(Exception):
    pass


def test_new_file_takes_the_place_of_the_old_one(tmp_path):
    path = tmp_path / "report.json"
    path.write_bytes(b"old")
    with replacing(path) as file:
        file.write(b"new")
        assert path.read_bytes() == b"old"
    assert path.read_bytes() == b"new"
    assert [p.name for p in tmp_path.iterdir()] == ["report.json"]


@pytest.mark.parametrize("exists", [True, False], ids=["file_there", "no_file_yet"])
def test_failed_write_leaves_what_was_there(tmp_path, exists):
    path = tmp_path / "report.json"
    if exists:
        path.write_bytes(b"old")
    with pytest.raises(Failure), replacing(path) as file:
        file.write(b"half")
        raise Failure
    assert [p.name for p in tmp_path.iterdir()] == (["report.json"] if exists else [])
    if exists:
        assert path.read_bytes() == b"old"


def test_new_file_has_the_mode_of_any_new_file(tmp_path):
    old = os.umask(0o027)
    try:
        with replacing(tmp_path / "report.json") as file:
            file.write(b"{}")
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "report.json").stat().st_mode) == 0o640
