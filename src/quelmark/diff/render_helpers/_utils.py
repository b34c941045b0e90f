"""Tolerant readers of the diff payload for its console rendering: the diff
model's own readers under the names the console module binds."""

from typing import Any

from quelmark.diff.model import as_list as _as_list
from quelmark.diff.model import as_mapping as _as_mapping
from quelmark.diff.model import extract_number

__all__ = ["_as_list", "_as_mapping", "_as_number"]


def _as_number(value: Any) -> int | float:
    """The number `value` holds, 0 when it holds none."""
    return extract_number(value, default=0)
