"""The comparison of two builds' JSON reports: loading a report payload, checking
that the two are comparable, and the diff payload the console and JSON outputs show."""

from __future__ import annotations

import json
import math
import os
import sys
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
    "check_report_shape",
    "compare_payloads",
    "load_report_payload",
    "schemas_match",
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
    except RecursionError:
        raise InputError(f"report '{path}' is nested too deeply to be a JSON report") from None
    except ValueError:
        # The only other refusal of the decoder: the host's limit on the digits of an integer.
        raise InputError(
            f"report '{path}' holds an integer of more than {sys.get_int_max_str_digits()} digits"
        ) from None
    if not isinstance(payload, dict):
        raise InputError(f"report '{path}' is not a JSON report (its top level is not an object)")
    return payload


def _schema_version(payload: Mapping[str, Any]) -> Any:
    metadata = payload.get("metadata")
    return metadata.get("schema_version") if isinstance(metadata, dict) else None


def schemas_match(current: Mapping[str, Any], baseline: Mapping[str, Any]) -> bool:
    """Whether two report payloads name the same schema version, and so are compared."""
    version = _schema_version(current)
    return version is not None and version == _schema_version(baseline)


# ---- the shape of a report: the keys and types the comparison reads ----

_JSON_KINDS: dict[type, str] = {
    type(None): "null",
    bool: "a boolean",
    int: "an integer",
    float: "a number",
    str: "a text",
    list: "an array",
    dict: "an object",
}


def _kind(value: Any) -> str:
    """What a JSON value is, in words: "an integer", "a text", "null"..."""
    return next((name for cls, name in _JSON_KINDS.items() if isinstance(value, cls)), "a value")


class _ShapeError(Exception):
    """A key of a report whose value is not what the comparison reads."""


def _expect(container: Mapping[str, Any], key: str, where: str, kinds: tuple[type, ...]) -> Any:
    """The value under `key` when it is of one of `kinds` (a bool is no integer)."""
    name = f"{where}.{key}" if where else key
    if key not in container:
        raise _ShapeError(f"{name}: missing")
    value = container[key]
    if not isinstance(value, kinds) or (isinstance(value, bool) and bool not in kinds):
        expected = " or ".join(_JSON_KINDS[cls] for cls in kinds)
        raise _ShapeError(f"{name}: expected {expected}, got {_kind(value)}")
    return value


def _check_ratio(value: Any, name: str) -> None:
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise _ShapeError(f"{name}: expected a number, got {_kind(value)}")
    try:
        finite = math.isfinite(float(value))
    except OverflowError:
        finite = False
    if not finite:
        raise _ShapeError(f"{name}: expected a finite ratio, got {_number_text(value)}")


def _number_text(value: int | float) -> str:
    if isinstance(value, float):
        return "NaN" if math.isnan(value) else ("-" if value < 0 else "") + "Infinity"
    return f"an integer of {len(str(abs(value)))} digits"


def _check_shape(payload: Mapping[str, Any]) -> None:
    summary = _expect(payload, "summary", "", (dict,))
    for key in ("total_flash", "total_ram"):
        _expect(summary, key, "summary", (int,))
    where = "summary.utilization_by_region"
    ratios = _expect(summary, "utilization_by_region", "summary", (dict,))
    for name, ratio in ratios.items():
        _check_ratio(ratio, f"{where}.{name}")
    symbols_summary = _expect(payload, "symbols_summary", "", (dict,))
    symbols = _expect(symbols_summary, "symbols", "symbols_summary", (list,))
    for index, symbol in enumerate(symbols):
        where = f"symbols_summary.symbols[{index}]"
        if not isinstance(symbol, dict):
            raise _ShapeError(f"{where}: expected an object, got {_kind(symbol)}")
        _expect(symbol, "name", where, (str,))
        _expect(symbol, "size", where, (int,))
        for key in ("section_name", "object_file"):
            _expect(symbol, key, where, (str, type(None)))


def check_report_shape(payload: Mapping[str, Any], path: str | os.PathLike[str]) -> None:
    """InputError naming the file and the key when a report payload lacks a key the
    comparison reads or holds a value of another type there (a ratio must also be
    a finite number)."""
    try:
        _check_shape(payload)
    except _ShapeError as exc:
        raise InputError(f"report '{path}': {exc}") from None


def _version_text(version: Any) -> str:
    """A schema version in words, telling the text "1" from the number 1."""
    if version is None:
        return "missing"
    if isinstance(version, bool) or not isinstance(version, str | int | float):
        return _kind(version)
    text = str(version)
    if len(text) > 40:
        text = text[:37] + "..."
    return f'the text "{text}"' if isinstance(version, str) else f"the number {text}"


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
    if not schemas_match(current, baseline):
        diff["status"] = "schema_mismatch"
        diff["schema_error"] = (
            "report schema versions differ or are missing "
            f"(current: {_version_text(current_schema)}, "
            f"baseline: {_version_text(baseline_schema)}): the reports are not compared"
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
    try:
        check_report_shape(baseline, baseline_path)
    except InputError as exc:
        return {"status": "baseline_invalid"}, f"baseline not compared: {exc}"
    regions = region_diff(current, baseline)
    symbols = symbol_diff(current, baseline)
    grew = sorted((e for e in symbols if e.delta > 0), key=lambda e: e.delta, reverse=True)
    now = _section_sizes((s.name, s.size) for s in sections)
    sections_before = baseline.get("sections")
    before = _section_sizes(
        (e.get("name"), e.get("size"))
        for e in (sections_before if isinstance(sections_before, list) else [])
        if isinstance(e, dict)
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
