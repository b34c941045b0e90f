"""Paths of the files a run writes."""

import os
import stat
import tempfile
from collections.abc import Callable, Iterable
from pathlib import Path

from quelmark.errors import InputError

__all__ = ["ensure_parent_dir", "find_input_clash", "write_output"]


def ensure_parent_dir(path: str | os.PathLike[str]) -> None:
    """Creates the directory that is to hold `path`, with its parents; its errors propagate."""
    Path(path).parent.mkdir(parents=True, exist_ok=True)


def _file_mode(target: Path) -> int:
    """The permissions the written file gets: those of the file it replaces, else
    what a newly created file gets under the process's umask."""
    try:
        return target.stat().st_mode & 0o7777
    except OSError:
        umask = os.umask(0o022)
        os.umask(umask)
        return 0o666 & ~umask


def _write_replacing(target: Path, write: Callable[[Path], object]) -> None:
    """Runs `write` on a new temporary file beside `target`, then renames it onto
    `target`: the previous file stays whole until the new one is, and no
    temporary file is left behind whatever `write` raises."""
    ensure_parent_dir(target)
    # The name cut short, so a target whose name is near the limit still gets one.
    prefix = f".{target.name[:200]}."
    fd, temp_name = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=target.parent)
    os.close(fd)
    temp = Path(temp_name)
    try:
        write(temp)
        os.chmod(temp, _file_mode(target))
        os.replace(temp, target)
    except BaseException:
        temp.unlink(missing_ok=True)
        raise


def _is_special(path: str | os.PathLike[str]) -> bool:
    """Whether `path` names something other than a regular file: a device such
    as /dev/null, a pipe, a terminal."""
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return False


def write_output(kind: str, path: str | os.PathLike[str], write: Callable[[Path], object]) -> None:
    """Writes one output file: `write` gets the path of a temporary file beside
    `path` to write, which then replaces `path` (through a symbolic link, the
    file it names); a device or pipe (/dev/null, /dev/stdout) is written in
    place. A file system error becomes an InputError naming the output and its
    path."""
    try:
        if _is_special(path):
            write(Path(path))
        else:
            _write_replacing(Path(os.path.realpath(path)), write)
    except OSError as exc:
        raise InputError(f"cannot write {kind} '{path}': {exc.strerror or exc}") from None


def _identity(path: str | os.PathLike[str]) -> tuple[int, int] | None:
    """The device and inode of the regular file `path` names, through links;
    None for anything else (nothing there, a device, a directory)."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    return (info.st_dev, info.st_ino) if stat.S_ISREG(info.st_mode) else None


def find_input_clash(
    outputs: Iterable[tuple[str, str | os.PathLike[str] | None]],
    inputs: Iterable[tuple[str, str | os.PathLike[str] | None]],
) -> str | None:
    """The one-line refusal of a run one of whose outputs is one of its inputs
    (the same file, also through a symbolic or hard link), or None. Each is a
    (description, path) pair; a None path is skipped."""
    known: dict[tuple[int, int], tuple[str, str | os.PathLike[str]]] = {}
    for label, path in inputs:
        identity = None if path is None else _identity(path)
        if identity is not None:
            known.setdefault(identity, (label, path))
    for label, path in outputs:
        identity = None if path is None else _identity(path)
        if identity in known:
            input_label, input_path = known[identity]
            return (
                f"{label} '{path}' is the {input_label} '{input_path}': "
                "an output never replaces an input"
            )
    return None
