"""The comparison of two builds by name: the diff model the region and symbol
comparisons hand their name-to-number mappings to.

Every name of either side is compared: current names in their order, then the
names only the baseline has. An entry carries both values (None on the side
that lacks the name), the change (current minus baseline, a missing side
counting as 0) and, for symbols, the details of each side. Entries are ordered
by the size of the change, largest first, then by name.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

__all__ = ["DiffEntry", "as_list", "as_mapping", "compare_named_numeric_values", "extract_number"]


@dataclass(frozen=True, slots=True)
class DiffEntry:
    """One compared name."""

    kind: str
    name: str
    current: int | float | None
    baseline: int | float | None
    delta: int | float
    details: dict[str, Any] = field(default_factory=dict)

    def as_dict(self) -> dict[str, Any]:
        """The JSON-ready form of the entry."""
        return {
            "kind": self.kind,
            "name": self.name,
            "current": self.current,
            "baseline": self.baseline,
            "delta": self.delta,
            "details": dict(self.details),
        }


_EMPTY: Mapping[str, Any] = {}


def as_mapping(value: Any) -> Mapping[Any, Any]:
    """`value` when it is a mapping, else an empty one (None and other values alike)."""
    return value if isinstance(value, Mapping) else _EMPTY


def as_list(value: Any) -> list[Any]:
    """`value` when it is a list, else an empty list (a tuple included)."""
    return value if isinstance(value, list) else []


def extract_number(value: Any, default: int | float = 0) -> int | float:
    """The number `value` holds: an int or float as it is (not a bool), a text
    that reads as an int or a finite float, else `default`."""
    if isinstance(value, bool):
        return default
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, str):
        text = value.strip()
        try:
            return int(text)
        except ValueError:
            pass
        try:
            number = float(text)
        except ValueError:
            return default
        return number if math.isfinite(number) else default
    return default


def _delta(current: Any, baseline: Any) -> int | float:
    return (current if current is not None else 0) - (baseline if baseline is not None else 0)


def compare_named_numeric_values(
    *,
    kind: str,
    current: Mapping[str, int | float],
    baseline: Mapping[str, int | float],
    details_by_name: Mapping[str, Mapping[str, Any]] | None = None,
) -> list[DiffEntry]:
    """One entry per name of either side, the largest change first (then by name)."""
    names = list(current) + [name for name in baseline if name not in current]
    details = details_by_name or {}
    entries = [
        DiffEntry(
            kind=kind,
            name=name,
            current=current.get(name),
            baseline=baseline.get(name),
            delta=_delta(current.get(name), baseline.get(name)),
            details=dict(details.get(name, {})),
        )
        for name in names
    ]
    entries.sort(key=lambda entry: entry.name)
    entries.sort(key=lambda entry: abs(entry.delta), reverse=True)
    return entries
