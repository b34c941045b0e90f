"""Read and check ``quelmark.toml``, the analysis configuration of a firmware project.

Every value goes through one key table before it reaches the records below, so the
rest of Quelmark can rely on the types: sequences are tuples of strings, ratios and
limits are finite non-negative numbers, and a key the user left out holds an empty
default (empty tuple, empty dict or None).
"""

from __future__ import annotations

import difflib
import json
import math
import os
import re
import sys
import tomllib
import urllib.parse
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from datetime import date, datetime, time
from pathlib import Path
from types import MappingProxyType
from typing import Any

from quelmark._enums import IssueCategory
from quelmark.config.schema import MemoryZone, MemoryZonesConfig, TelemetryConfig

__all__ = [
    "CONFIG_FILE_NAME",
    "KNOWN_ISSUE_CATEGORIES",
    "BudgetsConfig",
    "ConfigError",
    "PoliciesConfig",
    "QuelmarkConfig",
    "load_config",
]

CONFIG_FILE_NAME = "quelmark.toml"

# Issue categories that `suppress_categories` can name.
KNOWN_ISSUE_CATEGORIES: tuple[str, ...] = tuple(category.value for category in IssueCategory)


class ConfigError(Exception):
    """A configuration file that cannot be read or holds an invalid value.

    The message is a single line naming the file and, when there is one, the
    dotted key at fault.
    """


@dataclass(frozen=True, slots=True)
class BudgetsConfig:
    """Budget ratios per region name (0.8 means 80% of the region)."""

    flash: dict[str, float] = field(default_factory=dict)
    ram: dict[str, float] = field(default_factory=dict)


@dataclass(frozen=True, slots=True)
class PoliciesConfig:
    """The ``[policies]`` table."""

    fail_on_overflow: bool = True
    fail_on_reserved_region_violation: bool = True
    suppress_issue_ids: tuple[str, ...] = ()
    suppress_issue_prefixes: tuple[str, ...] = ()
    suppress_categories: tuple[str, ...] = ()
    warn_on_near_capacity_ratio: float | None = None
    forbidden_component_regions: dict[str, tuple[str, ...]] = field(default_factory=dict)
    dma_safe_regions: tuple[str, ...] = ()
    non_cacheable_regions: tuple[str, ...] = ()
    cacheable_regions: tuple[str, ...] = ()
    retention_regions: tuple[str, ...] = ()
    dma_section_patterns: tuple[str, ...] = ()
    non_cacheable_section_patterns: tuple[str, ...] = ()
    cacheable_section_patterns: tuple[str, ...] = ()
    retention_section_patterns: tuple[str, ...] = ()
    partition_max_bytes: dict[str, int] = field(default_factory=dict)
    ota_warn_ratio: float | None = None
    ota_slot_a_max_bytes: int | None = None
    ota_slot_b_max_bytes: int | None = None
    ota_source_regions: tuple[str, ...] = ()


@dataclass(frozen=True, slots=True)
class VisualizationConfig:
    """The ``[visualization]`` table: the optional views of the memory view, off by default."""

    sankey_enabled: bool = False
    relationship_graph_enabled: bool = False

    def feature_flags(self) -> dict[str, bool]:
        """The flags as the memory view reads them."""
        return {
            "sankey_enabled": self.sankey_enabled,
            "relationship_graph_enabled": self.relationship_graph_enabled,
        }


@dataclass(frozen=True, slots=True)
class QuelmarkConfig:
    """A whole configuration; ``QuelmarkConfig()`` is the one used without a file.

    ``groups`` keeps the order of the file, which is the matching precedence.
    ``source_path`` is the absolute path of the file read, or None.
    """

    groups: dict[str, tuple[str, ...]] = field(default_factory=dict)
    policies: PoliciesConfig = field(default_factory=PoliciesConfig)
    budgets: BudgetsConfig = field(default_factory=BudgetsConfig)
    telemetry: TelemetryConfig = field(default_factory=TelemetryConfig)
    memory_zones: MemoryZonesConfig = field(default_factory=MemoryZonesConfig)
    visualization: VisualizationConfig = field(default_factory=VisualizationConfig)
    source_path: Path | None = None
    warnings: tuple[str, ...] = ()


# A key path inside the document: table names, and array indexes for items.
_Key = tuple[str | int, ...]
_Check = Callable[[Any, _Key], Any]


class _Invalid(Exception):
    """Raised by the checks below; load_config() adds the file name."""


_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")

# Most specific types first: bool is an int and datetime is a date.
_TYPE_NAMES: tuple[tuple[type, str], ...] = (
    (bool, "boolean"),
    (str, "string"),
    (int, "integer"),
    (float, "float"),
    (list, "array"),
    (dict, "table"),
    (datetime, "date-time"),
    (date, "date"),
    (time, "time"),
)


