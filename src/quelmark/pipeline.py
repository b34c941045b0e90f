"""One analysis run, step by step: the only place that knows the order.

Steps so far: read the map file with the reader for the toolchain, gather the
parse results, normalise them into the build model with the toolchain's
adapter (each section given its region's core), compute every region's usage
and padding, assemble the analysis report with its comparison against a
baseline report when one is given, evaluate the policies into issues and a
blocking verdict, build the memory view's contract into the report's trends,
and write the JSON report.
Linker files and ELF images are checked for readability; their readers join
the run as they are built. On request the diagnostics archive follows, also
for a run that failed on its input. A comparison run loads two JSON reports,
compares them and writes the diff. Either command ends with the usage event
when the configuration opts in.
"""

from __future__ import annotations

import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from quelmark.analysis.padding_waste import compute_padding_waste
from quelmark.analysis.policy_runner import PolicyEvaluationResult, evaluate_policies
from quelmark.analysis.region_usage_calc import RegionUsageResult, compute_region_usage
from quelmark.analysis.section_cores import with_core_ids
from quelmark.analysis.visualization_contracts.contract_assembler import (
    build_visualization_contract,
)
from quelmark.config import QuelmarkConfig
from quelmark.config.schema import TelemetryConfig
from quelmark.diff.comparison import (
    baseline_regressions,
    compare_payloads,
    load_report_payload,
    write_diff_json,
)
from quelmark.domain import AnalysisReport, BuildArtifactSet
from quelmark.domain.serialization import to_json_dict
from quelmark.errors import InputError
from quelmark.monitoring.usage_telemetry import build_telemetry_sink
from quelmark.outputs.analysis_report import assemble_report, record_findings, tool_version
from quelmark.outputs.diag_archive import export_diag_archive
from quelmark.outputs.json_report import write_json_report
from quelmark.outputs.pathing import write_output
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
    "compare_reports",
    "emit_usage",
    "load_report_payload",
    "toolchain_from_name",
    "write_failure_archive",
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
    timings: dict[str, float] = field(default_factory=dict)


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
    return _read("map", path, reader(), toolchain)


def _normalize(parsed: ParsedArtifactSet, notes: list[str]) -> NormalizedBuildModel:
    adapter = _ADAPTERS.get(parsed.toolchain_detected)
    if adapter is None:
        notes.append(f"no {parsed.toolchain_detected.value} adapter yet: "
                      "the build is normalised as a GNU build")
        adapter = GNUToolchainAdapter
    return adapter().normalize(parsed)


class _Progress:
    """What a run has produced so far, and how long each phase took."""

    def __init__(self) -> None:
        self.parsed: dict[str, ArtifactParseResult] = {}
        self.notes: list[str] = []
        self.report: AnalysisReport | None = None
        self.timings: dict[str, float] = {}

    @contextmanager
    def phase(self, name: str) -> Iterator[None]:
        start = time.perf_counter()
        try:
            yield
        finally:
            self.timings[name] = time.perf_counter() - start


def _regressions(report: AnalysisReport, model: NormalizedBuildModel, baseline: Path | None,
                 notes: list[str]) -> dict[str, Any]:
    """The report's comparison with the baseline build's JSON report, when one is given."""
    if baseline is None:
        return {"status": "not_requested"}
    current = {
        "metadata": to_json_dict(report.metadata),
        "summary": to_json_dict(report.summary),
        "symbols_summary": {"symbols": [to_json_dict(s) for s in model.symbols]},
    }
    regressions, note = baseline_regressions(current, model.sections, baseline)
    if note is not None:
        notes.append(note)
    return regressions


def _run_steps(artifacts: BuildArtifactSet, config: QuelmarkConfig, json_out: Path | None,
               baseline: Path | None, progress: _Progress) -> AnalysisRun:
    toolchain = toolchain_from_name(artifacts.toolchain_hint)
    notes = progress.notes
    map_result = None
    with progress.phase("parse"):
        if artifacts.map_path is not None:
            map_result = _read_map(Path(artifacts.map_path), toolchain, notes)
            progress.parsed["map"] = map_result
        for kind, path in (("linker", artifacts.linker_path), ("ELF", artifacts.elf_path)):
            if path is not None:
                _check_readable(kind, Path(path))
                notes.append(f"{kind} file not read: its reader is not available yet")
    detected = map_result.toolchain if map_result is not None else toolchain
    parsed = ParsedArtifactSet(map=map_result, toolchain_detected=detected)
    with progress.phase("normalize"):
        model = with_core_ids(_normalize(parsed, notes))
    with progress.phase("analysis"):
        usage = compute_region_usage(model)
        padding = compute_padding_waste(model)
        report = progress.report = assemble_report(artifacts, model, usage)
        report.regressions = _regressions(report, model, baseline, notes)
    with progress.phase("policies"):
        policy = evaluate_policies(model, report, config)
        record_findings(report, policy)
    with progress.phase("visualization"):
        report.trends["visualization"] = build_visualization_contract(
            model, region_usage_calc=usage, padding_waste=padding,
            components=report.components, issues=report.issues,
            regressions=report.regressions, features=config.visualization.feature_flags(),
            memory_zones=config.memory_zones)
    if json_out is not None:
        with progress.phase("reports"):
            write_output("JSON report", json_out,
                         lambda: write_json_report(json_out, report, artifacts=artifacts,
                                                   baseline_json_path=baseline))
    return AnalysisRun(artifacts=artifacts, config=config, parsed=parsed, model=model,
                       usage=usage, report=report, policy=policy, notes=notes,
                       timings=progress.timings)


