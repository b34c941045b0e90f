"""Paths of the files a run writes."""

import errno
import io
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
from collections.abc import Callable, Iterable, Iterator
from contextlib import ExitStack, contextmanager, suppress
from pathlib import Path
from typing import BinaryIO

from quelmark.errors import InputError
from quelmark.process import STOP_SIGNALS, DescriptorWriter, flush_console

try:
    import fcntl
except ImportError:  # a platform without descriptor paths to write into
    fcntl = None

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


@contextmanager
def _temporary_file(prefix: str, directory: Path | None = None) -> Iterator[Path]:
    """A new empty file for the block to write (in `directory`, else the
    system's temporary directory), removed when the block raises, a signal's
    exception included."""
    temp = None
    try:
        # A signal between the file's creation and its name being known here
        # would leave it behind: it waits.
        with _signals_held():
            fd, temp_name = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=directory)
            temp = Path(temp_name)
            os.close(fd)
        yield temp
    except BaseException:
        if temp is not None:
            temp.unlink(missing_ok=True)
        raise


def _write_file(path: str | os.PathLike[str], write: Callable[[BinaryIO], object]) -> None:
    """Runs `write` on `path` opened for writing: a temporary file, or a device
    or pipe named by its path (/dev/null, a named pipe), written in place."""
    with open(path, "wb") as file:
        write(file)


def _write_replacing(target: Path, write: Callable[[BinaryIO], object]) -> None:
    """Runs `write` on a new temporary file beside `target`, then renames it onto
    `target`: the previous file stays whole until the new one is, and no
    temporary file is left behind whatever `write` raises, a signal's
    exception included."""
    ensure_parent_dir(target)
    # The name cut short, so a target whose name is near the limit still gets one.
    with _temporary_file(f".{target.name[:200]}.", target.parent) as temp:
        _write_file(temp, write)
        os.chmod(temp, _file_mode(target))
        os.replace(temp, target)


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


def _names_a_directory(path: str | os.PathLike[str]) -> str | None:
    """Why `path` cannot name an output file by its text alone, or None: written
    with a trailing separator, or ending in "." or "..", it names a directory,
    whether one stands there or not (resolved, it would name the file beside)."""
    text = os.fspath(path)
    separators = tuple(sep for sep in (os.sep, os.altsep) if sep)
    if not text.endswith(separators) and os.path.basename(text) not in (os.curdir, os.pardir):
        return None
    try:
        os.stat(text)
    except FileNotFoundError:
        pass
    except OSError as exc:  # a file where a directory is named, a loop of links
        return exc.strerror or str(exc)
    except ValueError:
        pass
    return os.strerror(errno.EISDIR)


# The files that stand for this process's standard descriptors.
_STANDARD_STREAMS = {"stdin": 0, "stdout": 1, "stderr": 2}
# The most symbolic links followed to a descriptor's name, as the system does.
_MAX_LINKS = 40


def _lists_descriptors(directory: str) -> bool:
    """Whether the resolved `directory` is where this process's descriptors have
    names: /dev/fd, /proc/self/fd (resolved /proc/<pid>/fd, or that of one of
    its threads)."""
    pid = os.getpid()
    return directory in ("/dev/fd", "/proc/self/fd", f"/proc/{pid}/fd") or bool(
        re.fullmatch(rf"/proc/(?:{pid}/task/[0-9]+|thread-self)/fd", directory)
    )


def _descriptor(path: str | os.PathLike[str]) -> int | None:
    """The descriptor of this process that `path` names (/dev/stdout,
    /dev/fd/N, /proc/self/fd/N, also through symbolic links), or None. Its
    directories are resolved, its links followed one at a time: the last link,
    from /proc/self/fd/N to the file behind it, is never taken."""
    current = os.fspath(path)
    for _ in range(_MAX_LINKS):
        parent, name = os.path.split(current)
        try:
            directory = os.path.realpath(parent or os.curdir)
        except (OSError, ValueError):
            return None
        if name.isascii() and name.isdigit() and _lists_descriptors(directory):
            return int(name)
        if directory == "/dev" and name in _STANDARD_STREAMS:
            return _STANDARD_STREAMS[name]
        try:
            current = os.path.join(directory, os.readlink(os.path.join(directory, name)))
        except (OSError, ValueError):  # no link: a file of its own, or nothing
            return None
    return None