def _key_name(name: str) -> str:
    """A key the way TOML writes it: bare, or quoted when it needs quotes."""
    return name if _BARE_KEY.fullmatch(name) else json.dumps(name, ensure_ascii=False)


def _dotted(key: _Key) -> str:
    """Write a key path the way TOML would: ``policies.partition_max_bytes."SRAM 1"``."""
    text = ""
    for part in key:
        if isinstance(part, int):
            text += f"[{part}]"
            continue
        name = _key_name(part)
        text = f"{text}.{name}" if text else name
    return text


# Characters of a value shown in a message; a longer one is cut.
_SHOWN_CHARS = 40


def _inline(value: object, room: int) -> str:
    """A TOML value in TOML's inline notation (``[1, "a"]``, ``{a = 1}``), stopped
    once it is longer than `room` characters, so a deep or long one costs little."""
    if isinstance(value, list | dict):
        pairs = value.items() if isinstance(value, dict) else ((None, item) for item in value)
        text = "{" if isinstance(value, dict) else "["
        for index, (key, item) in enumerate(pairs):
            if len(text) > room:
                break
            text += ", " if index else ""
            text += "" if key is None else f"{_key_name(key)} = "
            text += _inline(item, room - len(text))
        return text + ("}" if isinstance(value, dict) else "]")
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, date | time):
        return value.isoformat()
    try:
        # A string in quotes as it was given; numbers as TOML writes them (inf, nan).
        return repr(value)
    except ValueError:
        return "..."  # an integer past the host's digit limit


def _describe(value: object) -> str:
    """Name a TOML value and show it briefly, e.g. ``boolean true`` or ``string 'x'``."""
    kind = next((name for cls, name in _TYPE_NAMES if isinstance(value, cls)), "value")
    text = _inline(value, _SHOWN_CHARS)
    if len(text) > _SHOWN_CHARS:
        text = text[: _SHOWN_CHARS - 3] + "..."
    return f"{kind} {text}"


def _fail(key: _Key, reason: str) -> _Invalid:
    return _Invalid(f"{_dotted(key)}: {reason}")


def _check_bool(value: Any, key: _Key) -> bool:
    if not isinstance(value, bool):
        raise _fail(key, f"expected true or false, got {_describe(value)}")
    return value


def _check_strings(value: Any, key: _Key) -> tuple[str, ...]:
    if isinstance(value, str):
        raise _fail(
            key,
            f"expected an array of strings, got {_describe(value)}; "
            "write it inside [ ] for a single entry",
        )
    if not isinstance(value, list):
        raise _fail(key, f"expected an array of strings, got {_describe(value)}")
    for index, item in enumerate(value):
        if not isinstance(item, str):
            raise _fail((*key, index), f"expected a string, got {_describe(item)}")
    return tuple(value)


def _check_digits(value: int | float, key: _Key) -> None:
    """Refuses an integer the host cannot write in decimal: TOML's hexadecimal,
    octal and binary forms reach past the digit limit its decimal form has."""
    if isinstance(value, int):
        try:
            str(value)
        except ValueError:
            limit = sys.get_int_max_str_digits()
            raise _fail(key, f"integer of more than {limit} decimal digits") from None


def _check_number(value: Any, key: _Key) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise _fail(key, f"expected a number, got {_describe(value)}")
    _check_digits(value, key)
    if isinstance(value, float) and not math.isfinite(value):
        raise _fail(key, f"expected a finite number, got {_describe(value)}")
    if value < 0:
        raise _fail(key, f"expected a number >= 0, got {_describe(value)}")
    return value


def _check_bytes(value: Any, key: _Key) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise _fail(
            key, f"expected a whole number of bytes written as an integer, got {_describe(value)}"
        )
    _check_digits(value, key)
    if value < 0:
        raise _fail(key, f"expected a number of bytes >= 0, got {_describe(value)}")
    return value


def _expect_table(value: Any, key: _Key) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise _fail(key, f"expected a table, got {_describe(value)}")
    return value


def _table_of(check: _Check) -> _Check:
    """A check for a table of user-chosen names, each value passing ``check``."""

    def check_table(value: Any, key: _Key) -> dict[str, Any]:
        table = _expect_table(value, key)
        return {name: check(item, (*key, name)) for name, item in table.items()}

    return check_table


def _unknown_key(key: _Key, known: Mapping[str, _Check]) -> _Invalid:
    close = difflib.get_close_matches(str(key[-1]), list(known), n=1)
    hint = f" (did you mean '{close[0]}'?)" if close else ""
    return _Invalid(f"unknown key '{_dotted(key)}'{hint}")


