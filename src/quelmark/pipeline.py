"""One analysis run, step by step: the only place that knows the order.

Steps so far: read each artifact with the reader its kind and content call for
(the map, the linker file, the ELF image, DWARF input), detect the toolchain
unless it is given, gather the parse results, normalise them into the build
model with the toolchain's adapter (each section given its region's core),
compute every region's usage and padding, group the symbols into components,
assemble the analysis report with its comparison against a baseline report when
one is given, evaluate the policies into issues and a blocking verdict, build
the memory view's contract into the report's trends, and write the JSON report.
Every reader warning becomes a note of the run; a map that yields no memory
region, section or symbol stops the run as an input error before any output is
written, since its 0 B would pass every budget, and so does a build model that
holds no memory region and no loaded section once normalised. A reader that is not
built yet leaves its file checked for readability only, and the run says so. On
request the diagnostics archive follows, also for a run that failed on its input or in
a fault of quelmark itself, the run support most needs it for. A
comparison run loads two JSON reports, compares them and writes the diff.
Either command ends with the usage event when the configuration opts in.
"""

from __future__ import annotations

import os
import stat
import time
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, BinaryIO

from quelmark.analysis.component_groups import group_symbols_by_component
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
    check_report_shape,
    compare_payloads,
    load_report_payload,
    schemas_match,
    write_diff_json,
)
from quelmark.domain import AnalysisReport, BuildArtifactSet, MemoryRegionCategory
from quelmark.domain.serialization import to_json_dict
from quelmark.errors import InputError
from quelmark.monitoring.usage_telemetry import build_telemetry_sink
from quelmark.outputs.analysis_report import assemble_report, record_findings, tool_version
from quelmark.outputs.json_report import _stream_json_report
from quelmark.outputs.pathing import write_output
from quelmark.outputs.run_archive import error_item, write_run_archive
from quelmark.parsers.errors import ParserError
from quelmark.parsers.held_input import HeldInput, hold_unless_regular
from quelmark.parsers.models import ArtifactParseResult, ParsedArtifactSet, ToolchainKind
from quelmark.parsers.selection import (
    DWARF_READER,
    ELF_READER,
    KEIL_MAP,
    ReaderChoice,
    ReaderUnavailable,
    choose_linker_reader,
    choose_map_reader,
)
from quelmark.process import stop_behind
from quelmark.toolchains.base import NormalizedBuildModel
from quelmark.toolchains.gnu_adapter import GNUToolchainAdapter
from quelmark.toolchains.iar_adapter import IARToolchainAdapter
from quelmark.toolchains.keil_adapter import KeilToolchainAdapter
from quelmark.toolchains.lld_adapter import ClangLLDToolchainAdapter