def _descriptor_problem(fd: int) -> str | None:
    """Why descriptor `fd` cannot take an output, or None: not open, open only
    for reading, or a standard one the command was started without (the
    command put /dev/null there so no file it opens takes the number)."""
    standard = (sys.__stdin__, sys.__stdout__, sys.__stderr__)
    if fd < len(standard) and standard[fd] is None:
        return os.strerror(errno.EBADF)
    try:
        flags = fcntl.fcntl(fd, fcntl.F_GETFL) if fcntl is not None else os.O_WRONLY
    except (OSError, OverflowError):
        return os.strerror(errno.EBADF)
    return os.strerror(errno.EBADF) if flags & os.O_ACCMODE == os.O_RDONLY else None


# How much of the written output is copied into a descriptor at a time.
_COPY_CHUNK = 1 << 20


def _is_regular_descriptor(fd: int) -> bool:
    try:
        return stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError:
        return False


@contextmanager
def _scratch_file(fd: int) -> Iterator[Path | None]:
    """A new empty file in the system's temporary directory for the output into
    descriptor `fd`, when a regular file stands behind it (so an output that
    fails half-way leaves nothing of itself there, and the console text lands
    before it); None for anything else, and when no temporary file can be made
    (no usable temporary directory). Removed as the block ends, whatever ends it."""
    with ExitStack() as stack:
        temp = None
        if _is_regular_descriptor(fd):
            try:
                temp = stack.enter_context(_temporary_file("quelmark-"))
            except OSError:
                pass
        try:
            yield temp
        finally:
            if temp is not None:
                temp.unlink(missing_ok=True)


@contextmanager
def _descriptor_file(fd: int) -> Iterator[BinaryIO]:
    """A binary file writing into a duplicate of descriptor `fd`. When the block
    raises (Ctrl-C included), what it still holds is not waited for: the run
    stops, however slow the reader."""
    raw = DescriptorWriter(os.dup(fd), closefd=True)
    file = io.BufferedWriter(raw, _COPY_CHUNK)
    try:
        yield file
    except BaseException:
        raw.waits = False
        with suppress(OSError, ValueError):
            file.close()
        raise
    file.close()


def _full_elsewhere(error: OSError, temp: Path, fd: int) -> bool:
    """Whether `error` says that the temporary file's file system is full, and
    that is not the one of the file behind descriptor `fd`, which may still
    take the output."""
    if error.errno not in (errno.ENOSPC, errno.EDQUOT):
        return False
    try:
        return os.stat(temp).st_dev != os.fstat(fd).st_dev
    except OSError:
        return False


def _write_into_descriptor(fd: int, write: Callable[[BinaryIO], object]) -> None:
    """Runs `write` on a duplicate of descriptor `fd`, where it stands: at its
    offset, in its append mode, waiting while a non-blocking one is full. The
    file behind it is never reopened, so never replaced or truncated (`>> log`
    keeps what the log held), whatever it is: a regular file, a pipe, a
    terminal, a socket. A regular file gets the output whole from a temporary
    file, where one can be made and hold it (a temporary directory that is
    missing or read-only, or full on another file system, is passed over);
    anything else gets it as it is made. No temporary file is left behind,
    whatever `write` raises."""
    with _descriptor_file(fd) as target, _scratch_file(fd) as temp:
        if temp is not None:
            try:
                _write_file(temp, write)
            except OSError as exc:
                if not _full_elsewhere(exc, temp, fd):
                    raise
                temp = None
        flush_console()
        if temp is None:
            write(target)
            return
        with open(temp, "rb") as source:
            shutil.copyfileobj(source, target, _COPY_CHUNK)


def _refusal(path: str | os.PathLike[str], fd: int | None) -> str | None:
    """Why `path`, naming descriptor `fd` or none, can take no output whatever
    stands there, or None: it names a directory by its text, or a descriptor
    not open for writing."""
    reason = _names_a_directory(path)
    if reason is None and fd is not None:
        reason = _descriptor_problem(fd)
    return reason