def analyze(artifacts: BuildArtifactSet, config: QuelmarkConfig, *,
            json_out: Path | None = None, diag_archive: Path | None = None,
            baseline: Path | None = None) -> AnalysisRun:
    """Runs every step that exists over one build's artifacts; with `json_out`, the
    JSON report is written there, with `diag_archive` the diagnostics archive; with
    `baseline`, the JSON report of an earlier build, the report's regressions
    compare this build against it.

    A run that fails on its input still writes the archive, and its error then
    names the archive."""
    progress = _Progress()
    try:
        run = _run_steps(artifacts, config, json_out, baseline, progress)
    except InputError as exc:
        if diag_archive is None:
            raise
        raise InputError(write_failure_archive(diag_archive, exc, artifacts=artifacts,
                                               config=config, progress=progress)) from None
    if diag_archive is not None:
        _write_archive(diag_archive, artifacts, config, progress, errors=[])
    return run


# ---- diagnostics archive ----

def _plain(value: Any) -> Any:
    """A value as JSON holds it: mappings with text keys, lists, texts, numbers."""
    if value is None or type(value) in (bool, int, float, str):
        return value
    if isinstance(value, dict):
        return {str(key): _plain(item) for key, item in value.items()}
    if isinstance(value, list | tuple):
        return [_plain(item) for item in value]
    return str(value)


def _parser_payload(progress: _Progress) -> dict[str, Any]:
    payload: dict[str, Any] = {}
    for kind, result in progress.parsed.items():
        payload[kind] = {
            "path": str(result.path),
            "artifact_type": str(result.artifact_type),
            "toolchain": str(result.toolchain),
            "diagnostics": [_plain(to_json_dict(d)) for d in result.diagnostics],
            "raw_tree": _plain(result.raw_tree),
        }
    payload["notes"] = list(progress.notes)
    return payload


def _error_item(error: Exception) -> dict[str, str]:
    return {"type": type(error).__name__, "message": str(error)}


def _write_archive(path: Path, artifacts: BuildArtifactSet, config: QuelmarkConfig | None,
                   progress: _Progress, errors: list[dict[str, str]]) -> None:
    write_output("diagnostics archive", path, lambda: export_diag_archive(
        path, tool_version=tool_version(), log_level=None, strict=False, config=config,
        artifacts=artifacts, parser_payload=_parser_payload(progress),
        timings=dict(progress.timings), report=progress.report, errors=errors))


def write_failure_archive(path: Path, error: Exception, *, artifacts: BuildArtifactSet,
                          config: QuelmarkConfig | None = None,
                          progress: _Progress | None = None) -> str:
    """Writes the diagnostics archive of a run that failed with `error`, holding what
    the run got to; returns the one-line message of the failure, which names the
    archive or says why it could not be written."""
    try:
        _write_archive(path, artifacts, config, progress or _Progress(),
                       errors=[_error_item(error)])
    except InputError as archive_error:
        return f"{error}; {archive_error}"
    return f"{error} (diagnostics archive: {path})"


# ---- usage event ----

def emit_usage(config: QuelmarkConfig | None, command: str, runtime_ms: int,
               exit_code: int) -> None:
    """Posts the usage event of one command when the configuration opts in; a run
    without a configuration sends nothing."""
    settings = config.telemetry if config is not None else TelemetryConfig()
    build_telemetry_sink(settings).emit(command, {
        "version": tool_version(), "command": command, "runtime_ms": runtime_ms,
        "exit_code": exit_code})


def compare_reports(current: Path, baseline: Path, *,
                    json_out: Path | None = None) -> dict[str, Any]:
    """Compares the JSON reports of two builds; with `json_out`, the diff payload is
    written there as JSON."""
    diff = compare_payloads(load_report_payload(current), load_report_payload(baseline))
    if json_out is not None:
        write_output("diff", json_out, lambda: write_diff_json(json_out, diff))
    return diff
