"""What a run of the ``quelmark`` command is to its process: the exit statuses,
the signals that stop a run (Ctrl-C, SIGTERM), descriptors written whatever
their flags (standard output and error among them) and the one line that
tells a fault of the command itself.

It imports nothing of the package, so the command's entry point can arm the
signals before the package loads, and every step of a run can name a status
or hold the signals back without importing the entry point.
"""

from __future__ import annotations

import errno
import io
import os
import select
import signal
import sys
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import NoReturn

__all__ = [
    "EXIT_BLOCKING",
    "EXIT_INTERNAL",
    "EXIT_INTERRUPTED",
    "EXIT_OK",
    "EXIT_TERMINATED",
    "EXIT_USAGE",
    "INTERRUPTED",
    "STOP_SIGNALS",
    "DescriptorWriter",
    "Terminated",
    "flush_console",
    "internal_error",
    "run_command",
    "stop_behind",
    "stop_on_signals",
    "stopped",
    "tell",
]

EXIT_OK = 0
EXIT_BLOCKING = 1  # the policy verdict blocks, and nothing else
EXIT_USAGE = 2
EXIT_INTERNAL = 3
# 128 + the signal's number, as a shell reports a process the signal ended.
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143

INTERRUPTED = "quelmark: interrupted"


class Terminated(BaseException):
    """SIGTERM asked the run to stop. Raised where the run stands, like Ctrl-C's
    KeyboardInterrupt, so every file in progress is cleaned up on the way out;
    not an Exception, so no handler of ordinary errors takes it."""


# The signals that stop a run, each with what it is left to when nobody has
# chosen otherwise.
_DEFAULTS = {signal.SIGINT: signal.default_int_handler, signal.SIGTERM: signal.SIG_DFL}
STOP_SIGNALS = tuple(_DEFAULTS)


class _Armed:
    """What arming the stop signals did: the handlers it replaced, the hook that
    reported errors Python cannot raise before it, the stop last raised, and
    the stop that was lost, if one was (see `_arm`)."""

    def __init__(self) -> None:
        self.replaced: dict[int, object] = {}
        self.unraisablehook: Callable[[object], object] | None = None
        self.raised: KeyboardInterrupt | Terminated | None = None
        self.lost: KeyboardInterrupt | Terminated | None = None


def _arm() -> _Armed:
    """Makes SIGINT raise KeyboardInterrupt and SIGTERM raise Terminated, once: a
    second signal waits for the first one's cleanup. A signal whose handling the
    caller has chosen (ignored, its own handler) is left alone, and so is every
    signal outside the main thread, which receives none.

    Where Python cannot raise the stop (it lands while a finaliser or a weak
    reference's callback runs, which can only report it), the run would go on
    with both signals ignored and a traceback printed: that stop is kept as lost
    instead, told by nothing, and the signals stop the run again."""
    armed = _Armed()
    if threading.current_thread() is not threading.main_thread():
        return armed
    signums = [each for each, default in _DEFAULTS.items() if signal.getsignal(each) == default]
    if not signums:
        return armed

    def stop(signum: int, frame: object) -> None:
        for each in signums:
            signal.signal(each, signal.SIG_IGN)
        armed.raised = KeyboardInterrupt() if signum == signal.SIGINT else Terminated()
        raise armed.raised

    reported = sys.unraisablehook

    def report(unraisable: object) -> None:
        lost = getattr(unraisable, "exc_value", None)
        if lost is not None and lost is armed.raised:
            armed.lost = armed.lost or armed.raised
            for each in signums:
                signal.signal(each, stop)
            return
        reported(unraisable)

    armed.replaced = {signum: signal.signal(signum, stop) for signum in signums}
    armed.unraisablehook, sys.unraisablehook = reported, report
    return armed


def _disarm(armed: _Armed) -> None:
    for signum, handler in armed.replaced.items():
        signal.signal(signum, handler)
    if armed.unraisablehook is not None:
        sys.unraisablehook = armed.unraisablehook


@contextmanager
def stop_on_signals() -> Iterator[_Armed]:
    """While the block runs, Ctrl-C and SIGTERM stop it with an exception (see
    `_arm`); afterwards the previous handlers are back. The block gets what
    arming did, whose `lost` tells a stop it must still answer."""
    armed = _arm()
    try:
        yield armed
    finally:
        _disarm(armed)


def _wait_writable(fd: int, timeout: float | None = None) -> bool:
    """Returns once descriptor `fd` can take bytes again, or has failed (its
    reader gone), which the next write then tells; False when `timeout`
    seconds passed first (0: only asks)."""
    if hasattr(select, "poll"):
        poller = select.poll()
        poller.register(fd, select.POLLOUT)
        return bool(poller.poll(None if timeout is None else int(timeout * 1000)))
    return bool(select.select([], [fd], [], timeout)[1])


# The most a writer that no longer waits hands over at once: a pipe or terminal
# that reports room takes this much without blocking, whatever its flags.
_UNWAITED_WRITE = select.PIPE_BUF if hasattr(select, "PIPE_BUF") else 512


