"""The ``quelmark`` command."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Callable, Sequence
from pathlib import Path

from quelmark.config import ConfigError, load_config
from quelmark.diff.render_helpers.diff_console import render_diff_console_summary
from quelmark.domain import BuildArtifactSet
from quelmark.outputs.console_report import render_console_summary
from quelmark.outputs.json_report import write_json_report
from quelmark.outputs.pathing import ensure_parent_dir
from quelmark.pipeline import (
    AnalysisRun,
    InputError,
    analyze,
    compare_payloads,
    load_report_payload,
)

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


def _hex(value: object) -> str:
    return f"0x{value:08x}" if isinstance(value, int) and value >= 0 else str(value)


def _table(header: Sequence[str], rows: list[Sequence[str]], right: set[int]) -> list[str]:
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    lines = []
    for row in (header, *rows):
        cells = [str(c).rjust(w) if i in right else str(c).ljust(w)
                 for i, (c, w) in enumerate(zip(row, widths))]
        lines.append("  " + "  ".join(cells).rstrip())
    return lines


def _region_lines(run: AnalysisRun) -> list[str]:
    regions = {region.name: region for region in run.model.memory_regions}
    rows = []
    for name, usage in run.usage.items():
        region = regions.get(name)
        rows.append([name, region.category if region else "-",
                     _hex(region.start_address) if region else "-", f"{usage.region_size:,}",
                     f"{usage.used_bytes:,}", f"{usage.free_bytes:,}",
                     f"{usage.overflow_bytes:,}", f"{usage.utilization_ratio:.1%}"])
    header = ["region", "category", "start", "size", "used", "free", "overflow", "used%"]
    return [f"Memory regions ({len(regions)}):", *_table(header, rows, {3, 4, 5, 6, 7})]


# Longer section lists are cut in the console; the counts stay whole.
_MAX_SECTION_ROWS = 40


def _section_lines(run: AnalysisRun) -> list[str]:
    sections = run.model.sections
    per_section: dict[str | None, int] = {}
    for symbol in run.model.symbols:
        per_section[symbol.section_name] = per_section.get(symbol.section_name, 0) + 1
    unmapped = sum(1 for s in sections if s.execution_region is None)
    rows = [[s.name, _hex(s.vma), f"{s.size:,}", f"{per_section.get(s.name, 0):,}",
             s.execution_region or "-", s.load_region or "-"]
            for s in sections[:_MAX_SECTION_ROWS]]
    header = ["section", "address", "size", "symbols", "region", "load region"]
    lines = [f"Sections ({len(sections)}, {unmapped} without a region):",
             *_table(header, rows, {2, 3})]
    if len(sections) > _MAX_SECTION_ROWS:
        lines.append(f"  ... {len(sections) - _MAX_SECTION_ROWS} more")
    return lines


def _listing(title: str, items: Sequence[str]) -> str:
    return f"{title}: {', '.join(items) if items else 'none'}"


def _model_lines(run: AnalysisRun) -> list[str]:
    model = run.model
    hints = model.stack_heap_hints
    cores = [f"{region}={core}" for region, core in model.core_assignments.items()]
    return [
        f"Symbols: {len(model.symbols):,}",
        _listing("Stack sections", hints["stack_sections"]),
        _listing("Heap sections", hints["heap_sections"]),
        _listing("Stack symbols", hints["stack_symbols"]),
        _listing("Heap symbols", hints["heap_symbols"]),
        *(f"Note: {note}" for note in hints["notes"]),
        _listing("Core assignments", cores),
        _listing("Assumptions", model.parse_assumptions),
        _listing("Ambiguities", model.unresolved_ambiguities),
    ]


def _issue_lines(run: AnalysisRun) -> list[str]:
    policy = run.policy
    verdict = "blocking" if policy.blocking else "not blocking"
    lines = [f"Issues ({len(policy.issues)} active, {len(policy.suppressed_issues)} suppressed; "
             f"verdict: {verdict}):"]
    blocking = set(policy.blocking_issue_ids)
    for issue in policy.issues:
        mark = " [blocking]" if issue.id in blocking else ""
        lines.append(f"  {issue.severity} {issue.id}: {issue.title}{mark}")
    for entry in policy.suppressed_issues:
        lines.append(f"  suppressed {entry.issue.id}: {entry.issue.title} ({entry.reason})")
    return lines


def render_summary(run: AnalysisRun) -> str:
    """The detailed listing of one run (--details): regions, sections, model facts."""
    result = run.parsed.map
    target = run.artifacts.target_name or "build"
    lines = [f"Details of {target} (toolchain {run.model.toolchain})"]
    if result is not None:
        lines.append(f"Map file: {result.path} ({result.raw_tree['line_count']:,} lines)")
    lines += _region_lines(run) + _section_lines(run) + _model_lines(run)
    if result is not None:
        lines.append(f"Diagnostics ({len(result.diagnostics)}):")
        lines += [f"  {d.severity} {d.code}: {d.message}" for d in result.diagnostics]
    return "\n".join(lines)


def _write_output(kind: str, path: Path, write: Callable[[], object]) -> None:
    try:
        write()
    except OSError as exc:
        raise InputError(f"cannot write {kind} '{path}': {exc.strerror or exc}") from None


def _run_analyze(args: argparse.Namespace) -> int:
    config = load_config(args.config)
    for warning in config.warnings:
        print(f"quelmark: warning: {warning}", file=sys.stderr)
    artifacts = BuildArtifactSet(target_name=args.target, toolchain_hint=args.toolchain,
                                 elf_path=args.elf, map_path=args.map, linker_path=args.linker)
    run = analyze(artifacts, config)
    _write_output("JSON report", args.json_out,
                  lambda: write_json_report(args.json_out, run.report, artifacts=artifacts))
    lines = [render_console_summary(run.report, blocking=run.policy.blocking,
                                    output_paths={"json": args.json_out})]
    lines += _issue_lines(run)
    if args.details:
        lines.append(render_summary(run))
    lines += [f"Note: {note}" for note in run.notes]
    print("\n".join(lines))
    return EXIT_BLOCKING if run.policy.blocking else EXIT_OK


def _run_diff(args: argparse.Namespace) -> int:
    diff = compare_payloads(load_report_payload(args.current), load_report_payload(args.baseline))
    outputs = None
    if args.json_out is not None:
        text = json.dumps(diff, sort_keys=True, indent=2)

        def write() -> None:
            ensure_parent_dir(args.json_out)
            args.json_out.write_text(text, encoding="utf-8")

        _write_output("diff", args.json_out, write)
        outputs = {"json": args.json_out}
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
