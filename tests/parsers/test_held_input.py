"""An input that is not a regular file is read whole through one open and held;
a regular file is left to its readers untouched."""

import os
import threading
from pathlib import Path

import pytest

from quelmark.parsers.held_input import HeldInput, hold_unless_regular

DATA = b"MEMORY\n{\n  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64K\n}\n" * 4096


def test_fifo_is_read_once_and_its_bytes_held(tmp_path):
    fifo = tmp_path / "fw.ld"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_bytes, args=(DATA,), daemon=True)
    writer.start()
    held = hold_unless_regular(fifo)
    writer.join(timeout=60)
    assert not writer.is_alive(), "the writer was not read to its end"
    # A second open of the FIFO would wait for a writer: the bytes held are read.
    fifo.unlink()
    assert isinstance(held, HeldInput)
    for _ in range(2):
        with held.open("rb") as stream:
            assert stream.read() == DATA
    assert (held, str(held), os.fspath(held), held.suffix) == (fifo, str(fifo), str(fifo), ".ld")


def make_input(tmp_path, kind):
    if kind == "device":
        return Path(os.devnull)
    (tmp_path / "fw.map").write_bytes(DATA)
    if kind == "link":
        (tmp_path / "link").symlink_to(tmp_path / "fw.map")
    return tmp_path / {"regular": "fw.map", "link": "link", "missing": "no.map"}[kind]


@pytest.mark.parametrize(
    ("kind", "held"),
    [
        pytest.param("regular", False, id="regular_file"),
        pytest.param("link", False, id="link_to_regular_file"),
        pytest.param("missing", False, id="missing_left_to_its_reader"),
        pytest.param("device", True, id="character_device"),
    ],
)
def test_only_what_is_no_regular_file_is_held(tmp_path, kind, held):
    path = make_input(tmp_path, kind)
    result = hold_unless_regular(path)
    if not held:
        assert result is path  # its readers open it as before, each in turn
        return
    assert isinstance(result, HeldInput) and result == path
    with result.open("rb") as stream:
        assert stream.read() == b""


def test_unreadable_input_raises_the_host_error(tmp_path):
    with pytest.raises(IsADirectoryError):
        hold_unless_regular(tmp_path)