class DescriptorWriter(io.RawIOBase):
    """Writes into descriptor `fd`, waiting while it is full: a descriptor left
    non-blocking (O_NONBLOCK, as CI runners leave a pipe) would refuse a write
    its reader is slow to make room for. Its flags are never changed: other
    processes share them. It cannot seek, so a writer never starts over on a
    file that held something before it."""

    def __init__(self, fd: int, *, closefd: bool = False) -> None:
        super().__init__()
        self._fd = fd
        self._closefd = closefd
        # Whether a full descriptor is waited for; else BlockingIOError, also
        # for one left blocking, which only gets what it has room for.
        self.waits = True

    @property
    def name(self) -> int:
        return self._fd  # as a file opened on a descriptor is named

    def fileno(self) -> int:
        return self._fd

    def writable(self) -> bool:
        return True

    def isatty(self) -> bool:
        return os.isatty(self._fd)

    def write(self, data: bytes | bytearray | memoryview) -> int:
        while True:
            if not self.waits:
                # A descriptor left blocking would hold the write until its
                # reader makes room, which may never come: only what it has
                # room for now is handed over.
                if not _wait_writable(self._fd, 0):
                    raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN))
                data = memoryview(data)[:_UNWAITED_WRITE]
            try:
                return os.write(self._fd, data)
            except BlockingIOError:
                if not self.waits:
                    raise
                _wait_writable(self._fd)

    def close(self) -> None:
        if not self.closed and self._closefd:
            os.close(self._fd)
        super().close()


def _waiting_console() -> None:
    """Standard output and error are written through DescriptorWriter, as their
    streams were otherwise (encoding, errors, line buffering)."""
    for name in ("stdout", "stderr"):
        stream = getattr(sys, name)
        try:
            fd = stream.fileno()
            stream.flush()
        except (AttributeError, OSError, ValueError):  # none, or no descriptor behind it
            continue
        buffered = io.BufferedWriter(DescriptorWriter(fd))
        waiting = io.TextIOWrapper(
            buffered,
            encoding=stream.encoding,
            errors=stream.errors,
            newline="\n",
            line_buffering=stream.line_buffering,
            write_through=stream.write_through,
        )
        setattr(sys, name, waiting)


def _stop_waiting_for_console() -> None:
    """From here a full standard output or error is no longer waited for,
    non-blocking or not: what it cannot take at once is lost. A run that Ctrl-C
    or SIGTERM stopped ends now, whoever reads its console."""
    for stream in (sys.stdout, sys.stderr):
        raw = getattr(getattr(stream, "buffer", None), "raw", None)
        if isinstance(raw, DescriptorWriter):
            raw.waits = False


def tell(line: str) -> None:
    """Prints one line on standard error. When standard error cannot be written
    (closed, full), the line is lost and nothing else changes: the exit status
    stays the one the run earned."""
    stream = sys.stderr
    if stream is None:
        return
    try:
        print(line, file=stream, flush=True)
    except (OSError, ValueError):
        pass


def stopped(signal_exception: KeyboardInterrupt | Terminated) -> int:
    """The exit status of a run that Ctrl-C (KeyboardInterrupt) or SIGTERM
    (Terminated) stopped. Its console is no longer waited for, so it ends now
    whoever reads it; Ctrl-C is told in one line."""
    _stop_waiting_for_console()
    if isinstance(signal_exception, KeyboardInterrupt):
        tell(INTERRUPTED)
        return EXIT_INTERRUPTED
    return EXIT_TERMINATED


def stop_behind(error: BaseException) -> KeyboardInterrupt | Terminated | None:
    """The Ctrl-C or SIGTERM that `error` was raised from, or None. A native
    module that either stops while it loads answers with an ImportError raised
    from the signal's own exception: the run was stopped, it has no fault."""
    seen: set[int] = set()
    cause: BaseException | None = error
    while cause is not None and id(cause) not in seen:
        if isinstance(cause, (KeyboardInterrupt, Terminated)):
            return cause
        seen.add(id(cause))
        cause = cause.__cause__
    return None


def internal_error(error: BaseException) -> str:
    """The one line that tells a fault of the command itself."""
    try:
        text = " ".join(str(error).split())
    except Exception:  # a message that cannot be shown: its type still is
        text = ""
    if len(text) > 300:
        text = text[:297] + "..."
    head = f"quelmark: internal error: {type(error).__name__}"
    return f"{head}: {text}" if text else head


def _release() -> None:
    """From here nothing stops the command: it is done."""
    for signum in _DEFAULTS:
        signal.signal(signum, signal.SIG_IGN)


def _open_closed_standard_fds() -> None:
    """Puts /dev/null behind a standard descriptor the command was started
    without (`>&-`), so no file the run opens takes its number. The stream
    itself stays absent: what must go there still fails as it should."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)


def flush_console() -> None:
    """Hands on what Python holds for standard output and error: before the
    command exits, and before an output is written into a descriptor that may
    share their file, so it lands after the text printed before it. A stream
    that cannot take it is passed over: the run says so where it writes to it,
    and at exit what is left is lost."""
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass


def run_command(load_main: Callable[[], Callable[[], int]]) -> NoReturn:
    """Runs the command `load_main` loads, with the stop signals armed first and
    standard output and error waiting for a slow reader (see `DescriptorWriter`):
    the status its main function returns is the process's exit status. The
    interpreter's own flush at exit is skipped (after a last attempt here): a
    console that cannot take it would otherwise turn the status into 1 or 120
    and print a traceback."""
    try:
        armed = _arm()
        _open_closed_standard_fds()
        _waiting_console()
        main = load_main()
        try:
            status = main()
        except SystemExit as done:  # --help, a usage error
            status = EXIT_OK if done.code is None else int(done.code)
        _release()
        if armed.lost is not None:
            status = stopped(armed.lost)
    except (KeyboardInterrupt, Terminated) as exc:
        status = stopped(exc)
    except Exception as exc:  # the package cannot load: a fault, never a verdict
        stop = stop_behind(exc)
        if stop is not None:
            status = stopped(stop)
        else:
            tell(internal_error(exc))
            status = EXIT_INTERNAL
    flush_console()
    os._exit(status)