def _read_fields(value: Any, kinds: Mapping[str, _Check], key: _Key) -> dict[str, Any]:
    """Check a table whose keys are fixed by ``kinds``; absent keys are left out."""
    table = _expect_table(value, key)
    for name in table:
        if name not in kinds:
            raise _unknown_key((*key, name), kinds)
    return {name: kinds[name](item, (*key, name)) for name, item in table.items()}


def _record_of(record: type, kinds: Mapping[str, _Check]) -> _Check:
    """A check for a fixed table read into ``record``."""

    def check_record(value: Any, key: _Key) -> Any:
        return record(**_read_fields(value, kinds, key))

    return check_record


def _check_endpoint(value: Any, key: _Key) -> str:
    """A receiver URL: http or https, with a host and no credentials in it.

    The file may belong to the repository being analysed, so nothing else is
    accepted: another scheme would read local files or speak other protocols.
    """
    if not isinstance(value, str):
        raise _fail(key, f"expected a string, got {_describe(value)}")
    try:
        parts = urllib.parse.urlsplit(value)
        host = parts.hostname
    except ValueError:
        # The text is not shown: it may hold a credential.
        raise _fail(key, "not a valid URL") from None
    if parts.scheme not in ("http", "https"):
        raise _fail(key, "expected an http:// or https:// URL")
    if "@" in parts.netloc:
        raise _fail(key, "must not hold a user name or password (user:password@)")
    if not host:
        raise _fail(key, "expected a URL with a host name")
    return value


def _check_address_range(value: Any, key: _Key) -> tuple[int, int]:
    if not isinstance(value, list) or len(value) != 2:
        raise _fail(key, f"expected a pair [start, end] of addresses, got {_describe(value)}")
    bounds = tuple(_check_bytes(item, (*key, index)) for index, item in enumerate(value))
    if bounds[0] > bounds[1]:
        raise _fail(key, f"the start {bounds[0]:#x} lies after the end {bounds[1]:#x}")
    return bounds


def _check_zone_ranges(value: Any, key: _Key) -> tuple[tuple[int, int], ...]:
    if not isinstance(value, list) or not value:
        raise _fail(
            key, f"expected a non-empty array of [start, end] pairs, got {_describe(value)}"
        )
    return tuple(_check_address_range(item, (*key, index)) for index, item in enumerate(value))


def _check_name(value: Any, key: _Key) -> str:
    if not isinstance(value, str) or not value.strip():
        raise _fail(key, f"expected a non-empty string, got {_describe(value)}")
    return value


def _check_text(value: Any, key: _Key) -> str:
    if not isinstance(value, str):
        raise _fail(key, f"expected a string, got {_describe(value)}")
    return value


_ZONE_KINDS: Mapping[str, _Check] = MappingProxyType(
    {"name": _check_name, "description": _check_text, "ranges": _check_zone_ranges}
)


def _check_zones(value: Any, key: _Key) -> tuple[MemoryZone, ...]:
    """The ``[[memory_zones.zones]]`` entries; names are unique, since the view
    matches a zone's ranges by its name."""
    if not isinstance(value, list):
        raise _fail(key, f"expected an array of zone tables, got {_describe(value)}")
    zones: list[MemoryZone] = []
    for index, item in enumerate(value):
        fields = _read_fields(item, _ZONE_KINDS, (*key, index))
        for required in ("name", "ranges"):
            if required not in fields:
                raise _fail((*key, index), f"the zone has no '{required}'")
        if any(zone.name == fields["name"] for zone in zones):
            raise _fail((*key, index, "name"), f"zone {fields['name']!r} is defined twice")
        zones.append(MemoryZone(**fields))
    return tuple(zones)


_BOOL = _check_bool
_NAMES = _check_strings
_RATIO = _check_number
_BYTES = _check_bytes

# One entry per PoliciesConfig field: the key table that drives validation.
_POLICY_KINDS: Mapping[str, _Check] = MappingProxyType(
    {
        "fail_on_overflow": _BOOL,
        "fail_on_reserved_region_violation": _BOOL,
        "suppress_issue_ids": _NAMES,
        "suppress_issue_prefixes": _NAMES,
        "suppress_categories": _NAMES,
        "warn_on_near_capacity_ratio": _RATIO,
        "forbidden_component_regions": _table_of(_NAMES),
        "dma_safe_regions": _NAMES,
        "non_cacheable_regions": _NAMES,
        "cacheable_regions": _NAMES,
        "retention_regions": _NAMES,
        "dma_section_patterns": _NAMES,
        "non_cacheable_section_patterns": _NAMES,
        "cacheable_section_patterns": _NAMES,
        "retention_section_patterns": _NAMES,
        "partition_max_bytes": _table_of(_BYTES),
        "ota_warn_ratio": _RATIO,
        "ota_slot_a_max_bytes": _BYTES,
        "ota_slot_b_max_bytes": _BYTES,
        "ota_source_regions": _NAMES,
    }
)

