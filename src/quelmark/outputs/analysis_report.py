"""The analysis report of one build: the model, its region usage, the top symbols
and objects, and the findings of the policies once they have run."""

from __future__ import annotations

import heapq
import importlib.metadata
from typing import Any

from quelmark.analysis.policy_runner import PolicyEvaluationResult
from quelmark.analysis.region_usage_calc import RegionUsageResult
from quelmark.domain import (
    AnalysisReport,
    BuildArtifactSet,
    IssueSeverity,
    MemoryRegionCategory,
    ReportMetadata,
    ReportSummary,
)
from quelmark.toolchains.base import NormalizedBuildModel

__all__ = [
    "REPORT_SCHEMA_VERSION",
    "TOP_ENTRIES",
    "assemble_report",
    "record_findings",
    "tool_version",
]

# Which region categories count toward the flash and the RAM totals.
_FLASH_CATEGORIES = frozenset({MemoryRegionCategory.FLASH, MemoryRegionCategory.EXTERNAL_FLASH})
_RAM_CATEGORIES = frozenset(
    {
        MemoryRegionCategory.RAM,
        MemoryRegionCategory.TCM,
        MemoryRegionCategory.RETENTION,
        MemoryRegionCategory.EXTERNAL_RAM,
    }
)


def _used_in(
    model: NormalizedBuildModel,
    usage: dict[str, RegionUsageResult],
    categories: frozenset[MemoryRegionCategory],
) -> int:
    names = {region.name for region in model.memory_regions if region.category in categories}
    return sum(usage[name].used_bytes for name in names if name in usage)


# Entries of the top lists in the report's trends.
TOP_ENTRIES = 20
# The version of the JSON report's layout; it changes when its keys do.
REPORT_SCHEMA_VERSION = "1"


def _top_symbols(model: NormalizedBuildModel) -> list[dict[str, Any]]:
    top = heapq.nlargest(TOP_ENTRIES, model.symbols, key=lambda s: (s.size, s.name))
    return [
        {
            "name": s.name,
            "size": s.size,
            "section_name": s.section_name,
            "object_file": s.object_file,
        }
        for s in top
    ]


def _top_objects(model: NormalizedBuildModel) -> list[dict[str, Any]]:
    sizes: dict[str, int] = {}
    counts: dict[str, int] = {}
    for symbol in model.symbols:
        if symbol.object_file is None:
            continue
        sizes[symbol.object_file] = sizes.get(symbol.object_file, 0) + symbol.size
        counts[symbol.object_file] = counts.get(symbol.object_file, 0) + 1
    top = heapq.nlargest(TOP_ENTRIES, sizes.items(), key=lambda item: (item[1], item[0]))
    return [{"object_file": name, "size": size, "symbols": counts[name]} for name, size in top]


def _extra(model: NormalizedBuildModel) -> dict[str, Any]:
    if not model.core_assignments:
        return {}
    cores = sorted(set(model.core_assignments.values()))
    return {"multicore": {"cores": cores, "regions": dict(model.core_assignments)}}


def assemble_report(
    artifacts: BuildArtifactSet, model: NormalizedBuildModel, usage: dict[str, RegionUsageResult]
) -> AnalysisReport:
    """The report before the policies run: the model, its usage, the top symbols
    and objects, and empty findings."""
    summary = ReportSummary(
        total_flash=_used_in(model, usage, _FLASH_CATEGORIES),
        total_ram=_used_in(model, usage, _RAM_CATEGORIES),
        issue_counts={severity.value: 0 for severity in IssueSeverity},
        utilization_by_region={name: u.utilization_ratio for name, u in usage.items()},
        extra=_extra(model),
    )
    metadata = ReportMetadata(
        target_name=artifacts.target_name,
        toolchain_detected=model.toolchain,
        tool_version=tool_version(),
        schema_version=REPORT_SCHEMA_VERSION,
    )
    trends = {
        "top_symbols_by_size": _top_symbols(model),
        "top_objects_by_size": _top_objects(model),
    }
    return AnalysisReport(
        metadata=metadata,
        summary=summary,
        regions=model.memory_regions,
        sections=model.sections,
        symbols=model.symbols,
        components=[],
        issues=[],
        regressions={},
        trends=trends,
        diagnostics={},
    )


def tool_version() -> str:
    """The version of the installed quelmark package."""
    try:
        return importlib.metadata.version("quelmark")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def record_findings(report: AnalysisReport, policy: PolicyEvaluationResult) -> None:
    """Puts the active issues of the policy evaluation and their counts into the report."""
    report.issues = policy.issues
    counts = {severity.value: 0 for severity in IssueSeverity}
    for issue in policy.issues:
        counts[issue.severity.value] += 1
    report.summary.issue_counts = counts
