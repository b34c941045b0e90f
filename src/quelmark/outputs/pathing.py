"""Paths of the files a run writes."""

import os
from collections.abc import Callable
from pathlib import Path

from quelmark.errors import InputError

__all__ = ["ensure_parent_dir", "write_output"]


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
