"""Paths of the files a run writes."""

import os
from pathlib import Path

__all__ = ["ensure_parent_dir"]


def ensure_parent_dir(path: str | os.PathLike[str]) -> None:
    """Creates the directory that is to hold `path`, with its parents; its errors propagate."""
    Path(path).parent.mkdir(parents=True, exist_ok=True)
