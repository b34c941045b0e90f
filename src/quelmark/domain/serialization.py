"""The JSON-ready form of the records a report carries, and of the configuration."""

import dataclasses
import enum
import os
from collections.abc import Mapping
from typing import Any

from quelmark._records import record_to_json

__all__ = ["to_json_dict"]


def _ready(value: Any) -> Any:
    """A value as JSON holds it (the host records' own form comes from record_to_json)."""
    if value is None or isinstance(value, (bool, int, float, str)) and not isinstance(
            value, enum.Enum):
        return value
    if isinstance(value, enum.Enum):
        return _ready(value.value)
    if isinstance(value, Mapping):
        return {str(key): _ready(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_ready(item) for item in value]
    if isinstance(value, (set, frozenset)):
        return sorted(_ready(item) for item in value)
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return to_json_dict(value)
    try:
        return record_to_json(value)
    except TypeError:
        return str(value)


def to_json_dict(record: Any) -> dict[str, Any]:
    """The JSON-ready mapping of one record: its fields in order, enumeration
    members as their values, paths as text, tuples and sets as lists, nested
    records as mappings."""
    if dataclasses.is_dataclass(record) and not isinstance(record, type):
        return {field.name: _ready(getattr(record, field.name))
                for field in dataclasses.fields(record)}
    return record_to_json(record)