__all__ = [
    "AnalysisRun",
    "FaultArchived",
    "InputError",
    "analyze",
    "archive_fault",
    "assemble_report",
    "compare_payloads",
    "compare_reports",
    "emit_usage",
    "load_report_payload",
    "section_categories",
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
    dwarf: ArtifactParseResult | None = None
    # What the diagnostics archive holds of the run, for one written after it.
    progress: _Progress | None = field(default=None, repr=False, compare=False)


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


def _input_error(kind: str, path: Path, exc: OSError) -> InputError:
    return InputError(f"cannot read {kind} file '{path}': {exc.strerror or exc}")


def _choose(kind: str, path: Path, choose: Any) -> ReaderChoice:
    try:
        return choose(path)
    except OSError as exc:
        raise _input_error(kind, path, exc) from None


def _hold(kind: str, path: Path | None) -> Path | None:
    """The input as its readers are to open it, more than once: a pipe or device
    read whole here, through its only open (see hold_unless_regular)."""
    if path is None:
        return None
    try:
        return hold_unless_regular(path)
    except OSError as exc:
        raise _input_error(kind, path, exc) from None


# How much of a pipe the readability check reads at a time, bytes it then drops.
_DRAIN_PIECE = 1 << 16


def _check_readable(kind: str, path: Path) -> None:
    if isinstance(path, HeldInput):
        return  # read whole already
    try:
        with path.open("rb") as stream:
            if not stat.S_ISREG(os.fstat(stream.fileno()).st_mode):
                # Read to its end, so that a pipe's writer is not cut off.
                while stream.read(_DRAIN_PIECE):
                    pass
    except OSError as exc:
        raise _input_error(kind, path, exc) from None


def _read(
    kind: str, path: Path, choice: ReaderChoice, toolchain: ToolchainKind, notes: list[str]
) -> ArtifactParseResult | None:
    """The artifact read by its reader, its warnings added to the notes; None when the
    reader is not built yet (the file is then only checked for readability)."""
    try:
        reader = choice.load()
    except ReaderUnavailable as exc:
        _check_readable(kind, path)
        notes.append(f"{kind} file not read: {exc}")
        return None
    if choice is DWARF_READER:
        # The placeholder never opens its input; a path that cannot be read is still
        # the user's mistake, reported as for every other input.
        _check_readable(kind, path)
    try:
        result = reader().parse(path, toolchain=toolchain)
    except OSError as exc:
        raise _input_error(kind, path, exc) from None
    except ParserError as exc:
        raise InputError(f"cannot read {kind} file '{path}': {exc}") from None
    for d in result.diagnostics:
        where = f" (line {d.line})" if d.line is not None else ""
        notes.append(f"{kind} file: {d.severity} {d.code}: {d.message}{where}")
    return result


_ELF_MAGIC = b"\x7fELF"
_NOTHING_READ = "(no memory region, section or symbol)"


def _starts_with_elf_magic(path: Path) -> bool:
    # Four bytes, read only for a map that yielded nothing: the readers keep no bytes.
    try:
        with path.open("rb") as stream:
            return stream.read(len(_ELF_MAGIC)) == _ELF_MAGIC
    except OSError:
        return False


def _check_map_yields(path: Path, choice: ReaderChoice, result: ArtifactParseResult | None) -> None:
    """InputError when the map gave no memory region, no section and no symbol: a
    run over it would report 0 B and pass any budget, so a CI gate given the wrong
    file would stay green. Says what the file is when that is known: an ELF image
    (its magic), or armlink's own listing (the only files the Keil reader is chosen
    for, by their banner or headings)."""
    if result is None or result.memory_regions or result.sections or result.symbols:
        return
    if _starts_with_elf_magic(path):
        raise InputError(f"map file '{path}' is an ELF image, not a map: give it with --elf")
    if choice is KEIL_MAP:
        raise InputError(
            f"map file '{path}' is armlink's own listing, whose form is not read {_NOTHING_READ}"
        )
    raise InputError(f"map file '{path}' holds nothing the map readers read {_NOTHING_READ}")


def _check_model_holds_something(
    model: NormalizedBuildModel, inputs: list[tuple[str, Path | None]]
) -> None:
    """InputError when the build model holds no memory region and no loaded
    section: the map gave only what the image does not load (a comment, attribute
    tables) or symbols of no section, and no other input added a region. A
    section the linker file alone places is no loaded section: it tells where
    sections would run, not that the build holds any. Every total would be 0 B
    and pass any budget, as for a map that yields nothing. Regions alone, or the
    map's sections alone, are still analysed. The message names each of `inputs`,
    (kind, path) pairs, whose path was given."""
    if model.memory_regions or any("map" in s.input_contributors for s in model.sections):
        return
    named = [f"{kind} file '{path}'" for kind, path in inputs if path is not None]
    given = named[0] if len(named) == 1 else f"{', '.join(named[:-1])} and {named[-1]}"
    raise InputError(f"nothing to analyse in {given}: no memory region and no loaded section")


def _detect_toolchain(choices: list[ReaderChoice]) -> ToolchainKind:
    """The toolchain the artifacts' formats name: Keil or IAR when one of them is
    theirs, else GNU when one is a GNU format, else UNKNOWN."""
    kinds = [choice.toolchain for choice in choices]
    specific = [k for k in kinds if k not in (ToolchainKind.UNKNOWN, ToolchainKind.GNU)]
    if specific:
        return specific[0]
    return ToolchainKind.GNU if ToolchainKind.GNU in kinds else ToolchainKind.UNKNOWN


def _normalize(parsed: ParsedArtifactSet) -> NormalizedBuildModel:
    return _ADAPTERS[parsed.toolchain_detected]().normalize(parsed)


def section_categories(model: NormalizedBuildModel) -> dict[str, MemoryRegionCategory]:
    """Each section's name to the category of its execution region, for the RAM or
    flash decision of the component grouping; sections of no known region are left out."""
    categories = {region.name: region.category for region in model.memory_regions}
    return {
        section.name: categories[section.execution_region]
        for section in model.sections
        if section.execution_region in categories
    }


class _Progress:
    """What a run has produced so far, and how long each phase took; `handed`
    are the paths it was handed besides its artifacts and its archive."""

    def __init__(self, handed: Iterable[str | os.PathLike[str] | None] = ()) -> None:
        self.handed = [path for path in handed if path is not None]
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


def _regressions(
    report: AnalysisReport, model: NormalizedBuildModel, baseline: Path | None, notes: list[str]
) -> dict[str, Any]:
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


def _run_steps(
    artifacts: BuildArtifactSet,
    config: QuelmarkConfig,
    json_out: str | os.PathLike[str] | None,
    dwarf_path: Path | None,
    baseline: Path | None,
    progress: _Progress,
) -> AnalysisRun:
    hint = toolchain_from_name(artifacts.toolchain_hint)
    notes = progress.notes
    map_path, linker_path, elf_path = (
        None if path is None else Path(path)
        for path in (artifacts.map_path, artifacts.linker_path, artifacts.elf_path)
    )
    results: dict[str, ArtifactParseResult | None] = {
        "map": None,
        "linker": None,
        "ELF": None,
        "DWARF": None,
    }
    with progress.phase("parse"):
        # Opened again to be read once their content has chosen their reader.
        map_path = _hold("map", map_path)
        map_choice = None if map_path is None else _choose("map", map_path, choose_map_reader)
        linker_path = _hold("linker", linker_path)
        linker_choice = (
            None if linker_path is None else _choose("linker", linker_path, choose_linker_reader)
        )
        toolchain = hint
        if toolchain == ToolchainKind.UNKNOWN:
            toolchain = _detect_toolchain([c for c in (map_choice, linker_choice) if c is not None])
        for kind, path, choice in (
            ("map", map_path, map_choice),
            ("linker", linker_path, linker_choice),
            ("ELF", elf_path, ELF_READER),
            ("DWARF", None if dwarf_path is None else Path(dwarf_path), DWARF_READER),
        ):
            if path is not None and choice is not None:
                results[kind] = _read(kind, path, choice, toolchain, notes)
                if results[kind] is not None:
                    progress.parsed[kind.lower()] = results[kind]
                if kind == "map":
                    _check_map_yields(path, choice, results[kind])
    detected = toolchain
    if detected == ToolchainKind.UNKNOWN:
        read = [r for r in (results["map"], results["linker"]) if r is not None]
        detected = read[0].toolchain if read else ToolchainKind.UNKNOWN
    parsed = ParsedArtifactSet(
        map=results["map"],
        linker=results["linker"],
        elf=results["ELF"],
        toolchain_detected=detected,
    )
    with progress.phase("normalize"):
        model = with_core_ids(_normalize(parsed))
    _check_model_holds_something(
        model, [("map", map_path), ("linker", linker_path), ("ELF", elf_path)]
    )
    with progress.phase("analysis"):
        usage = compute_region_usage(model)
        padding = compute_padding_waste(model)
        components = group_symbols_by_component(model.symbols, config, section_categories(model))
        report = progress.report = assemble_report(artifacts, model, usage)
        report.components = components
        report.regressions = _regressions(report, model, baseline, notes)
    with progress.phase("policies"):
        policy = evaluate_policies(model, report, config)
        record_findings(report, policy)
    with progress.phase("visualization"):
        report.trends["visualization"] = build_visualization_contract(
            model,
            region_usage_calc=usage,
            padding_waste=padding,
            components=report.components,
            issues=report.issues,
            regressions=report.regressions,
            features=config.visualization.feature_flags(),
            memory_zones=config.memory_zones,
        )
    if json_out is not None:
        with progress.phase("reports"):
            write_output(
                "JSON report",
                json_out,
                lambda file: _write_report(file, report, artifacts, baseline),
            )
    return AnalysisRun(
        artifacts=artifacts,
        config=config,
        parsed=parsed,
        model=model,
        usage=usage,
        report=report,
        policy=policy,
        notes=notes,
        timings=progress.timings,
        dwarf=results["DWARF"],
        progress=progress,
    )


def _write_report(
    file: BinaryIO, report: AnalysisReport, artifacts: BuildArtifactSet, baseline: Path | None
) -> None:
    """The JSON report streamed into an open file: no whole text in memory
    where the file can seek."""
    _stream_json_report(file, report, artifacts=artifacts, baseline_json_path=baseline)


def analyze(
    artifacts: BuildArtifactSet,
    config: QuelmarkConfig,
    *,
    json_out: str | os.PathLike[str] | None = None,
    diag_archive: str | os.PathLike[str] | None = None,
    dwarf_path: Path | None = None,
    baseline: Path | None = None,
    handed_paths: Iterable[str | os.PathLike[str] | None] = (),
) -> AnalysisRun:
    """Runs every step that exists over one build's artifacts; with `json_out`, the
    JSON report is written there, with `diag_archive` the diagnostics archive, with
    `dwarf_path` that DWARF input is read too; with `baseline`, the JSON report of
    an earlier build, the report's regressions compare this build against it.
    `handed_paths` are any other paths the command was handed (the configuration
    file as given): the archive shows them, like those above, in their own form.

    InputError for an input the run cannot use, a map that yields no memory
    region, section or symbol among them, and inputs whose build model holds no
    memory region and no loaded section. A run that fails on its input still
    writes the archive, and its error then names the archive. So does a run
    that ends in a fault of its own, which then comes as FaultArchived (see
    `archive_fault`)."""
    progress = _Progress((dwarf_path, baseline, json_out, *handed_paths))
    try:
        run = _run_steps(artifacts, config, json_out, dwarf_path, baseline, progress)
    except InputError as exc:
        if diag_archive is None:
            raise
        raise InputError(
            write_failure_archive(
                diag_archive, exc, artifacts=artifacts, config=config, progress=progress
            )
        ) from None
    except Exception as exc:
        raise archive_fault(
            diag_archive, exc, artifacts=artifacts, config=config, progress=progress
        ) from None
    if diag_archive is not None:
        _write_archive(diag_archive, artifacts, config, progress, errors=[])
    return run


# ---- diagnostics archive ----


def _write_archive(
    path: str | os.PathLike[str],
    artifacts: BuildArtifactSet,
    config: QuelmarkConfig | None,
    progress: _Progress,
    errors: list[dict[str, str]],
) -> None:
    write_run_archive(
        path,
        artifacts=artifacts,
        config=config,
        parsed=progress.parsed,
        notes=progress.notes,
        timings=progress.timings,
        report=progress.report,
        errors=errors,
        given_paths=progress.handed,
    )


def write_failure_archive(
    path: str | os.PathLike[str],
    error: Exception,
    *,
    artifacts: BuildArtifactSet,
    config: QuelmarkConfig | None = None,
    progress: _Progress | None = None,
    handed_paths: Iterable[str | os.PathLike[str] | None] = (),
) -> str:
    """Writes the diagnostics archive of a run that failed with `error`, holding what
    the run got to; returns the one-line message of the failure, which names the
    archive or says why it could not be written. `handed_paths` as for `analyze`,
    for a run that failed before it started."""
    progress = progress or _Progress(handed_paths)
    return f"{error}{_archive_failure(path, error, artifacts, config, progress)}"


class FaultArchived(Exception):
    """A fault of quelmark itself (an internal error) that ended a run whose
    diagnostics archive was asked for: `fault` is the error, `archive` what
    follows its line: where the archive is, or why it could not be written."""

    def __init__(self, fault: Exception, archive: str) -> None:
        super().__init__(fault, archive)
        self.fault = fault
        self.archive = archive


def archive_fault(
    path: str | os.PathLike[str] | None,
    fault: Exception,
    *,
    artifacts: BuildArtifactSet,
    config: QuelmarkConfig | None = None,
    progress: _Progress | None = None,
    handed_paths: Iterable[str | os.PathLike[str] | None] = (),
) -> BaseException:
    """The exception to raise for a run that ended in `fault`. With `path`, the
    diagnostics archive is written there first, where it can be, holding what the
    run got to, and the fault comes wrapped with what became of the archive; a
    fault in writing it is told in that, not raised, since the run's own fault is
    the one to report. Without `path`, and for memory running out (the input's
    size, with no memory to write an archive), the fault itself. A fault raised
    from Ctrl-C or SIGTERM (a native module stopped while it loads) is no fault:
    the signal's own exception, and no archive, as for any stopped run."""
    stop = stop_behind(fault)
    if stop is not None:
        return stop
    if path is None or isinstance(fault, MemoryError):
        return fault
    try:
        archive = _archive_failure(
            path, fault, artifacts, config, progress or _Progress(handed_paths)
        )
    except Exception as exc:
        reason = f"internal error {type(exc).__name__}"
        archive = f"; cannot write diagnostics archive '{path}': {reason}"
    return FaultArchived(fault, archive)


def _archive_failure(
    path: str | os.PathLike[str],
    error: Exception,
    artifacts: BuildArtifactSet,
    config: QuelmarkConfig | None,
    progress: _Progress,
) -> str:
    """Writes the archive of a run that failed with `error`; returns what follows
    the error's line: where the archive is, or why it could not be written."""
    try:
        _write_archive(path, artifacts, config, progress, errors=[error_item(error)])
    except InputError as archive_error:
        return f"; {archive_error}"
    return f" (diagnostics archive: {path})"


# ---- usage event ----


def emit_usage(
    config: QuelmarkConfig | None, command: str, runtime_ms: int, exit_code: int
) -> None:
    """Posts the usage event of one command when the configuration opts in; a run
    without a configuration sends nothing."""
    settings = config.telemetry if config is not None else TelemetryConfig()
    build_telemetry_sink(settings).emit(
        command,
        {
            "version": tool_version(),
            "command": command,
            "runtime_ms": runtime_ms,
            "exit_code": exit_code,
        },
    )


def compare_reports(
    current: Path, baseline: Path, *, json_out: str | os.PathLike[str] | None = None
) -> dict[str, Any]:
    """Compares the JSON reports of two builds; with `json_out`, the diff payload is
    written there as JSON. Reports of one schema version must have the shape the
    comparison reads, and numbers whose changes every output can hold (InputError
    naming the file and key otherwise)."""
    current_payload, baseline_payload = load_report_payload(current), load_report_payload(baseline)
    if schemas_match(current_payload, baseline_payload):
        check_report_shape(current_payload, current)
        check_report_shape(baseline_payload, baseline)
    diff = compare_payloads(current_payload, baseline_payload, paths=(current, baseline))
    if json_out is not None:
        write_output("diff", json_out, lambda file: write_diff_json(file, diff))
    return diff
