"""The comparison of two builds' JSON reports: loading a report payload, checking
that the two are comparable, and the diff payload the console and JSON outputs show."""

from __future__ import annotations

import json
import math
import os
import sys
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any, BinaryIO

from quelmark.diff.model import DiffEntry, as_list, as_mapping
from quelmark.diff.region_diff import region_diff
from quelmark.diff.symbol_diff import symbol_diff
from quelmark.errors import InputError
from quelmark.outputs.pathing import ensure_parent_dir

__all__ = [
    "TOP_CHANGES",
    "InvalidReport",
    "baseline_regressions",
    "check_report_shape",
    "compare_payloads",
    "load_report_payload",
    "schemas_match",
    "write_diff_json",
]

# Entries of the diff's top regression and reduction lists.
TOP_CHANGES = 10


class InvalidReport(InputError):
    """A report that reads as JSON but holds a value the comparison cannot use: a
    key it reads missing or of another type, or a number no output can hold."""


def load_report_payload(path: Path) -> dict[str, Any]:
    """A JSON report written by an analysis run; InputError for a missing or malformed file
    (InvalidReport for an integer the host cannot read, naming its key)."""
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
        raise InvalidReport(_overlong_integer(text, path)) from None
    if not isinstance(payload, dict):
        raise InputError(f"report '{path}' is not a JSON report (its top level is not an object)")
    return payload


class _Overlong:
    """Stands for an integer literal past the host's digit limit while its key is looked for."""


def _read_int(literal: str) -> int | _Overlong:
    try:
        return int(literal)
    except ValueError:
        return _Overlong()


def _overlong_integer(text: str, path: Path) -> str:
    """The message for a report holding an integer past the host's digit limit, naming
    the key of the first one when a second reading finds it."""
    limit = sys.get_int_max_str_digits()
    try:
        key = _path_of_overlong(json.loads(text, parse_int=_read_int))
    except (ValueError, RecursionError):
        key = None
    if key is None:
        return f"report '{path}' holds an integer of more than {limit} digits"
    return f"report '{path}': {key}: an integer of more than {limit} digits"


def _path_of_overlong(document: Any) -> str | None:
    """The key path of the first stand-in for an over-long integer, in document order."""
    pending: list[tuple[str, Any]] = [("", document)]
    while pending:
        where, value = pending.pop()
        if isinstance(value, _Overlong):
            return where
        if isinstance(value, dict):
            items = [(_member(where, key), item) for key, item in value.items()]
        elif isinstance(value, list):
            items = [(f"{where}[{index}]", item) for index, item in enumerate(value)]
        else:
            continue
        pending.extend(reversed(items))
    return None


def _member(where: str, name: str) -> str:
    """The key path of member `name` of the object at `where`."""
    name = _quoted(name, "")
    return f"{where}.{name}" if where else name


def _quoted(text: str, mark: str) -> str:
    """A user's text (a key, a schema version) in quotes on one line: in JSON's
    escaped form when it holds a line break or another character that cannot be
    shown."""
    return f"{mark}{text}{mark}" if text.isprintable() else json.dumps(text)


def _schema_version(payload: Mapping[str, Any]) -> Any:
    metadata = payload.get("metadata")
    return metadata.get("schema_version") if isinstance(metadata, dict) else None


def _names_a_version(version: Any) -> bool:
    """Whether a schema version is one at all: a text or a finite number. Anything
    else (a boolean, an array, NaN) names no version, so it matches none."""
    if isinstance(version, str):
        return True
    if isinstance(version, bool) or not isinstance(version, int | float):
        return False
    return isinstance(version, int) or math.isfinite(version)


def schemas_match(current: Mapping[str, Any], baseline: Mapping[str, Any]) -> bool:
    """Whether two report payloads name the same schema version, and so are compared."""
    version = _schema_version(current)
    return _names_a_version(version) and version == _schema_version(baseline)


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
        _check_ratio(ratio, _member(where, name))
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
    """InvalidReport naming the file and the key when a report payload lacks a key
    the comparison reads or holds a value of another type there (a ratio must also
    be a finite number)."""
    try:
        _check_shape(payload)
    except _ShapeError as exc:
        raise InvalidReport(f"report '{path}': {exc}") from None


# ---- the figures of a comparison: each must be one every output can hold ----


def _past_digit_limit(number: int) -> bool:
    """Whether the decimal text of `number` is past the host's digit limit."""
    limit = sys.get_int_max_str_digits()
    magnitude = abs(number)
    # Below 8**limit a number has at most `limit` digits: no power of ten to build.
    return limit > 0 and magnitude.bit_length() > 3 * limit and magnitude >= 10**limit


