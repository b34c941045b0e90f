"""The console text of one analysis run: the summary, the issue listing, the
largest components, the `--details` listing (regions, sections, model facts)
and the notes (the readers' warnings among them)."""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING

from quelmark.outputs.console_report import render_console_summary

if TYPE_CHECKING:
    from quelmark.analysis.policy_runner import PolicyEvaluationResult
    from quelmark.domain import ComponentGroup
    from quelmark.pipeline import AnalysisRun

__all__ = [
    "render_analysis_console",
    "render_component_lines",
    "render_details",
    "render_issue_lines",
]


def _hex(value: object) -> str:
    return f"0x{value:08x}" if isinstance(value, int) and value >= 0 else str(value)


def _table(header: Sequence[str], rows: list[Sequence[str]], right: set[int]) -> list[str]:
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows, strict=True)]
    lines = []
    for row in (header, *rows):
        cells = [
            str(c).rjust(w) if i in right else str(c).ljust(w)
            for i, (c, w) in enumerate(zip(row, widths, strict=True))
        ]
        lines.append("  " + "  ".join(cells).rstrip())
    return lines


def _region_lines(run: AnalysisRun) -> list[str]:
    """The model's memory regions, then apart the names that only sections give as
    their region (an ICF placement into a region the model's regions lack): such a
    name has no size, so only its used bytes mean anything. Each heading counts the
    rows under it."""
    regions = {region.name: region for region in run.model.memory_regions}
    declared, undeclared = [], []
    for name, usage in run.usage.items():
        region = regions.get(name)
        if region is None:
            undeclared.append([name, f"{usage.used_bytes:,}"])
            continue
        declared.append(
            [
                name,
                region.category,
                _hex(region.start_address),
                f"{usage.region_size:,}",
                f"{usage.used_bytes:,}",
                f"{usage.free_bytes:,}",
                f"{usage.overflow_bytes:,}",
                f"{usage.utilization_ratio:.1%}",
            ]
        )
    header = ["region", "category", "start", "size", "used", "free", "overflow", "used%"]
    lines = [f"Memory regions ({len(declared)}):", *_table(header, declared, {3, 4, 5, 6, 7})]
    if undeclared:
        lines.append(f"Regions named by sections, size unknown ({len(undeclared)}):")
        lines += _table(["region", "used"], undeclared, {1})
    return lines


# Longer section lists are cut in the console; the counts stay whole.
_MAX_SECTION_ROWS = 40


def _section_lines(run: AnalysisRun) -> list[str]:
    sections = run.model.sections
    per_section: dict[str | None, int] = {}
    for symbol in run.model.symbols:
        per_section[symbol.section_name] = per_section.get(symbol.section_name, 0) + 1
    unmapped = sum(1 for s in sections if s.execution_region is None)
    rows = [
        [
            s.name,
            _hex(s.vma),
            f"{s.size:,}",
            f"{per_section.get(s.name, 0):,}",
            s.execution_region or "-",
            s.load_region or "-",
        ]
        for s in sections[:_MAX_SECTION_ROWS]
    ]
    header = ["section", "address", "size", "symbols", "region", "load region"]
    lines = [
        f"Sections ({len(sections)}, {unmapped} without a region):",
        *_table(header, rows, {2, 3}),
    ]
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


def render_issue_lines(policy: PolicyEvaluationResult) -> list[str]:
    """The issue listing: a heading with the counts and the verdict, one line per
    active issue (blocking ones marked), then one per suppressed issue with its reason."""
    verdict = "blocking" if policy.blocking else "not blocking"
    lines = [
        f"Issues ({len(policy.issues)} active, {len(policy.suppressed_issues)} suppressed; "
        f"verdict: {verdict}):"
    ]
    blocking = set(policy.blocking_issue_ids)
    for issue in policy.issues:
        mark = " [blocking]" if issue.id in blocking else ""
        lines.append(f"  {issue.severity} {issue.id}: {issue.title}{mark}")
    for entry in policy.suppressed_issues:
        lines.append(f"  suppressed {entry.issue.id}: {entry.issue.title} ({entry.reason})")
    return lines


# Components listed per memory kind; the heading gives the whole count.
_TOP_COMPONENTS = 5


def render_component_lines(components: Iterable[ComponentGroup]) -> list[str]:
    """The largest components in flash, then in RAM: each with its bytes in both,
    its symbols and its objects, largest first (ties by name); groups without
    symbols are left out."""
    groups = [g for g in components if g.symbols]
    if not groups:
        return ["Components: none"]
    header = ["component", "flash", "RAM", "symbols", "objects"]
    lines = []
    for memory, total in (("flash", "total_flash"), ("RAM", "total_ram")):
        largest = sorted(groups, key=lambda g, total=total: (-getattr(g, total), g.name))
        rows = [
            [
                g.name,
                f"{g.total_flash:,}",
                f"{g.total_ram:,}",
                f"{len(g.symbols):,}",
                f"{len(g.objects):,}",
            ]
            for g in largest[:_TOP_COMPONENTS]
        ]
        lines.append(f"Largest components in {memory} ({len(groups)} components):")
        lines += _table(header, rows, {1, 2, 3, 4})
    return lines


def render_details(run: AnalysisRun) -> str:
    """The detailed listing of one run (--details): regions, sections, model facts."""
    result = run.parsed.map
    target = run.artifacts.target_name or "build"
    lines = [f"Details of {target} (toolchain {run.model.toolchain})"]
    if result is not None:
        lines.append(f"Map file: {result.path} ({result.raw_tree['line_count']:,} lines)")
    # The readers' warnings follow as notes of the run, details or not.
    lines += _region_lines(run) + _section_lines(run) + _model_lines(run)
    return "\n".join(lines)


def render_analysis_console(
    run: AnalysisRun, *, output_paths: Mapping[str, Path] | None = None, details: bool = False
) -> str:
    """The whole console text of a run: the summary, the issues, the largest
    components, with `details` the detailed listing, then the run's notes."""
    lines = [
        render_console_summary(run.report, blocking=run.policy.blocking, output_paths=output_paths)
    ]
    lines += render_issue_lines(run.policy)
    lines += render_component_lines(run.report.components)
    if details:
        lines.append(render_details(run))
    lines += [f"Note: {note}" for note in run.notes]
    return "\n".join(lines)
