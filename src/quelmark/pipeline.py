"""One analysis run, step by step: the only place that knows the order.

Steps so far: read the map file with the reader for the toolchain, gather the
parse results, normalise them into the build model with the toolchain's
adapter, compute every region's usage, group the symbols into components,
assemble the analysis report, evaluate
the policies into issues and a blocking verdict, and write the JSON report.
Linker files and ELF images are checked for readability; their readers join
the run as they are built. A comparison run loads two JSON reports, compares
them and writes the diff.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from quelmark.analysis.component_groups import group_symbols_by_component
from quelmark.analysis.policy_runner import PolicyEvaluationResult, evaluate_policies
from quelmark.analysis.region_usage_calc import RegionUsageResult, compute_region_usage
from quelmark.config import QuelmarkConfig
from quelmark.diff.comparison import compare_payloads, load_report_payload, write_diff_json
from quelmark.domain import AnalysisReport, BuildArtifactSet, MemoryRegionCategory
from quelmark.errors import InputError
from quelmark.outputs.analysis_report import assemble_report, record_findings
from quelmark.outputs.json_report import write_json_report
from quelmark.outputs.pathing import write_output
from quelmark.parsers.map.gnu_map_reader import GNUMapParser
from quelmark.parsers.models import ArtifactParseResult, ParsedArtifactSet, ToolchainKind
from quelmark.toolchains.base import NormalizedBuildModel
from quelmark.toolchains.gnu_adapter import GNUToolchainAdapter
from quelmark.toolchains.iar_adapter import IARToolchainAdapter
from quelmark.toolchains.keil_adapter import KeilToolchainAdapter
from quelmark.toolchains.lld_adapter import ClangLLDToolchainAdapter

__all__ = [
    "AnalysisRun",
    "InputError",
    "analyze",
    "assemble_report",
    "compare_payloads",
    "compare_reports",
    "load_report_payload",
    "section_categories",
    "toolchain_from_name",
]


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


# Adapters by toolchain.
_ADAPTERS: dict[ToolchainKind, type] = {
    ToolchainKind.UNKNOWN: GNUToolchainAdapter,
    ToolchainKind.GNU: GNUToolchainAdapter,
    ToolchainKind.CLANG_LLD: ClangLLDToolchainAdapter,
    ToolchainKind.KEIL: KeilToolchainAdapter,
    ToolchainKind.IAR: IARToolchainAdapter,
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
    return _read("map", path, reader(), toolchain)


def _normalize(parsed: ParsedArtifactSet) -> NormalizedBuildModel:
    return _ADAPTERS[parsed.toolchain_detected]().normalize(parsed)


def section_categories(model: NormalizedBuildModel) -> dict[str, MemoryRegionCategory]:
    """Each section's name to the category of its execution region, for the RAM or
    flash decision of the component grouping; sections of no known region are left out."""
    categories = {region.name: region.category for region in model.memory_regions}
    return {section.name: categories[section.execution_region] for section in model.sections
            if section.execution_region in categories}


def analyze(artifacts: BuildArtifactSet, config: QuelmarkConfig, *,
            json_out: Path | None = None) -> AnalysisRun:
    """Runs every step that exists over one build's artifacts; with `json_out`, the
    JSON report is written there."""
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
    model = _normalize(parsed)
    usage = compute_region_usage(model)
    components = group_symbols_by_component(model.symbols, config, section_categories(model))
    report = assemble_report(artifacts, model, usage)
    report.components = components
    policy = evaluate_policies(model, report, config)
    record_findings(report, policy)
    if json_out is not None:
        write_output("JSON report", json_out,
                     lambda: write_json_report(json_out, report, artifacts=artifacts))
    return AnalysisRun(artifacts=artifacts, config=config, parsed=parsed, model=model,
                       usage=usage, report=report, policy=policy, notes=notes)


def compare_reports(current: Path, baseline: Path, *,
                    json_out: Path | None = None) -> dict[str, Any]:
    """Compares the JSON reports of two builds; with `json_out`, the diff payload is
    written there as JSON."""
    diff = compare_payloads(load_report_payload(current), load_report_payload(baseline))
    if json_out is not None:
        write_output("diff", json_out, lambda: write_diff_json(json_out, diff))
    return diff
