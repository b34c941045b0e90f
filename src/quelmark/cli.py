"""The ``quelmark`` command."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from pathlib import Path

from quelmark.config import ConfigError, load_config
from quelmark.diff.render_helpers.diff_console import render_diff_console_summary
from quelmark.domain import BuildArtifactSet
from quelmark.errors import InputError
from quelmark.outputs.console_listing import render_analysis_console
from quelmark.pipeline import analyze, compare_reports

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
    analyze_cmd.add_argument("--map", required=True, type=Path, metavar="FILE",
                             help="linker map file (GNU ld -Map output)")
    analyze_cmd.add_argument("--linker", type=Path, metavar="FILE",
                             help="linker script, scatter file or ICF file")
    analyze_cmd.add_argument("--elf", type=Path, metavar="FILE", help="ELF image of the build")
    analyze_cmd.add_argument("--toolchain", metavar="NAME",
                             help="gnu, clang_lld, keil or iar (default: detected, else gnu)")
    analyze_cmd.add_argument("--config", type=Path, metavar="FILE",
                             help="configuration file (default: ./quelmark.toml when present)")
    analyze_cmd.add_argument("--target", metavar="NAME", help="name of the build target")
    analyze_cmd.add_argument("--json-out", type=Path, metavar="PATH", default=DEFAULT_JSON_OUT,
                             help=f"where to write the JSON report (default: {DEFAULT_JSON_OUT})")
    analyze_cmd.add_argument("--details", action="store_true",
                             help="also list regions, sections, hints and assumptions")
    diff_cmd = commands.add_parser(
        "diff",
        help="compare the JSON reports of two builds",
        description="Compare two JSON reports written by 'quelmark analyze': flash and RAM "
        "deltas, region utilisation changes and the symbols that grew or shrank.",
        epilog=_EXIT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    diff_cmd.add_argument("current", type=Path, metavar="CURRENT.json", help="report of this build")
    diff_cmd.add_argument("baseline", type=Path, metavar="BASELINE.json",
                          help="report of the build to compare against")
    diff_cmd.add_argument("--json-out", type=Path, metavar="PATH",
                          help="also write the diff as JSON to PATH")
    return parser


def _run_analyze(args: argparse.Namespace) -> int:
    config = load_config(args.config)
    for warning in config.warnings:
        print(f"quelmark: warning: {warning}", file=sys.stderr)
    artifacts = BuildArtifactSet(target_name=args.target, toolchain_hint=args.toolchain,
                                 elf_path=args.elf, map_path=args.map, linker_path=args.linker)
    run = analyze(artifacts, config, json_out=args.json_out)
    print(render_analysis_console(run, output_paths={"json": args.json_out},
                                  details=args.details))
    return EXIT_BLOCKING if run.policy.blocking else EXIT_OK


def _run_diff(args: argparse.Namespace) -> int:
    diff = compare_reports(args.current, args.baseline, json_out=args.json_out)
    outputs = None if args.json_out is None else {"json": args.json_out}
    print(render_diff_console_summary(diff, output_paths=outputs))
    return EXIT_OK if diff["status"] == "ok" else EXIT_USAGE


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the ``quelmark`` command; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        return _run_diff(args) if args.command == "diff" else _run_analyze(args)
    except (InputError, ConfigError) as exc:
        print(f"quelmark: error: {exc}", file=sys.stderr)
        return EXIT_USAGE


if __name__ == "__main__":
    sys.exit(main())