def _unwritable(figure: int | float, *, percent: bool = False) -> str | None:
    """Why a figure cannot be written in an output (JSON has no infinite number and
    the host writes no integer past its digit limit), or None when it can."""
    if isinstance(figure, float):
        if not math.isfinite(figure):
            return "is too large to write as a number"
        if percent and not math.isfinite(figure * 100.0):
            return "is too large to write as a percentage"
        return None
    if _past_digit_limit(figure):
        return f"has more than {sys.get_int_max_str_digits()} digits"
    return None


def _farther(current: int | float | None, baseline: int | float | None) -> int:
    """The side (0 current, 1 baseline) whose number lies farther from zero: the one
    that takes a difference out of reach."""
    return 0 if abs(current or 0) >= abs(baseline or 0) else 1


def _largest_change(entries: list[DiffEntry]) -> DiffEntry | None:
    return max(entries, key=lambda entry: abs(entry.delta), default=None)


def _symbol_key(payload: Mapping[str, Any], name: str) -> str:
    """The key of the size compared for symbol `name`: its last entry's, which wins."""
    symbols = as_list(as_mapping(payload.get("symbols_summary")).get("symbols"))
    found = [
        index
        for index, entry in enumerate(symbols)
        if str(as_mapping(entry).get("name", "")).strip() == name
    ]
    return f"symbols_summary.symbols[{found[-1]}].size" if found else "symbols_summary.symbols"


def _unwritable_figure(
    payloads: tuple[Mapping[str, Any], Mapping[str, Any]],
    regions: list[DiffEntry],
    symbols: list[DiffEntry],
    *,
    percent: bool,
) -> tuple[int, str, str] | None:
    """The side, key and reason of a figure of the comparison no output can hold
    (the flash and RAM deltas, the largest region and symbol changes, with `percent`
    a region change in percent too); None when every figure can be written."""
    for key in ("total_flash", "total_ram"):
        now, before = (_summary_total(payload, key) for payload in payloads)
        reason = _unwritable(now - before)
        if reason is not None:
            return _farther(now, before), f"summary.{key}", reason
    region = _largest_change(regions)
    if region is not None and (reason := _unwritable(region.delta, percent=percent)):
        key = _member("summary.utilization_by_region", region.name)
        return _farther(region.current, region.baseline), key, reason
    symbol = _largest_change(symbols)
    if symbol is not None and (reason := _unwritable(symbol.delta)):
        side = _farther(symbol.current, symbol.baseline)
        return side, _symbol_key(payloads[side], symbol.name), reason
    return None


# ---- schema versions in words ----


def _cut(text: str) -> str:
    return text if len(text) <= 40 else text[:37] + "..."


def _version_value(version: Any) -> str | None:
    """A schema version as JSON writes it (a text in single quotes); None for a
    missing one, an array or an object."""
    if isinstance(version, str):
        return _quoted(_cut(version), "'")
    if isinstance(version, bool):
        return "true" if version else "false"
    if isinstance(version, float) and not math.isfinite(version):
        return _number_text(version)
    if isinstance(version, int | float):
        return _cut(str(version))
    return None


def _version_text(version: Any) -> str:
    """A schema version in words, telling the text "1" from the number 1."""
    if version is None:
        return "missing"
    if isinstance(version, float) and not math.isfinite(version):
        return _number_text(version)
    if isinstance(version, bool) or not isinstance(version, str | int | float):
        return _kind(version)
    if isinstance(version, str):
        return "the text " + _quoted(_cut(version), '"')
    return f"the number {_cut(str(version))}"


def _has_version(version: Any) -> str:
    """What a report has for a schema version: "has schema version '0'", "has no
    schema version", "has an array as its schema version"."""
    if version is None:
        return "has no schema version"
    value = _version_value(version)
    if value is None:
        return f"has {_kind(version)} as its schema version"
    return f"has schema version {value}"


def _summary_total(payload: Mapping[str, Any], key: str) -> int:
    summary = payload.get("summary")
    value = summary.get(key) if isinstance(summary, dict) else None
    return value if isinstance(value, int) and not isinstance(value, bool) else 0


def _changes(entries: list[Any], grew: bool) -> list[dict[str, Any]]:
    picked = [e for e in entries if (e.delta > 0 if grew else e.delta < 0)]
    picked.sort(key=lambda e: (e.kind != "region", -abs(e.delta), e.name))
    return [{"kind": e.kind, "name": e.name, "delta": e.delta} for e in picked[:TOP_CHANGES]]


