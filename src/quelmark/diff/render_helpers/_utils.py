"""Tolerant readers of the diff payload for its console rendering."""

from collections.abc import Mapping
from typing import Any

from quelmark.diff.model import extract_number

__all__ = ["_as_list", "_as_mapping", "_as_number"]

_EMPTY: Mapping[str, Any] = {}


def _as_list(value: Any) -> list[Any]:
    """`value` when it is a list, else an empty list."""
    return value if isinstance(value, list) else []


def _as_mapping(value: Any) -> Mapping[Any, Any]:
    """`value` when it is a mapping, else an empty one."""
    return value if isinstance(value, Mapping) else _EMPTY


def _as_number(value: Any) -> int | float:
    """The number `value` holds, 0 when it holds none."""
    return extract_number(value, default=0)
