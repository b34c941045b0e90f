"""The ``quelmark`` command."""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from quelmark.config import ConfigError, QuelmarkConfig, load_config
from quelmark.diff.render_helpers.diff_console import render_diff_console_summary
from quelmark.domain import BuildArtifactSet
from quelmark.errors import InputError
from quelmark.outputs.console_listing import render_analysis_console
from quelmark.pipeline import analyze, compare_reports, emit_usage, write_failure_archive

__all__ = ["main"]

EXIT_OK = 0
EXIT_BLOCKING = 1
EXIT_USAGE = 2

DEFAULT_JSON_OUT = Path("quelmark-report.json")

_EXIT_HELP = """\
exit status:
  0  the analysis ran and nothing blocks
  1  the policy verdict is blocking: an active error issue blocks (overflow and
     reserved-region errors only while fail_on_overflow and
     fail_on_reserved_region_violation are on, as they are by default)
  2  usage or input error: bad arguments, a missing or unreadable file, an invalid
     quelmark.toml, an output that cannot be written; for diff also two reports of
     different schema versions, which are not compared
"""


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
        type=Path,
        metavar="FILE",
        help="linker map file (GNU ld or Keil; told apart by content)",
    )
    analyze_cmd.add_argument(
        "--linker", type=Path, metavar="FILE", help="linker script, scatter file or ICF file"
    )
    analyze_cmd.add_argument("--elf", type=Path, metavar="FILE", help="ELF image of the build")
    analyze_cmd.add_argument("--dwarf", type=Path, metavar="FILE", help="DWARF debug input")
    analyze_cmd.add_argument(
        "--toolchain",
        metavar="NAME",
        help="gnu, clang_lld, keil or iar (default: detected from the files, else gnu)",
    )
    analyze_cmd.add_argument(
        "--config",
        type=Path,
        metavar="FILE",
        help="configuration file (default: ./quelmark.toml when present)",
    )
    analyze_cmd.add_argument("--target", metavar="NAME", help="name of the build target")
    analyze_cmd.add_argument(
        "--json-out",
        type=Path,
        metavar="PATH",
        default=DEFAULT_JSON_OUT,
        help=f"where to write the JSON report (default: {DEFAULT_JSON_OUT})",
    )
    analyze_cmd.add_argument(
        "--baseline",
        type=Path,
        metavar="REPORT.json",
        help="JSON report of an earlier build to compare this build against",
    )
    analyze_cmd.add_argument(
        "--details", action="store_true", help="also list regions, sections, hints and assumptions"
    )
    analyze_cmd.add_argument(
        "--diag-archive",
        type=Path,
        metavar="PATH",
        help="also write a diagnostics archive for support (a zip; "
        "secrets and full paths are left out), even when the run fails",
    )
    diff_cmd = commands.add_parser(
        "diff",
        help="compare the JSON reports of two builds",
        description="Compare two JSON reports written by 'quelmark analyze': flash and RAM "
        "deltas, region utilisation changes and the symbols that grew or shrank.",
        epilog=_EXIT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    diff_cmd.add_argument("current", type=Path, metavar="CURRENT.json", help="report of this build")
    diff_cmd.add_argument(
        "baseline",
        type=Path,
        metavar="BASELINE.json",
        help="report of the build to compare against",
    )
    diff_cmd.add_argument(
        "--json-out", type=Path, metavar="PATH", help="also write the diff as JSON to PATH"
    )
    diff_cmd.add_argument(
        "--config",
        type=Path,
        metavar="FILE",
        help="configuration file, read for its [telemetry] settings "
        "(default: ./quelmark.toml when present)",
    )
    return parser


@dataclass(slots=True)
class _Session:
    """What the usage event at the end of a command needs from it."""

    config: QuelmarkConfig | None = None


def _load_config(path: Path | None) -> QuelmarkConfig:
    config = load_config(path)
    for warning in config.warnings:
        print(f"quelmark: warning: {warning}", file=sys.stderr)
    return config


def _run_analyze(args: argparse.Namespace, session: _Session) -> int:
    artifacts = BuildArtifactSet(
        target_name=args.target,
        toolchain_hint=args.toolchain,
        elf_path=args.elf,
        map_path=args.map,
        linker_path=args.linker,
    )
    try:
        session.config = _load_config(args.config)
    except ConfigError as exc:
        if args.diag_archive is None:
            raise
        raise ConfigError(
            write_failure_archive(args.diag_archive, exc, artifacts=artifacts)
        ) from None
    run = analyze(
        artifacts,
        session.config,
        json_out=args.json_out,
        diag_archive=args.diag_archive,
        dwarf_path=args.dwarf,
        baseline=args.baseline,
    )
    outputs = {"json": args.json_out}
    if args.diag_archive is not None:
        outputs["diag_archive"] = args.diag_archive
    print(render_analysis_console(run, output_paths=outputs, details=args.details))
    return EXIT_BLOCKING if run.policy.blocking else EXIT_OK


def _run_diff(args: argparse.Namespace, session: _Session) -> int:
    # The configuration only switches the usage event on; a broken one never
    # stops the comparison.
    try:
        session.config = _load_config(args.config)
    except ConfigError as exc:
        print(f"quelmark: warning: {exc} (no usage event is sent)", file=sys.stderr)
    diff = compare_reports(args.current, args.baseline, json_out=args.json_out)
    outputs = None if args.json_out is None else {"json": args.json_out}
    print(render_diff_console_summary(diff, output_paths=outputs))
    return EXIT_OK if diff["status"] == "ok" else EXIT_USAGE


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the ``quelmark`` command; returns the exit status."""
    args = _parser().parse_args(argv)
    started = time.monotonic()
    session = _Session()
    try:
        status = (_run_diff if args.command == "diff" else _run_analyze)(args, session)
    except (InputError, ConfigError) as exc:
        print(f"quelmark: error: {exc}", file=sys.stderr)
        status = EXIT_USAGE
    sys.stdout.flush()
    runtime_ms = int((time.monotonic() - started) * 1000)
    emit_usage(session.config, args.command, runtime_ms, status)
    return status


if __name__ == "__main__":
    sys.exit(main())
