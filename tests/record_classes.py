"""Every record class the package binds, found by walking its modules (a new record
is covered as soon as it is bound), and the names of each one's fields."""

import dataclasses
import functools
import importlib
import pkgutil
import re

import pytest

import quelmark


def _bound_record_classes() -> list[type]:
    """Every class the record binding made, in every module of the package: the
    binding gives each its own __replace__ and __match_args__."""
    found = set()
    for info in pkgutil.walk_packages(quelmark.__path__, "quelmark."):
        for value in vars(importlib.import_module(info.name)).values():
            if (
                isinstance(value, type)
                and {"__replace__", "__match_args__"} <= vars(value).keys()
                and not dataclasses.is_dataclass(value)
            ):
                found.add(value)
    return sorted(found, key=lambda cls: (cls.__module__, cls.__qualname__))


RECORD_CLASSES = _bound_record_classes()


def label(cls: type) -> str:
    return f"{cls.__module__}.{cls.__qualname__}"


with_classes = pytest.mark.parametrize(
    "cls", RECORD_CLASSES, ids=[label(c) for c in RECORD_CLASSES]
)


def is_mutable(cls: type) -> bool:
    return cls.__hash__ is None


@functools.cache
def field_names(cls: type) -> tuple[str, ...]:
    """The record's fields in order, as its text form names them. The
    positional ones come from __match_args__; a keyword-only one without a
    default is named by the constructor's error."""
    values = dict.fromkeys(cls.__match_args__)
    try:
        record = cls(**values)
    except TypeError as error:
        missing = re.findall(r"'(\w+)'", str(error).partition("keyword-only")[2])
        if not missing:
            raise
        record = cls(**values, **dict.fromkeys(missing))
    return tuple(re.findall(r"(?:\(|, )(\w+)=", repr(record)))
