"""One analysis run, step by step: the only place that knows the order.

Steps so far: read the map file with the reader for the toolchain, gather the
parse results, normalise them into the build model with the toolchain's
adapter, compute every region's usage, assemble the analysis report and
evaluate the policies into issues and a blocking verdict. Linker files and ELF
images are checked for readability; their readers join the run as they are
built.
"""

from __future__ import annotations

import heapq
import importlib.metadata
import json
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from quelmark.analysis.policy_runner import PolicyEvaluationResult, evaluate_policies
from quelmark.analysis.region_usage_calc import RegionUsageResult, compute_region_usage
from quelmark.config import QuelmarkConfig
from quelmark.diff.region_diff import region_diff
from quelmark.diff.symbol_diff import symbol_diff
from quelmark.domain import (
    AnalysisReport,
    BuildArtifactSet,
    IssueSeverity,
    MemoryRegionCategory,
    ReportMetadata,
    ReportSummary,
)
from quelmark.parsers.map.gnu_map_reader import GNUMapParser
from quelmark.parsers.models import ArtifactParseResult, ParsedArtifactSet, ToolchainKind
from quelmark.toolchains.base import NormalizedBuildModel
from quelmark.toolchains.gnu_adapter import GNUToolchainAdapter

__all__ = [
    "AnalysisRun",
    "InputError",
    "analyze",
    "assemble_report",
    "compare_payloads",
    "load_report_payload",
    "toolchain_from_name",
]


class InputError(Exception):
    """An input the run cannot use (missing or unreadable file, unknown name); one line."""


@dataclass(slots=True)
class AnalysisRun:
    """What one analysis run produced, step by step."""

    artifacts: BuildArtifactSet
    config: QuelmarkConfig
    parsed: ParsedArtifactSet
    model: NormalizedBuildModel
    usage: dict[str, RegionUsageResult]
    report: AnalysisReport
    policy: PolicyEvaluationResult
    notes: list[str] = field(default_factory=list)


# Map readers by toolchain. A toolchain without its own reader yet is read as
# a GNU ld map, and the run says so.
_MAP_READERS: dict[ToolchainKind, type] = {
    ToolchainKind.UNKNOWN: GNUMapParser,
    ToolchainKind.GNU: GNUMapParser,
    ToolchainKind.CLANG_LLD: GNUMapParser,
}


# Adapters by toolchain. A toolchain without its own adapter yet goes through
# the GNU adapter, and the run says so.
_ADAPTERS: dict[ToolchainKind, type] = {
    ToolchainKind.UNKNOWN: GNUToolchainAdapter,
    ToolchainKind.GNU: GNUToolchainAdapter,
}


def toolchain_from_name(name: str | None) -> ToolchainKind:
    """The toolchain for a user-given name ("gnu", "keil", ...); UNKNOWN when none is given."""
    if name is None:
        return ToolchainKind.UNKNOWN
    try:
        return ToolchainKind(name.strip().lower())
    except ValueError:
        known = ", ".join(kind.value for kind in ToolchainKind)
        raise InputError(f"unknown toolchain {name!r} (known: {known})") from None


def _read(kind: str, path: Path, reader: Any, toolchain: ToolchainKind) -> ArtifactParseResult:
    try:
        return reader.parse(path, toolchain=toolchain)
    except OSError as exc:
        raise InputError(f"cannot read {kind} file '{path}': {exc.strerror or exc}") from None


def _check_readable(kind: str, path: Path) -> None:
    try:
        with path.open("rb"):
            pass
    except OSError as exc:
        raise InputError(f"cannot read {kind} file '{path}': {exc.strerror or exc}") from None


def _read_map(path: Path, toolchain: ToolchainKind, notes: list[str]) -> ArtifactParseResult:
    reader = _MAP_READERS.get(toolchain)
    if reader is None:
        notes.append(f"no {toolchain.value} map reader yet: the map is read as a GNU ld map")
        reader = GNUMapParser
    result = _read("map", path, reader(), toolchain)
    # Every warning of the reader is shown: a file that is no GNU ld map says so.
    notes += [f"map {d.severity} {d.code}: {d.message}" for d in result.diagnostics]
    return result


def _normalize(parsed: ParsedArtifactSet, notes: list[str]) -> NormalizedBuildModel:
    adapter = _ADAPTERS.get(parsed.toolchain_detected)
    if adapter is None:
        notes.append(f"no {parsed.toolchain_detected.value} adapter yet: "
                      "the build is normalised as a GNU build")
        adapter = GNUToolchainAdapter
    return adapter().normalize(parsed)


# Which region categories count toward the flash and the RAM totals.
_FLASH_CATEGORIES = frozenset({MemoryRegionCategory.FLASH, MemoryRegionCategory.EXTERNAL_FLASH})
_RAM_CATEGORIES = frozenset({MemoryRegionCategory.RAM, MemoryRegionCategory.TCM,
                             MemoryRegionCategory.RETENTION, MemoryRegionCategory.EXTERNAL_RAM})


def _used_in(model: NormalizedBuildModel, usage: dict[str, RegionUsageResult],
             categories: frozenset[MemoryRegionCategory]) -> int:
    names = {region.name for region in model.memory_regions if region.category in categories}
    return sum(usage[name].used_bytes for name in names if name in usage)


# Entries of the top lists in the report's trends.
TOP_ENTRIES = 20
# The version of the JSON report's layout; it changes when its keys do.
REPORT_SCHEMA_VERSION = "1"


def _top_symbols(model: NormalizedBuildModel) -> list[dict[str, Any]]:
    top = heapq.nlargest(TOP_ENTRIES, model.symbols, key=lambda s: (s.size, s.name))
    return [{"name": s.name, "size": s.size, "section_name": s.section_name,
             "object_file": s.object_file} for s in top]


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


