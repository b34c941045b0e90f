"""JSON outputs read back as JSON defines it: NaN, Infinity and a number literal
past the float range (which the host's reader takes as infinite) fail the test;
and every text of a value read back."""

import json
import math
from collections.abc import Iterator
from pathlib import Path
from typing import Any


def _no_constant(literal: str) -> Any:
    raise ValueError(f"not JSON: the number {literal}")


def _finite(literal: str) -> float:
    number = float(literal)
    if not math.isfinite(number):
        raise ValueError(f"not a number JSON can hold: {literal}")
    return number


def loads_strict(text: str | bytes) -> Any:
    """The JSON value of `text`; ValueError for a number JSON does not have."""
    return json.loads(text, parse_constant=_no_constant, parse_float=_finite)


def read_json(path: str | Path) -> Any:
    """The JSON value of the file at `path`, read strictly."""
    return loads_strict(Path(path).read_text(encoding="utf-8"))


def texts_of(value: Any) -> Iterator[str]:
    """Every text of a JSON value, its keys included."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield key
            yield from texts_of(item)
    elif isinstance(value, list):
        for item in value:
            yield from texts_of(item)
    elif isinstance(value, str):
        yield value
