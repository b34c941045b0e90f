"""The comparison of two builds' JSON reports: loading a report payload, checking
that the two are comparable, and the diff payload the console and JSON outputs show."""

from __future__ import annotations

import json
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from quelmark.diff.region_diff import region_diff
from quelmark.diff.symbol_diff import symbol_diff
from quelmark.errors import InputError
from quelmark.outputs.pathing import ensure_parent_dir

__all__ = [
    "TOP_CHANGES",
    "baseline_regressions",
    "compare_payloads",
    "load_report_payload",
    "write_diff_json",
]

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
    diff: dict[str, Any] = {
        "status": "ok",
        "current_schema_version": current_schema,
        "baseline_schema_version": baseline_schema,
    }
    if current_schema is None or baseline_schema is None or current_schema != baseline_schema:
        diff["status"] = "schema_mismatch"
        diff["schema_error"] = (
            f"report schema versions differ or are missing (current {current_schema!r}, "
            f"baseline {baseline_schema!r}): the reports are not compared"
        )
        return diff
    regions = region_diff(current, baseline)
    symbols = symbol_diff(current, baseline)
    diff["flash_delta_bytes"] = _summary_total(current, "total_flash") - _summary_total(
        baseline, "total_flash"
    )
    diff["ram_delta_bytes"] = _summary_total(current, "total_ram") - _summary_total(
        baseline, "total_ram"
    )
    diff["top_regressions"] = _changes(regions + symbols, grew=True)
    diff["top_reductions"] = _changes(regions + symbols, grew=False)
    diff["regions"] = {
        e.name: {"current": e.current, "baseline": e.baseline, "delta": e.delta} for e in regions
    }
    diff["symbols"] = [e.as_dict() for e in symbols if e.delta != 0]
    return diff


def write_diff_json(path: Path, diff: Mapping[str, Any]) -> None:
    """Writes the diff payload as JSON (sorted keys, indent 2), creating missing directories."""
    text = json.dumps(diff, sort_keys=True, indent=2)
    ensure_parent_dir(path)
    Path(path).write_text(text, encoding="utf-8")


def _section_sizes(pairs: Any) -> dict[str, int]:
    """Section sizes summed by name, from (name, size) pairs; others are skipped."""
    sizes: dict[str, int] = {}
    for name, size in pairs:
        if isinstance(name, str) and isinstance(size, int) and not isinstance(size, bool):
            sizes[name] = sizes.get(name, 0) + size
    return sizes


def baseline_regressions(
    current: dict[str, Any], sections: Any, baseline_path: Path
) -> tuple[dict[str, Any], str | None]:
    """The report's comparison with the baseline build's JSON report, and a note
    when the baseline cannot be used (the status then says why, and nothing is
    compared). `current` holds this build's summary and symbols in their report
    form; `sections` are this build's sections."""
    try:
        baseline = load_report_payload(baseline_path)
    except InputError as exc:
        return {"status": "baseline_unreadable"}, f"baseline not compared: {exc}"
    schema = _schema_version(baseline)
    if schema != _schema_version(current):
        return {"status": "schema_mismatch"}, (
            f"baseline not compared: report '{baseline_path}' has schema version {schema!r}, "
            f"this build {_schema_version(current)!r}"
        )
    summary = baseline.get("summary")
    if not isinstance(summary, dict) or not isinstance(baseline.get("sections", []), list):
        return {"status": "baseline_invalid"}, (
            f"baseline not compared: report '{baseline_path}' has no summary or sections"
        )
    regions = region_diff(current, baseline)
    symbols = symbol_diff(current, baseline)
    grew = sorted((e for e in symbols if e.delta > 0), key=lambda e: e.delta, reverse=True)
    now = _section_sizes((s.name, s.size) for s in sections)
    before = _section_sizes(
        (e.get("name"), e.get("size")) for e in baseline.get("sections", []) if isinstance(e, dict)
    )
    regressions = {
        "status": "ok",
        "flash_delta_bytes": _summary_total(current, "total_flash")
        - _summary_total(baseline, "total_flash"),
        "ram_delta_bytes": _summary_total(current, "total_ram")
        - _summary_total(baseline, "total_ram"),
        "top_regressions": [
            {"kind": "symbol", "name": e.name, "delta": e.delta} for e in grew[:TOP_CHANGES]
        ],
        # A region on one side only is at 0.0 on the other.
        "regions": {
            e.name: {
                "current": 0.0 if e.current is None else e.current,
                "baseline": 0.0 if e.baseline is None else e.baseline,
                "delta": e.delta,
            }
            for e in regions
        },
        "sections": {
            name: {"delta_bytes": now.get(name, 0) - before.get(name, 0)}
            for name in {**now, **before}
        },
    }
    return regressions, None