def _may_write(path: str | os.PathLike[str]) -> bool:
    """Whether the process may write `path` (its effective ids, as the shell's
    `>` is judged)."""
    effective = os.access in os.supports_effective_ids
    return os.access(path, os.W_OK, effective_ids=effective)


def _denied(path: str | os.PathLike[str]) -> str:
    """The reason the system gives for a write refused at `path`: its file system
    is mounted read-only, which the system tells before any permission, else
    permission denied. OSError when the file system cannot be asked."""
    read_only = hasattr(os, "statvfs") and os.statvfs(path).f_flag & os.ST_RDONLY
    return os.strerror(errno.EROFS if read_only else errno.EACCES)


def _protected(info: os.stat_result, path: str | os.PathLike[str]) -> str | None:
    """Why the existing regular file `path` (what `info` tells of it) may not be
    replaced, or None: the process may not write it, or its owner took every
    write permission away, which even a process that may write anything keeps
    to, as replacing the file would silently drop that protection."""
    if not stat.S_ISREG(info.st_mode):
        return None
    if info.st_mode & 0o222 == 0 or not _may_write(path):
        return _denied(path)
    return None


def write_output(
    kind: str, path: str | os.PathLike[str], write: Callable[[BinaryIO], object]
) -> None:
    """Writes one output file: `write` gets a binary file to write the output
    into (and leaves it open): a temporary file beside `path`, which then
    replaces `path` (through a symbolic link, the file it names). A path that
    names an open descriptor (/dev/stdout, /dev/fd/N) gets the bytes written
    into it where it stands; a device or pipe named otherwise (/dev/null) is
    written in place. A path that names a directory by its text ("out/"), and
    an existing file that may not be written, are refused. A file system error
    becomes an InputError naming the output and its path."""
    fd = _descriptor(path)
    reason = _refusal(path, fd)
    if reason is not None:
        raise InputError(_cannot_write(kind, path, reason))
    try:
        if fd is not None:
            _write_into_descriptor(fd, write)
        elif _is_special(path):
            _write_file(path, write)
        else:
            target = Path(os.path.realpath(path))
            info = _existing(target)
            reason = None if info is None else _protected(info, target)
            if reason is not None:
                raise InputError(_cannot_write(kind, path, reason))
            _write_replacing(target, write)
    except OSError as exc:
        raise InputError(_cannot_write(kind, path, exc.strerror or str(exc))) from None


