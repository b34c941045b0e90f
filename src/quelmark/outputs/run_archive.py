"""The diagnostics archive of one run: what the run got to, in the archive's terms
(readers' results with absolute paths, notes, phase timings, the report, errors)."""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from typing import Any

from quelmark.config import QuelmarkConfig
from quelmark.domain import AnalysisReport, BuildArtifactSet
from quelmark.domain.serialization import to_json_dict
from quelmark.outputs.analysis_report import tool_version
from quelmark.outputs.diag_archive import export_diag_archive
from quelmark.outputs.pathing import write_output
from quelmark.parsers.models import ArtifactParseResult

__all__ = ["error_item", "write_run_archive"]


def _plain(value: Any) -> Any:
    """A value as JSON holds it: mappings with text keys, lists, texts, numbers."""
    if value is None or type(value) in (bool, int, float, str):
        return value
    if isinstance(value, dict):
        return {str(key): _plain(item) for key, item in value.items()}
    if isinstance(value, list | tuple):
        return [_plain(item) for item in value]
    return str(value)


def _absolute(path: Any) -> str | None:
    # Absolute, so the archive shows it as one path ("$WORKDIR/build/fw.map"),
    # not as text holding a slash; as given when the working directory it is
    # relative to has been removed.
    if path is None:
        return None
    try:
        return os.path.abspath(path)
    except FileNotFoundError:
        return os.fspath(path)


def _diagnostic(diagnostic: Any) -> Any:
    form = _plain(to_json_dict(diagnostic))
    form["source_path"] = _absolute(form.get("source_path"))
    return form


def _parser_payload(parsed: Mapping[str, ArtifactParseResult], notes: list[str]) -> dict[str, Any]:
    payload: dict[str, Any] = {}
    for kind, result in parsed.items():
        payload[kind] = {
            "path": _absolute(result.path),
            "artifact_type": str(result.artifact_type),
            "toolchain": str(result.toolchain),
            "diagnostics": [_diagnostic(d) for d in result.diagnostics],
            "raw_tree": _plain(result.raw_tree),
        }
    payload["notes"] = list(notes)
    return payload


def error_item(error: Exception) -> dict[str, str]:
    """How the archive lists an error the run ended with."""
    return {"type": type(error).__name__, "message": str(error)}


def write_run_archive(
    path: str | os.PathLike[str],
    *,
    artifacts: BuildArtifactSet,
    config: QuelmarkConfig | None,
    parsed: Mapping[str, ArtifactParseResult],
    notes: list[str],
    timings: Mapping[str, float],
    report: AnalysisReport | None,
    errors: list[dict[str, str]],
    given_paths: Iterable[str | os.PathLike[str] | None] = (),
) -> None:
    """Writes the archive at `path` (see `write_output`: a file it replaces is
    written whole or not at all). `given_paths` are the other paths the run was
    handed besides the artifact set's and the archive's own (configuration,
    DWARF input, baseline report, JSON report): a message that quotes any of
    them shows it in its own form, whatever its names hold."""
    handed = [path, *given_paths, None if config is None else config.source_path]
    write_output(
        "diagnostics archive",
        path,
        lambda file: export_diag_archive(
            file,
            tool_version=tool_version(),
            log_level=None,
            strict=False,
            config=config,
            artifacts=artifacts,
            parser_payload=_parser_payload(parsed, notes),
            timings=dict(timings),
            report=report,
            errors=errors,
            given_paths=handed,
        ),
    )