def compare_payloads(
    current: dict[str, Any],
    baseline: dict[str, Any],
    *,
    paths: tuple[str | os.PathLike[str], str | os.PathLike[str]] = ("current", "baseline"),
) -> dict[str, Any]:
    """The diff payload of two report payloads: status, schema versions, flash and RAM
    deltas, region ratio and symbol size changes, top regressions and reductions.
    InvalidReport naming the file (of `paths`) and the key when a change is a number
    no output can hold. A schema version that is no text or finite number is left out."""
    current_schema, baseline_schema = _schema_version(current), _schema_version(baseline)
    diff: dict[str, Any] = {
        "status": "ok",
        "current_schema_version": current_schema if _names_a_version(current_schema) else None,
        "baseline_schema_version": baseline_schema if _names_a_version(baseline_schema) else None,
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
    unwritable = _unwritable_figure((current, baseline), regions, symbols, percent=False)
    if unwritable is not None:
        side, key, reason = unwritable
        raise InvalidReport(
            f"report '{paths[side]}': {key}: its difference from report '{paths[1 - side]}' "
            f"{reason}"
        )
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


def write_diff_json(path: Path | BinaryIO, diff: Mapping[str, Any]) -> None:
    """Writes the diff payload as JSON (sorted keys, indent 2) to a path,
    creating missing directories, or into a binary file open for writing."""
    # A non-finite number here is a fault of the comparison: its inputs were checked.
    text = json.dumps(diff, sort_keys=True, indent=2, allow_nan=False)
    if not isinstance(path, str | os.PathLike):
        path.write(text.encode("utf-8"))
        return
    ensure_parent_dir(path)
    Path(path).write_text(text, encoding="utf-8")


def _section_sizes(pairs: Any) -> dict[str, int]:
    """Section sizes summed by name, from (name, size) pairs; others are skipped."""
    sizes: dict[str, int] = {}
    for name, size in pairs:
        if isinstance(name, str) and isinstance(size, int) and not isinstance(size, bool):
            sizes[name] = sizes.get(name, 0) + size
    return sizes


def _section_pairs(sections: list[Any]) -> Iterator[tuple[Any, Any]]:
    """(name, size) of each entry of a report's sections; (None, None) for one that is
    no object."""
    for entry in sections:
        yield (entry.get("name"), entry.get("size")) if isinstance(entry, dict) else (None, None)


def _section_key(sections: Any, name: str) -> str:
    """The key of the largest size among a baseline's sections named `name`."""
    found = [
        (abs(size), index)
        for index, (entry_name, size) in enumerate(_section_pairs(sections))
        if entry_name == name and isinstance(size, int) and not isinstance(size, bool)
    ]
    return f"sections[{max(found)[1]}].size"


def _baseline_invalid(message: object) -> tuple[dict[str, Any], str]:
    return {"status": "baseline_invalid"}, f"baseline not compared: {message}"


def _change_out_of_reach(path: Path, key: str, reason: str) -> InvalidReport:
    """A baseline whose number at `key` makes a change to this build no output can hold."""
    return InvalidReport(f"report '{path}': {key}: its difference from this build {reason}")


def baseline_regressions(
    current: dict[str, Any], sections: Any, baseline_path: Path
) -> tuple[dict[str, Any], str | None]:
    """The report's comparison with the baseline build's JSON report, and a note
    when the baseline cannot be used (the status then says why, and nothing is
    compared). `current` holds this build's summary and symbols in their report
    form; `sections` are this build's sections. A baseline whose numbers make a
    change no output can hold (in bytes, as a ratio or in percent) is invalid."""
    try:
        baseline = load_report_payload(baseline_path)
        schema = _schema_version(baseline)
        if schema != _schema_version(current):
            return {"status": "schema_mismatch"}, (
                f"baseline not compared: report '{baseline_path}' {_has_version(schema)}, "
                f"this build {_version_value(_schema_version(current))}"
            )
        check_report_shape(baseline, baseline_path)
    except InvalidReport as exc:
        return _baseline_invalid(exc)
    except InputError as exc:
        return {"status": "baseline_unreadable"}, f"baseline not compared: {exc}"
    regions = region_diff(current, baseline)
    symbols = symbol_diff(current, baseline)
    # Numbers from this build's map stay far below what no output can hold, so a
    # change out of reach always comes from the baseline.
    unwritable = _unwritable_figure((current, baseline), regions, symbols, percent=True)
    if unwritable is not None:
        _, key, reason = unwritable
        return _baseline_invalid(_change_out_of_reach(baseline_path, key, reason))
    grew = sorted((e for e in symbols if e.delta > 0), key=lambda e: e.delta, reverse=True)
    now = _section_sizes((s.name, s.size) for s in sections)
    sections_before = as_list(baseline.get("sections"))
    before = _section_sizes(_section_pairs(sections_before))
    section_deltas = {name: now.get(name, 0) - before.get(name, 0) for name in {**now, **before}}
    largest = max(section_deltas, key=lambda name: abs(section_deltas[name]), default=None)
    if largest is not None and (reason := _unwritable(section_deltas[largest])):
        key = _section_key(sections_before, largest)
        return _baseline_invalid(_change_out_of_reach(baseline_path, key, reason))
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
        "sections": {name: {"delta_bytes": delta} for name, delta in section_deltas.items()},
    }
    return regressions, None
