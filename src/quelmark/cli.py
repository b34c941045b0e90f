"""The ``quelmark`` command."""

from __future__ import annotations

import argparse
import errno
import os
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

from quelmark.config import CONFIG_FILE_NAME, ConfigError, QuelmarkConfig, load_config
from quelmark.diff.render_helpers.diff_console import render_diff_console_summary
from quelmark.domain import BuildArtifactSet
from quelmark.errors import InputError
from quelmark.outputs.console_listing import render_analysis_console
from quelmark.outputs.pathing import find_input_clash, find_output_problem
from quelmark.pipeline import (
    FaultArchived,
    analyze,
    archive_fault,
    compare_reports,
    emit_usage,
    write_failure_archive,
)
from quelmark.process import (
    EXIT_BLOCKING,
    EXIT_INTERNAL,
    EXIT_OK,
    EXIT_USAGE,
    Terminated,
    internal_error,
    run_command,
    stop_behind,
    stop_on_signals,
    stopped,
    tell,
)

__all__ = ["main"]

DEFAULT_JSON_OUT = "quelmark-report.json"

# What both commands say after their own statuses.
_COMMON_HELP = """\
  3  internal error: a fault in quelmark itself, never caused by a verdict
  130  stopped by Ctrl-C; 143 stopped by SIGTERM (no temporary file is left)
  (standard error that cannot be written changes no status)
"""

_EXIT_HELP = (
    """\
exit status:
  0  the analysis ran and nothing blocks
  1  the policy verdict is blocking: an active error issue blocks (overflow and
     reserved-region errors only while fail_on_overflow and
     fail_on_reserved_region_violation are on, as they are by default)
  2  usage or input error: bad arguments, a missing or unreadable file, a map that
     holds nothing the map readers read (no memory region, section or symbol),
     inputs that give nothing to analyse (no memory region and no loaded section),
     an invalid quelmark.toml, one pipe given as two inputs, an output that is one
     of the inputs, the file of another output or of standard output or error, or
     inside another output, or cannot be written (read-only included), standard
     output that cannot be written (for diff: a malformed report or reports of
     different schema versions)
"""
    + _COMMON_HELP
)

