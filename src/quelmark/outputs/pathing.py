"""Paths of the files a run writes."""

import os
import secrets
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import BinaryIO

from quelmark.errors import InputError

__all__ = ["ensure_parent_dir", "replacing", "write_output"]


def ensure_parent_dir(path: str | os.PathLike[str]) -> None:
    """Creates the directory that is to hold `path`, with its parents; its errors propagate."""
    Path(path).parent.mkdir(parents=True, exist_ok=True)


def write_output(kind: str, path: str | os.PathLike[str], write: Callable[[], object]) -> None:
    """Runs `write`, the writing of one output file; a file system error becomes an
    InputError naming the output and its path."""
    try:
        write()
    except OSError as exc:
        raise InputError(f"cannot write {kind} '{path}': {exc.strerror or exc}") from None


@contextmanager
def replacing(path: str | os.PathLike[str]) -> Iterator[BinaryIO]:
    """A new binary file beside `path` that takes its place once the block
    completes; when the block fails, the file goes and `path` stays as it was."""
    target = Path(path)
    while True:
        scratch = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
        try:
            # Created as any new file is (the umask applies), never over another.
            fd = os.open(scratch, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as file:
            yield file
        os.replace(scratch, target)
    except BaseException:
        scratch.unlink(missing_ok=True)
        raise
