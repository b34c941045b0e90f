"""Paths of the files a run writes."""

import errno
import os
import signal
import stat
import tempfile
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from pathlib import Path

from quelmark.errors import InputError
from quelmark.process import STOP_SIGNALS

__all__ = ["ensure_parent_dir", "find_input_clash", "find_output_problem", "write_output"]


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


@contextmanager
def _signals_held() -> Iterator[None]:
    """Holds Ctrl-C and SIGTERM back while the block runs; one that came
    meanwhile stops the run as the block ends."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def _write_replacing(target: Path, write: Callable[[Path], object]) -> None:
    """Runs `write` on a new temporary file beside `target`, then renames it onto
    `target`: the previous file stays whole until the new one is, and no
    temporary file is left behind whatever `write` raises, a signal's
    exception included."""
    ensure_parent_dir(target)
    # The name cut short, so a target whose name is near the limit still gets one.
    prefix = f".{target.name[:200]}."
    temp = None
    try:
        # A signal between the file's creation and its name being known here
        # would leave it behind: it waits.
        with _signals_held():
            fd, temp_name = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=target.parent)
            temp = Path(temp_name)
            os.close(fd)
        write(temp)
        os.chmod(temp, _file_mode(target))
        os.replace(temp, target)
    except BaseException:
        if temp is not None:
            temp.unlink(missing_ok=True)
        raise


def _is_special(path: str | os.PathLike[str]) -> bool:
    """Whether `path` names something other than a regular file: a device such
    as /dev/null, a pipe, a terminal."""
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return False


def _cannot_write(kind: str, path: str | os.PathLike[str], reason: str) -> str:
    """The one line for an output that cannot be written, found before the run or
    while it writes."""
    return f"cannot write {kind} '{path}': {reason}"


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
        raise InputError(_cannot_write(kind, path, exc.strerror or str(exc))) from None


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


def _existing(path: Path) -> os.stat_result | None:
    """What stands at `path` (through links); None when nothing does."""
    try:
        return os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None


def _unwritable(path: str | os.PathLike[str]) -> str | None:
    """Why write_output could not write `path`, found without creating anything;
    None when nothing stands in the way. The directories it would create need
    an existing ancestor that is a writable directory. OSError when the file
    system cannot be asked."""
    # Looked at as given: /dev/stdout leads to the pipe, its resolved name nowhere.
    info = _existing(Path(path))
    if info is not None and stat.S_ISDIR(info.st_mode):
        return os.strerror(errno.EISDIR)
    if info is not None and not stat.S_ISREG(info.st_mode):
        return None  # a device or pipe, written in place
    ancestor = Path(os.path.realpath(path)).parent
    while (info := _existing(ancestor)) is None:
        ancestor = ancestor.parent  # the root always exists: this ends
    if not stat.S_ISDIR(info.st_mode):
        return os.strerror(errno.ENOTDIR)
    if not os.access(ancestor, os.W_OK | os.X_OK):
        read_only = hasattr(os, "statvfs") and os.statvfs(ancestor).f_flag & os.ST_RDONLY
        return os.strerror(errno.EROFS if read_only else errno.EACCES)
    return None


def find_output_problem(
    outputs: Iterable[tuple[str, str, str | os.PathLike[str] | None]],
) -> str | None:
    """The one-line refusal of a run one of whose outputs could not be written,
    found before the run reads or writes anything, and creating nothing: a
    directory in its place, a parent that is a file or that cannot be created,
    or two outputs naming one file (also through a symbolic or hard link, also
    a file that does not exist yet). Each output is (option, what it writes,
    path); a None path is skipped, and so are devices and pipes, written in
    place. None when every output can be written."""
    given = [(option, kind, path) for option, kind, path in outputs if path is not None]
    for _, kind, path in given:
        try:
            reason = _unwritable(path)
        except OSError as exc:
            reason = exc.strerror or str(exc)
        if reason is not None:
            return _cannot_write(kind, path, reason)
    seen: dict[object, tuple[str, str | os.PathLike[str]]] = {}
    for option, _, path in given:
        if _is_special(path):
            continue
        names = {os.path.realpath(path), _identity(path)} - {None}
        other = next((seen[name] for name in names if name in seen), None)
        if other is not None:
            return (
                f"{option} '{path}' is the file of {other[0]} '{other[1]}': "
                "each output needs a file of its own"
            )
        seen.update(dict.fromkeys(names, (option, path)))
    return None