def _file_identity(path: str | os.PathLike[str]) -> tuple[tuple[int, int], bool] | None:
    """The device and inode of the regular file or pipe `path` names, through
    links, and whether it is a pipe; None for anything else (nothing there, a
    device, a directory)."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    is_pipe = stat.S_ISFIFO(info.st_mode)
    return ((info.st_dev, info.st_ino), is_pipe) if is_pipe or stat.S_ISREG(info.st_mode) else None


def _identity(path: str | os.PathLike[str]) -> tuple[int, int] | None:
    """The device and inode of the regular file `path` names, through links;
    None for anything else (nothing there, a pipe, a device, a directory)."""
    found = _file_identity(path)
    return None if found is None or found[1] else found[0]


def _resolved(path: str | os.PathLike[str]) -> str | None:
    """`path` with its links followed as far as they lead; None when it cannot
    be told."""
    try:
        return os.path.realpath(path)
    except (OSError, ValueError):
        return None


def _target_of_link(path: str | os.PathLike[str]) -> str | None:
    """Where the link `path` would lead, when it is a link that leads to
    nothing (the file it names is gone, or its links go round); None otherwise."""
    try:
        if not os.path.islink(path) or os.path.exists(path):
            return None
    except ValueError:
        return None
    return _resolved(path)


def find_input_clash(
    outputs: Iterable[tuple[str, str | os.PathLike[str] | None]],
    inputs: Iterable[tuple[str, str | os.PathLike[str] | None]],
) -> str | None:
    """The one-line refusal of a run one of whose outputs is one of its inputs
    (the same file, also through a symbolic or hard link, or the file an input
    that is a link to nothing would name), or that reads one
    pipe as two inputs (a named pipe, /dev/stdin fed by a pipe), or None. A
    pipe gives its bytes once: its second reader would wait for a writer that
    never comes, or read nothing, and an output written into it would wait
    for a reader. Each is a (description, path) pair; a None path is skipped."""
    known: dict[tuple[int, int], tuple[str, str | os.PathLike[str]]] = {}
    # A link to nothing is still an input that was meant to be there: an output
    # written through it would stand where that file belongs.
    linked_to_nothing: dict[str, tuple[str, str | os.PathLike[str]]] = {}
    for label, path in inputs:
        found = None if path is None else _file_identity(path)
        if found is None:
            target = None if path is None else _target_of_link(path)
            if target is not None:
                linked_to_nothing.setdefault(target, (label, path))
            continue
        identity, is_pipe = found
        if identity in known and is_pipe:
            first_label, first_path = known[identity]
            return (
                f"{label} '{path}' is the {first_label} '{first_path}': "
                "a pipe gives its bytes to one input only"
            )
        known.setdefault(identity, (label, path))
    for label, path in outputs:
        found = None if path is None else _file_identity(path)
        if found is None and path is not None and linked_to_nothing:
            input_label, input_path = linked_to_nothing.get(_resolved(path), (None, None))
            if input_label is not None:
                reason = "an output never replaces an input"
                return f"{label} '{path}' is the {input_label} '{input_path}': {reason}"
        if found is None or found[0] not in known:
            continue
        identity, is_pipe = found
        input_label, input_path = known[identity]
        reason = (
            "a pipe read as an input takes no output"
            if is_pipe
            else "an output never replaces an input"
        )
        return f"{label} '{path}' is the {input_label} '{input_path}': {reason}"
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
    fd = _descriptor(path)
    reason = _refusal(path, fd)
    if reason is not None or fd is not None:
        return reason  # a descriptor is written where it stands
    # Looked at as given: /dev/stdout leads to the pipe, its resolved name nowhere.
    info = _existing(Path(path))
    if info is not None and stat.S_ISDIR(info.st_mode):
        return os.strerror(errno.EISDIR)
    if info is not None and not stat.S_ISREG(info.st_mode):
        return None  # a device or pipe, written in place
    if info is not None and (reason := _protected(info, path)) is not None:
        return reason
    ancestor = Path(os.path.realpath(path)).parent
    while (info := _existing(ancestor)) is None:
        ancestor = ancestor.parent  # the root always exists: this ends
    if not stat.S_ISDIR(info.st_mode):
        return os.strerror(errno.ENOTDIR)
    if not os.access(ancestor, os.W_OK | os.X_OK):
        return _denied(ancestor)
    return None


def _inside(path: str, directory: str) -> bool:
    """Whether the absolute `path` lies below `directory` (never itself)."""
    return path != directory and os.path.commonpath([path, directory]) == directory


def _shares_description(fd: int, other: int) -> bool:
    """Whether the descriptors of one regular file share one open file
    description (`2>&1`), so one offset: a file status flag changed through one
    shows through the other. The flag is O_NONBLOCK, which a regular file does
    not heed, and it is set back at once, a signal held meanwhile."""
    if fd == other:
        return True
    if fcntl is None:  # nothing to tell them apart by
        return False
    with _signals_held():
        flags = fcntl.fcntl(fd, fcntl.F_GETFL)
        fcntl.fcntl(fd, fcntl.F_SETFL, flags ^ os.O_NONBLOCK)
        try:
            seen = fcntl.fcntl(other, fcntl.F_GETFL)
        finally:
            fcntl.fcntl(fd, fcntl.F_SETFL, flags)
    return (seen ^ flags) & os.O_NONBLOCK != 0


def _follow_each_other(fd: int, other: int) -> bool:
    """Whether what is written into two descriptors of one regular file lands
    one after the other: they share one offset, or both append. Otherwise the
    second overwrites the first from where its own offset stands."""
    if _shares_description(fd, other):
        return True
    if fcntl is None:
        return False
    return all(fcntl.fcntl(each, fcntl.F_GETFL) & os.O_APPEND for each in (fd, other))


# A file written into: how a message names it, and the descriptor it is written
# through (None: it is replaced whole).
_Written = tuple[str, int | None]


def _clash(written: _Written, others: Iterable[_Written]) -> str | None:
    """The refusal of `written`, one of whose names is that of each of `others`,
    or None when it can share that file with all of them."""
    label, fd = written
    for other_label, other_fd in others:
        if fd is None or other_fd is None or not _follow_each_other(fd, other_fd):
            return f"{label} is the file of {other_label}: each output needs a file of its own"
    return None


def _console_files() -> dict[object, list[_Written]]:
    """The regular files behind standard output and error, which the console text
    is written into where it stands, by their device and inode."""
    files: dict[object, list[_Written]] = {}
    for label, fd in (("standard output", 1), ("standard error", 2)):
        try:
            info = os.fstat(fd)
        except OSError:
            continue
        if stat.S_ISREG(info.st_mode):
            files.setdefault((info.st_dev, info.st_ino), []).append((label, fd))
    return files


def _find_shared_file(given: list[tuple[str, str, str | os.PathLike[str]]]) -> str | None:
    """The refusal of an output whose file is that of another output or of the
    console where they would not follow each other, or None."""
    seen: dict[object, list[_Written]] = {}
    console = _console_files()
    for option, _, path in given:
        if _is_special(path):
            continue
        fd = _descriptor(path)
        names = {_identity(path)} if fd is not None else {os.path.realpath(path), _identity(path)}
        names.discard(None)
        written = (f"{option} '{path}'", fd)
        for name in names:
            problem = _clash(written, seen.get(name, ()))
            if problem is not None:
                return problem
            seen.setdefault(name, []).append(written)
    for name, outputs in seen.items():
        for written in outputs:
            # The summary always follows on standard output; standard error takes
            # a line only when something goes wrong, after the outputs, as the
            # shell's `> f 2> f` asked for.
            streams = [each for each in console.get(name, ()) if written[1] is None or each[1] == 1]
            problem = _clash(written, streams)
            if problem is not None:
                return problem
    return None


def _find_nested(given: list[tuple[str, str, str | os.PathLike[str]]]) -> str | None:
    """The refusal of one replaced output inside another ("r.json" and
    "r.json/d.zip"), or None."""
    replaced: list[tuple[str, str | os.PathLike[str], str]] = []
    for option, _, path in given:
        if _is_special(path) or _descriptor(path) is not None:
            continue
        resolved = os.path.realpath(path)
        for other_option, other_path, other_resolved in replaced:
            inner, outer = (option, path), (other_option, other_path)
            if _inside(other_resolved, resolved):
                inner, outer = outer, inner
            elif not _inside(resolved, other_resolved):
                continue
            return (
                f"{inner[0]} '{inner[1]}' lies inside {outer[0]} '{outer[1]}': "
                "one output cannot be the directory of another"
            )
        replaced.append((option, path, resolved))
    return None


def find_output_problem(
    outputs: Iterable[tuple[str, str, str | os.PathLike[str] | None]],
) -> str | None:
    """The one-line refusal of a run one of whose outputs could not be written,
    found before the run reads or writes anything, and creating nothing: a
    directory in its place or named by its text ("out/"), a parent that is a
    file or that cannot be created, an existing file that may not be written
    (its owner took its write permissions away), a descriptor that is not open
    for writing, two outputs naming one file (also through a symbolic or hard
    link, also a file that does not exist yet), an output that would replace
    the file behind standard output or error, or one output inside the other
    ("r.json" and "r.json/d.zip": writing one makes the other impossible).
    Each output is (option, what it writes, path); a None path is skipped, and
    so are devices and pipes, written in place. Outputs written into
    descriptors are written in place too: one file behind several of them (and
    standard output, where the summary follows) takes each in turn where they
    share one offset or all append, but not through two offsets, where one
    would overwrite the other, and no output written by replacing a file may
    name it, nor the file behind standard output or error. None when every
    output can be written."""
    given = [(option, kind, path) for option, kind, path in outputs if path is not None]
    for _, kind, path in given:
        try:
            reason = _unwritable(path)
        except OSError as exc:
            reason = exc.strerror or str(exc)
        if reason is not None:
            return _cannot_write(kind, path, reason)
    return _find_shared_file(given) or _find_nested(given)