def assemble_report(artifacts: BuildArtifactSet, model: NormalizedBuildModel,
                    usage: dict[str, RegionUsageResult]) -> AnalysisReport:
    """The report before the policies run: the model, its usage, the top symbols
    and objects, and empty findings."""
    summary = ReportSummary(
        total_flash=_used_in(model, usage, _FLASH_CATEGORIES),
        total_ram=_used_in(model, usage, _RAM_CATEGORIES),
        issue_counts={severity.value: 0 for severity in IssueSeverity},
        utilization_by_region={name: u.utilization_ratio for name, u in usage.items()},
        extra=_extra(model),
    )
    metadata = ReportMetadata(target_name=artifacts.target_name,
                              toolchain_detected=model.toolchain,
                              tool_version=_tool_version(),
                              schema_version=REPORT_SCHEMA_VERSION)
    trends = {"top_symbols_by_size": _top_symbols(model),
              "top_objects_by_size": _top_objects(model)}
    return AnalysisReport(metadata=metadata, summary=summary, regions=model.memory_regions,
                          sections=model.sections, symbols=model.symbols, components=[],
                          issues=[], regressions={}, trends=trends, diagnostics={})


def _tool_version() -> str:
    try:
        return importlib.metadata.version("quelmark")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def _record_findings(report: AnalysisReport, policy: PolicyEvaluationResult) -> None:
    report.issues = policy.issues
    counts = {severity.value: 0 for severity in IssueSeverity}
    for issue in policy.issues:
        counts[issue.severity.value] += 1
    report.summary.issue_counts = counts


def analyze(artifacts: BuildArtifactSet, config: QuelmarkConfig) -> AnalysisRun:
    """Runs every step that exists over one build's artifacts."""
    toolchain = toolchain_from_name(artifacts.toolchain_hint)
    notes: list[str] = []
    map_result = None
    if artifacts.map_path is not None:
        map_result = _read_map(Path(artifacts.map_path), toolchain, notes)
    for kind, path in (("linker", artifacts.linker_path), ("ELF", artifacts.elf_path)):
        if path is not None:
            _check_readable(kind, Path(path))
            notes.append(f"{kind} file not read: its reader is not available yet")
    detected = map_result.toolchain if map_result is not None else toolchain
    parsed = ParsedArtifactSet(map=map_result, toolchain_detected=detected)
    model = _normalize(parsed, notes)
    usage = compute_region_usage(model)
    report = assemble_report(artifacts, model, usage)
    policy = evaluate_policies(model, report, config)
    _record_findings(report, policy)
    return AnalysisRun(artifacts=artifacts, config=config, parsed=parsed, model=model,
                       usage=usage, report=report, policy=policy, notes=notes)


# ---- comparison of two builds ----

# Entries of the diff's top regression and reduction lists.
TOP_CHANGES = 10


def load_report_payload(path: Path) -> dict[str, Any]:
    """A JSON report written by an analysis run; InputError for a missing or malformed file."""
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        raise InputError(f"cannot read report '{path}': {reason}") from None
    try:
        payload = json.loads(text)
    except json.JSONDecodeError as exc:
        raise InputError(f"report '{path}' is not valid JSON: {exc}") from None
    if not isinstance(payload, dict):
        raise InputError(f"report '{path}' is not a JSON report (its top level is not an object)")
    return payload


def _schema_version(payload: Mapping[str, Any]) -> Any:
    metadata = payload.get("metadata")
    return metadata.get("schema_version") if isinstance(metadata, dict) else None


def _summary_total(payload: Mapping[str, Any], key: str) -> int:
    summary = payload.get("summary")
    value = summary.get(key) if isinstance(summary, dict) else None
    return value if isinstance(value, int) and not isinstance(value, bool) else 0


def _changes(entries: list[Any], grew: bool) -> list[dict[str, Any]]:
    picked = [e for e in entries if (e.delta > 0 if grew else e.delta < 0)]
    picked.sort(key=lambda e: (e.kind != "region", -abs(e.delta), e.name))
    return [{"kind": e.kind, "name": e.name, "delta": e.delta} for e in picked[:TOP_CHANGES]]


def compare_payloads(current: dict[str, Any], baseline: dict[str, Any]) -> dict[str, Any]:
    """The diff payload of two report payloads: status, schema versions, flash and RAM
    deltas, region ratio and symbol size changes, top regressions and reductions."""
    current_schema, baseline_schema = _schema_version(current), _schema_version(baseline)
    diff: dict[str, Any] = {"status": "ok", "current_schema_version": current_schema,
                            "baseline_schema_version": baseline_schema}
    if current_schema is None or baseline_schema is None or current_schema != baseline_schema:
        diff["status"] = "schema_mismatch"
        diff["schema_error"] = (
            f"report schema versions differ or are missing (current {current_schema!r}, "
            f"baseline {baseline_schema!r}): the reports are not compared")
        return diff
    regions = region_diff(current, baseline)
    symbols = symbol_diff(current, baseline)
    diff["flash_delta_bytes"] = (_summary_total(current, "total_flash")
                                 - _summary_total(baseline, "total_flash"))
    diff["ram_delta_bytes"] = (_summary_total(current, "total_ram")
                               - _summary_total(baseline, "total_ram"))
    diff["top_regressions"] = _changes(regions + symbols, grew=True)
    diff["top_reductions"] = _changes(regions + symbols, grew=False)
    diff["regions"] = {e.name: {"current": e.current, "baseline": e.baseline, "delta": e.delta}
                       for e in regions}
    diff["symbols"] = [e.as_dict() for e in symbols if e.delta != 0]
    return diff
