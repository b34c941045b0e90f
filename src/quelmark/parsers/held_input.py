"""An input file that is not a regular file, read whole once and held.

A run opens the map and the linker file more than once: to choose their reader
by content, to read them, and a map that yields nothing to look for the ELF
magic. A regular file reads the same each time, but a pipe (`<(cat fw.map)`, a
FIFO, `/dev/stdin` fed by a pipe) gives its bytes once, and a second open of a
named pipe waits for a writer that never comes. Such an input is read once
here, and every later open reads the bytes held. The path stays the one the
user gave, so every message, record and report names it as given.
"""

from __future__ import annotations

import io
import os
import stat
from pathlib import Path
from typing import BinaryIO

__all__ = ["HeldInput", "hold_unless_regular"]


class HeldInput(type(Path())):
    """A path whose file was read whole once: opening it reads the bytes held.
    Only binary reading is offered, which is all the readers do."""

    __slots__ = ("_data",)

    def open(self, mode: str = "r", *args: object, **kwargs: object) -> BinaryIO:
        if mode != "rb":
            raise ValueError(f"a held input is read only as bytes, not with mode {mode!r}")
        # Shares the bytes held until written to, which a reader never does.
        return io.BytesIO(self._data)


def hold_unless_regular(path: Path) -> Path:
    """`path` itself when it names a regular file, or when nothing can be found
    there (its reader's open then reports why); otherwise a HeldInput holding
    everything the file gives until its end, read through one open. The host's
    file error when that read fails."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return path
    if stat.S_ISREG(info.st_mode):
        return path
    # Unbuffered: the bytes are gathered once, with no second copy on the way.
    with open(path, "rb", buffering=0) as stream:
        data = stream.readall()
    held = HeldInput(path)
    held._data = data
    return held