_BUDGET_KINDS: Mapping[str, _Check] = MappingProxyType(
    {"flash": _table_of(_RATIO), "ram": _table_of(_RATIO)}
)

_TELEMETRY_KINDS: Mapping[str, _Check] = MappingProxyType(
    {"enabled": _BOOL, "endpoint": _check_endpoint}
)

_TOP_KINDS: Mapping[str, _Check] = MappingProxyType(
    {
        "groups": _table_of(_NAMES),
        "policies": _record_of(PoliciesConfig, _POLICY_KINDS),
        "budgets": _record_of(BudgetsConfig, _BUDGET_KINDS),
        "telemetry": _record_of(TelemetryConfig, _TELEMETRY_KINDS),
        "memory_zones": _record_of(MemoryZonesConfig, MappingProxyType({"zones": _check_zones})),
        "visualization": _record_of(
            VisualizationConfig,
            MappingProxyType({"sankey_enabled": _BOOL, "relationship_graph_enabled": _BOOL}),
        ),
    }
)


def _policy_warnings(policies: PoliciesConfig) -> list[str]:
    """Settings that load but almost certainly do not do what was meant."""
    found = []
    if "" in policies.suppress_issue_prefixes:
        found.append("policies.suppress_issue_prefixes: an empty prefix suppresses every issue")
    known = ", ".join(KNOWN_ISSUE_CATEGORIES)
    for name in dict.fromkeys(policies.suppress_categories):
        if name not in KNOWN_ISSUE_CATEGORIES:
            found.append(
                f"policies.suppress_categories: {name!r} is not an issue category and "
                f"never matches anything (categories: {known})"
            )
    return found


def _locate(
    path: str | os.PathLike[str] | None, search_dir: str | os.PathLike[str] | None
) -> tuple[Path, str, bool]:
    """Return the file to read, its name for messages, and whether it was searched for."""
    if path is not None:
        return Path(path), os.fspath(path), False
    file = Path(CONFIG_FILE_NAME) if search_dir is None else Path(search_dir) / CONFIG_FILE_NAME
    return file, str(file), True


def _read_text(file: Path, label: str, searched: bool) -> str | None:
    """The file's text, or None when a searched-for file does not exist. A name
    that exists but leads nowhere (a link to a file that is gone) is no absent
    file: its configuration was meant to apply, so it cannot be read."""
    try:
        raw = file.read_bytes()
    except OSError as exc:
        if searched and isinstance(exc, FileNotFoundError) and not os.path.lexists(file):
            return None
        reason = exc.strerror or str(exc)
        raise ConfigError(f"{label}: cannot read configuration file: {reason}") from exc
    try:
        # utf-8-sig: accept the byte order mark some editors write.
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise ConfigError(f"{label}: invalid UTF-8 at byte offset {exc.start}") from exc


def _parse(text: str, label: str) -> dict[str, Any]:
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        reason = " ".join(str(exc).split())
        raise ConfigError(f"{label}: invalid TOML: {reason}") from exc
    except RecursionError:
        raise ConfigError(f"{label}: invalid TOML: arrays or tables nested too deeply") from None
    except ValueError:
        # The parser's only other refusal: the host's limit on the digits of an integer.
        limit = sys.get_int_max_str_digits()
        raise ConfigError(
            f"{label}: invalid TOML: an integer of more than {limit} digits"
        ) from None


def load_config(
    path: str | os.PathLike[str] | None = None,
    *,
    search_dir: str | os.PathLike[str] | None = None,
) -> QuelmarkConfig:
    """Load and check a configuration file.

    With ``path``, that file must exist. Without it, ``quelmark.toml`` is looked
    for in ``search_dir`` (default: the current directory) and the defaults are
    returned when it is not there. Raises ConfigError for anything invalid.
    """
    file, label, searched = _locate(path, search_dir)
    text = _read_text(file, label, searched)
    if text is None:
        return QuelmarkConfig()
    try:
        values = _read_fields(_parse(text, label), _TOP_KINDS, ())
    except _Invalid as exc:
        raise ConfigError(f"{label}: {exc}") from None
    policies = values.get("policies", PoliciesConfig())
    warnings = tuple(f"{label}: {note}" for note in _policy_warnings(policies))
    return QuelmarkConfig(**values, source_path=file.absolute(), warnings=warnings)
