"""Records answer whatever Python hands them with an ordinary error, never a
crash: a method called through its class with a self of another kind, an
instance made by __new__ alone, a frozen record made to hold itself, and a
record holding a blank one in its JSON form. Every record class the package
binds is covered. The calls run in a child process (record_probes.py), so a
fault fails a test instead of killing the runner."""

import dataclasses
import json
import subprocess
import sys
from pathlib import Path

import pytest
from record_classes import RECORD_CLASSES, field_names, is_mutable, label, with_classes

from quelmark.domain.value_objects import AttributeSet

PROBES = Path(__file__).with_name("record_probes.py")

# What the binding's own methods of every class answer a self of another kind,
# as the host's method descriptors do; the methods bound with a typed self are
# refused by the binding library's own check.
UNTYPED_SELF = {"__repr__", "__eq__", "__hash__", "__replace__", "__reduce__", "__setstate__"}
UNTYPED_SELF_OF = {"TelemetrySink": {"emit", "status_dict"}}


def _probe(name: str):
    done = subprocess.run(
        [sys.executable, str(PROBES), name],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-4000:]}"
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def wrong_kind():
    return _probe("wrong-kind")


@pytest.fixture(scope="module")
def self_holding():
    return _probe("self-holding")


@pytest.fixture(scope="module")
def blank_inside():
    return _probe("blank-inside")


def _other(cls) -> type:
    return RECORD_CLASSES[(RECORD_CLASSES.index(cls) + 1) % len(RECORD_CLASSES)]


# ---- a self of another kind ----


@with_classes
def test_methods_refuse_a_self_of_another_kind(cls, wrong_kind):
    prefix = f"{label(cls)} "
    seen = {key[len(prefix) :]: text for key, text in wrong_kind.items() if key.startswith(prefix)}
    untyped = UNTYPED_SELF | UNTYPED_SELF_OF.get(cls.__name__, set())
    methods = {key.split()[0] for key in seen}
    assert methods >= UNTYPED_SELF - ({"__hash__"} if is_mutable(cls) else set())
    for key, text in seen.items():
        method, kind = key.split()
        if method in untyped:
            other = "float" if kind == "float" else _other(cls).__name__
            assert text == (
                f"TypeError: descriptor '{method}' for '{cls.__name__}' objects"
                f" doesn't apply to a '{other}' object"
            ), key
        else:
            assert text.startswith(f"TypeError: {method}(): incompatible function arguments"), key


def test_every_member_answers_odd_selves_and_arguments_with_an_ordinary_error():
    # Each function, property and field of each class, with None, a float, a
    # dict, blank and filled records of every class as self, and up to three
    # odd arguments; warnings count as errors.
    swept = _probe("sweep")
    assert swept["faults"] == []
    assert swept["calls"] > 1000 * len(RECORD_CLASSES)


# ---- a record that holds itself ----


def _reference_repr(cls) -> str:
    """The text form of a dataclass of the same fields holding itself in each."""
    names = field_names(cls)
    reference = dataclasses.make_dataclass(cls.__qualname__, names)
    twin = reference(*([None] * len(names)))
    for name in names:
        setattr(twin, name, twin)
    return repr(twin)


def _json_answer(cls) -> str:
    if cls.__module__ != "quelmark._records":
        return f"TypeError: {cls.__name__} has no JSON form: not a record"
    if cls is AttributeSet:  # its JSON form is its values, here not a collection
        return "TypeError: 'AttributeSet' object is not iterable"
    return "ValueError: Circular reference detected"


@with_classes
def test_record_holding_itself_answers_with_host_errors_or_closed_copies(cls, self_holding):
    seen = self_holding[label(cls)]
    if is_mutable(cls):
        unhashable = f"TypeError: unhashable type: '{cls.__name__}'"
        assert seen["hash"] == seen["set"] == unhashable
    else:
        assert seen["hash"] == seen["set"] == "RecursionError: maximum recursion depth exceeded"
    assert seen["repr"] == f"returned {_reference_repr(cls)!r}"
    assert seen["eq-itself"] == "returned True"
    assert seen["eq-copy"] == "RecursionError: maximum recursion depth exceeded in comparison"
    # A copy holds the original; deep copies and pickles hold themselves.
    copies = {op: text for op, text in seen.items() if op in {"copy", "deepcopy"} or "pickle" in op}
    assert len(copies) > 2 and set(copies.values()) == {"returned True"}
    assert seen["to_json_dict"] == _json_answer(cls)


def test_records_nested_deeper_than_the_recursion_limit_raise_recursion_error():
    too_deep = "RecursionError: maximum recursion depth exceeded"
    assert _probe("deep-chain") == {
        "hash": too_deep,
        "repr": f"{too_deep} while getting the repr of an object",
    }


def test_a_chain_of_a_million_records_is_freed_without_exhausting_the_stack():
    assert _probe("long-chains") == {
        "quelmark._records.SymbolEntry": "freed",
        "quelmark._records.ComponentGroup": "freed",
    }


# ---- blank records in the JSON form ----


@with_classes
def test_json_form_of_a_blank_record_raises_type_error(cls, blank_inside):
    not_initialized = f"TypeError: {cls.__name__} object is not initialized"
    alone = blank_inside[f"{label(cls)} alone"]
    if cls.__module__ == "quelmark._records":
        assert alone == not_initialized
    else:
        assert alone == f"TypeError: {cls.__name__} has no JSON form: not a record"
    assert blank_inside[f"{label(cls)} in a region"] == not_initialized
    assert blank_inside[f"{label(cls)} in a list"] == not_initialized


def test_json_report_of_a_region_holding_a_blank_attribute_set_raises(blank_inside):
    not_initialized = "TypeError: AttributeSet object is not initialized"
    for way in ("render", "write", "stream"):
        assert blank_inside[f"report {way}"] == not_initialized, way
    assert blank_inside["report write left a file"] is False
    assert blank_inside["report with a blank region"].startswith("AttributeError: ")