_DIFF_EXIT_HELP = (
    """\
exit status:
  0  the two reports were compared
  2  usage or input error: bad arguments, a missing, unreadable or malformed report
     (a key the comparison reads missing or of another type, a number that cannot
     be compared), two reports of different schema versions, which are not
     compared, one pipe given as both reports, an output that is one of the inputs,
     the file of standard output or error, or cannot be written (read-only
     included), standard output that cannot be written
"""
    + _COMMON_HELP
    + "  (a comparison never blocks: diff does not exit 1)\n"
)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quelmark",
        description="Memory analysis for embedded firmware builds.",
        epilog=_EXIT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    analyze_cmd = commands.add_parser(
        "analyze",
        help="analyse one build's artifacts",
        description="Read a build's linker map (and linker file and ELF image) and report "
        "its memory regions, sections and symbols.",
        epilog=_EXIT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    analyze_cmd.add_argument(
        "--map",
        required=True,
        metavar="FILE",
        help="linker map file (GNU ld or Keil; told apart by content)",
    )
    analyze_cmd.add_argument(
        "--linker", metavar="FILE", help="linker script, scatter file or ICF file"
    )
    analyze_cmd.add_argument("--elf", metavar="FILE", help="ELF image of the build")
    analyze_cmd.add_argument("--dwarf", metavar="FILE", help="DWARF debug input")
    analyze_cmd.add_argument(
        "--toolchain",
        metavar="NAME",
        help="gnu, clang_lld, keil, iar or unknown (default: unknown, which detects it from "
        "the files, else gnu)",
    )
    analyze_cmd.add_argument(
        "--config",
        metavar="FILE",
        help="configuration file (default: ./quelmark.toml when present)",
    )
    analyze_cmd.add_argument("--target", metavar="NAME", help="name of the build target")
    analyze_cmd.add_argument(
        "--json-out",
        metavar="PATH",
        default=DEFAULT_JSON_OUT,
        help=f"where to write the JSON report (default: {DEFAULT_JSON_OUT})",
    )
    analyze_cmd.add_argument(
        "--baseline",
        metavar="REPORT.json",
        help="JSON report of an earlier build to compare this build against",
    )
    analyze_cmd.add_argument(
        "--details", action="store_true", help="also list regions, sections, hints and assumptions"
    )
    analyze_cmd.add_argument(
        "--diag-archive",
        metavar="PATH",
        help="also write a diagnostics archive for support (a zip; "
        "secrets and full paths are left out), even when the run fails",
    )
    diff_cmd = commands.add_parser(
        "diff",
        help="compare the JSON reports of two builds",
        description="Compare two JSON reports written by 'quelmark analyze': flash and RAM "
        "deltas, region utilisation changes and the symbols that grew or shrank.",
        epilog=_DIFF_EXIT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    diff_cmd.add_argument("current", metavar="CURRENT.json", help="report of this build")
    diff_cmd.add_argument(
        "baseline",
        metavar="BASELINE.json",
        help="report of the build to compare against",
    )
    diff_cmd.add_argument("--json-out", metavar="PATH", help="also write the diff as JSON to PATH")
    diff_cmd.add_argument(
        "--config",
        metavar="FILE",
        help="configuration file, read for its [telemetry] settings "
        "(default: ./quelmark.toml when present)",
    )
    return parser


# Each command's path arguments (where argparse keeps them, how a message names
# them), in the order they are checked.
_PATH_ARGUMENTS = {
    "analyze": (
        ("map", "--map"),
        ("linker", "--linker"),
        ("elf", "--elf"),
        ("dwarf", "--dwarf"),
        ("config", "--config"),
        ("baseline", "--baseline"),
        ("json_out", "--json-out"),
        ("diag_archive", "--diag-archive"),
    ),
    "diff": (
        ("current", "CURRENT.json"),
        ("baseline", "BASELINE.json"),
        ("config", "--config"),
        ("json_out", "--json-out"),
    ),
}
# Outputs stay the text given: "out/" names a directory, which a path object
# would forget, and messages quote them as written.
_OUTPUTS = frozenset({"json_out", "diag_archive"})


def _take_paths(args: argparse.Namespace) -> None:
    """InputError for a path argument given empty (a path object would read it as
    "."); every input path becomes a path object."""
    for dest, name in _PATH_ARGUMENTS[args.command]:
        value = getattr(args, dest)
        if value == "":
            raise InputError(f"{name}: the path is empty")
        if value is not None and dest not in _OUTPUTS:
            setattr(args, dest, Path(value))


@dataclass(slots=True)
class _Session:
    """What the usage event at the end of a command needs from it."""

    config: QuelmarkConfig | None = None


class _ConsoleUnwritable(Exception):
    """Standard output cannot be written (closed, full, its reader gone); the
    message is the reason."""


def _printable(text: str, stream: TextIO | None) -> str:
    """The text as the stream can show it: what its encoding cannot hold (a name
    with a lone surrogate, a character the terminal lacks) becomes a backslash
    escape."""
    encoding = getattr(stream, "encoding", None) or "utf-8"
    try:
        text.encode(encoding)
    except UnicodeEncodeError:
        text = text.encode(encoding, "backslashreplace").decode(encoding)
    except LookupError:
        text = text.encode("ascii", "backslashreplace").decode("ascii")
    return text


def _reason(error: OSError | ValueError) -> str:
    return (error.strerror if isinstance(error, OSError) else None) or str(error)


def _say(text: str) -> None:
    """Prints one text on standard output; _ConsoleUnwritable when it cannot."""
    if sys.stdout is None:  # the command was started without one
        raise _ConsoleUnwritable(os.strerror(errno.EBADF))
    try:
        print(_printable(text, sys.stdout), file=sys.stdout)
    except (OSError, ValueError) as exc:
        raise _ConsoleUnwritable(_reason(exc)) from None


def _flush_stdout() -> None:
    """Hands what is printed on to standard output; _ConsoleUnwritable when it cannot."""
    try:
        if sys.stdout is not None:
            sys.stdout.flush()
    except (OSError, ValueError) as exc:
        raise _ConsoleUnwritable(_reason(exc)) from None


# What ends a line where a console or a CI log reads it. Inside a name (a file
# name may hold a newline) it would split the one line of a failure in two, so
# it is shown as its backslash escape, a newline as \n.
_LINE_BREAKS = {
    ord(c): c.encode("unicode_escape").decode("ascii")
    for c in "\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029"
}


def _tell(text: str) -> None:
    """Prints one line on standard error, when it can be written."""
    tell(_printable(text.translate(_LINE_BREAKS), sys.stderr))


def _load_config(path: Path | None) -> QuelmarkConfig:
    config = load_config(path)
    for warning in config.warnings:
        _tell(f"quelmark: warning: {warning}")
    return config


def _check_outputs(
    outputs: list[tuple[str, str, str | None]],
    inputs: list[tuple[str, Path | None]],
    config: Path | None,
) -> None:
    """InputError when an output of the run (option, what it writes, path) is one
    of its inputs, cannot be written there, or is the file of another output or
    of the console; checked before anything is read or written. The
    configuration counts as an input, the one found in the working directory
    too."""
    inputs = [*inputs, ("configuration file", Path(CONFIG_FILE_NAME) if config is None else config)]
    problem = find_input_clash([(option, path) for option, _, path in outputs], inputs)
    problem = problem or find_output_problem(outputs)
    if problem is not None:
        raise InputError(problem)


def _run_analyze(args: argparse.Namespace, session: _Session) -> int:
    _check_outputs(
        [
            ("--json-out", "JSON report", args.json_out),
            ("--diag-archive", "diagnostics archive", args.diag_archive),
        ],
        [
            ("map file", args.map),
            ("linker file", args.linker),
            ("ELF file", args.elf),
            ("DWARF file", args.dwarf),
            ("baseline report", args.baseline),
        ],
        args.config,
    )
    artifacts = BuildArtifactSet(
        target_name=args.target,
        toolchain_hint=args.toolchain,
        elf_path=args.elf,
        map_path=args.map,
        linker_path=args.linker,
    )
    # Every path the run was handed, so the archive shows each in its own form.
    handed = (
        args.config or Path(CONFIG_FILE_NAME),
        args.dwarf,
        args.baseline,
        args.json_out,
    )
    try:
        session.config = _load_config(args.config)
    except ConfigError as exc:
        if args.diag_archive is None:
            raise
        raise ConfigError(
            write_failure_archive(args.diag_archive, exc, artifacts=artifacts, handed_paths=handed)
        ) from None
    except Exception as exc:
        raise archive_fault(
            args.diag_archive, exc, artifacts=artifacts, handed_paths=handed
        ) from None
    run = analyze(
        artifacts,
        session.config,
        json_out=args.json_out,
        diag_archive=args.diag_archive,
        dwarf_path=args.dwarf,
        baseline=args.baseline,
        handed_paths=handed,
    )
    outputs = {"json": Path(args.json_out)}
    if args.diag_archive is not None:
        outputs["diag_archive"] = Path(args.diag_archive)
    try:
        text = render_analysis_console(run, output_paths=outputs, details=args.details)
    except Exception as exc:
        # The archive was written before: written again, it holds the fault.
        raise archive_fault(
            args.diag_archive, exc, artifacts=artifacts, config=run.config, progress=run.progress
        ) from None
    _say(text)
    return EXIT_BLOCKING if run.policy.blocking else EXIT_OK


def _run_diff(args: argparse.Namespace, session: _Session) -> int:
    _check_outputs(
        [("--json-out", "diff", args.json_out)],
        [("current report", args.current), ("baseline report", args.baseline)],
        args.config,
    )
    # The configuration only switches the usage event on; a broken one never
    # stops the comparison.
    try:
        session.config = _load_config(args.config)
    except ConfigError as exc:
        _tell(f"quelmark: warning: {exc} (no usage event is sent)")
    diff = compare_reports(args.current, args.baseline, json_out=args.json_out)
    outputs = None if args.json_out is None else {"json": Path(args.json_out)}
    _say(render_diff_console_summary(diff, output_paths=outputs))
    return EXIT_OK if diff["status"] == "ok" else EXIT_USAGE


def _run(args: argparse.Namespace) -> int:
    started = time.monotonic()
    session = _Session()
    try:
        _take_paths(args)
        status = (_run_diff if args.command == "diff" else _run_analyze)(args, session)
    except (InputError, ConfigError) as exc:
        _tell(f"quelmark: error: {exc}")
        status = EXIT_USAGE
    _flush_stdout()
    runtime_ms = int((time.monotonic() - started) * 1000)
    emit_usage(session.config, args.command, runtime_ms, status)
    return status


def _detach_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):  # no file descriptor behind it, or no stream
        pass


def main(argv: Sequence[str] | None = None) -> int:
    """The ``quelmark`` command; returns the exit status: 1 only for a blocking
    verdict, 2 for a usage, input or output error (standard output that cannot be
    written included), 3 for a fault of its own, 130 after Ctrl-C and 143 after
    SIGTERM, each failure told in one line on stderr when stderr can be written.
    Ctrl-C and SIGTERM stop the run where it stands; no temporary file stays."""
    with stop_on_signals() as armed:
        status = _main(argv)
    # A stop Python could not raise where it landed: the run went on to its end.
    return status if armed.lost is None else stopped(armed.lost)


def _main(argv: Sequence[str] | None) -> int:
    """The command's run and how each way it ends is told (see `main`)."""
    try:
        try:
            args = _parser().parse_args(argv)
        except SystemExit:
            # --help, a usage error: what was printed must reach the console
            # like any other text, or the status says it did not.
            _flush_stdout()
            raise
        return _run(args)
    except _ConsoleUnwritable as exc:
        # Closed (`>&-`), full, or its reader gone (`| head`): an output that
        # cannot be written, whatever the verdict was. Nothing more goes to
        # it, not even what is left at exit.
        _detach_stdout()
        _tell(f"quelmark: error: cannot write the console output: {exc}")
        return EXIT_USAGE
    except (KeyboardInterrupt, Terminated) as exc:
        return stopped(exc)
    except FaultArchived as exc:
        _tell(internal_error(exc.fault) + exc.archive)
        return EXIT_INTERNAL
    except MemoryError:
        # An input too large for this machine: the input's doing, not a fault.
        _tell("quelmark: error: out of memory while processing the input")
        return EXIT_USAGE
    except Exception as exc:  # the last resort: one line, never a traceback
        stop = stop_behind(exc)
        if stop is not None:
            return stopped(stop)
        _tell(internal_error(exc))
        return EXIT_INTERNAL


if __name__ == "__main__":
    run_command(lambda: main)
