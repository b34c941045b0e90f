"""Region comparison: what is read from the two report payloads (missing or
misshapen levels read as empty), how each ratio is normalised (a float through
the diff model's number extraction, names untouched, payload order kept), how
the diff model is called (keywords only, in a fixed order, its result returned
unchanged), the names bound on the module and looked up per call, errors
passing through, a property test against a reference written in Python, and
the real diff model end to end.
"""

import copy
import math

import pytest
from diff_support import Recorder, assert_hands_over_like_reference
from hypothesis import given, settings
from hypothesis import strategies as st
from region_diff_reference import reference_region_diff

from quelmark.diff import model
from quelmark.diff import region_diff as module
from quelmark.diff.model import DiffEntry

region_diff = module.region_diff


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(module, "compare_named_numeric_values", rec)
    return rec


def payload(utilization):
    return {"summary": {"utilization_by_region": utilization}}


def typed_items(mapping):
    """The entries with the type of each value, so 1 and 1.0 differ."""
    return [(name, type(value), value) for name, value in mapping.items()]


# ---- what is read and how it is normalised ----


READ_CASES = [
    pytest.param({}, {}, [], [], id="no_summary_either_side"),
    pytest.param({"summary": None}, {"summary": [1, 2]}, [], [], id="summary_not_a_mapping"),
    pytest.param({"summary": "text"}, {"summary": {}}, [], [], id="summary_text_or_empty"),
    pytest.param(payload(None), payload(["FLASH", 0.5]), [], [], id="utilization_not_a_mapping"),
    pytest.param(
        payload({"FLASH": 1}),
        payload({"FLASH": 0.5}),
        [("FLASH", float, 1.0)],
        [("FLASH", float, 0.5)],
        id="integer_ratio_becomes_float",
    ),
    pytest.param(
        payload({"A": None, "B": "full", "C": True, "D": [0.5], "E": ""}),
        {},
        [(n, float, 0.0) for n in "ABCDE"],
        [],
        id="values_without_number_become_default",
    ),
    pytest.param(
        payload({"A": " 0.75 ", "B": "2", "C": "nan", "D": "inf"}),
        {},
        [("A", float, 0.75), ("B", float, 2.0), ("C", float, 0.0), ("D", float, 0.0)],
        [],
        id="texts_read_by_the_model",
    ),
    pytest.param(
        payload({"RAM": 0.5, " RAM": 0.25, "RAM ": 0.125}),
        {},
        [("RAM", float, 0.5), (" RAM", float, 0.25), ("RAM ", float, 0.125)],
        [],
        id="names_never_trimmed",
    ),
    pytest.param(
        payload({"z": 0.1, "a": 0.2, 3: 0.3}),
        payload({"b": 1, "a": 2}),
        [("z", float, 0.1), ("a", float, 0.2), (3, float, 0.3)],
        [("b", float, 1.0), ("a", float, 2.0)],
        id="payload_order_and_names_kept",
    ),
    pytest.param(
        payload({"A": 1.5, "B": -0.25, "C": math.inf}),
        {},
        [("A", float, 1.5), ("B", float, -0.25), ("C", float, math.inf)],
        [],
        id="floats_unchanged",
    ),
]


@pytest.mark.parametrize(("current", "baseline", "want_current", "want_baseline"), READ_CASES)
def test_values_handed_to_the_model(recorder, current, baseline, want_current, want_baseline):
    result = region_diff(current, baseline)
    assert result is recorder.result
    kwargs = recorder.kwargs
    assert list(kwargs) == ["kind", "current", "baseline"]
    assert kwargs["kind"] == "region"
    assert typed_items(kwargs["current"]) == want_current
    assert typed_items(kwargs["baseline"]) == want_baseline


def test_each_call_builds_new_mappings_and_leaves_payloads_alone(recorder):
    current = payload({"FLASH": 1, "RAM": "0.5"})
    baseline = payload({"FLASH": 0.5})
    before = copy.deepcopy((current, baseline))
    region_diff(current, baseline)
    region_diff(current_payload=current, baseline_payload=baseline)
    first, second = (kwargs for _, kwargs in recorder.calls)
    assert first["current"] is not second["current"]
    assert first["current"] is not current["summary"]["utilization_by_region"]
    assert (current, baseline) == before


def test_get_is_called_on_the_arguments_themselves(recorder):
    """A payload needs only `get` with one key; it need not be a mapping."""

    class Payload:
        def __init__(self, data):
            self.data, self.keys = data, []

        def get(self, key):
            self.keys.append(key)
            return self.data.get(key)

    current = Payload(payload({"FLASH": 0.5}))
    baseline = Payload({})
    region_diff(current, baseline)
    assert current.keys == ["summary"] and baseline.keys == ["summary"]
    assert typed_items(recorder.kwargs["current"]) == [("FLASH", float, 0.5)]


# ---- the bound names ----


@pytest.mark.parametrize(
    "name", ["DiffEntry", "as_mapping", "compare_named_numeric_values", "extract_number"]
)
def test_model_names_are_module_attributes(name):
    assert getattr(module, name) is getattr(model, name)


def test_replaced_helpers_are_used_and_called_as_stated(monkeypatch, recorder):
    """as_mapping sees the four levels in order; extract_number gets the value
    positionally and the float default by keyword."""
    seen, numbers = [], []

    def as_mapping(value, /):
        seen.append(value)
        return model.as_mapping(value)

    def extract_number(value, /, *, default):
        numbers.append((value, default, type(default)))
        return 2

    monkeypatch.setattr(module, "as_mapping", as_mapping)
    monkeypatch.setattr(module, "extract_number", extract_number)
    current_usage = {"A": "x", "B": None}
    baseline_usage = {"C": 7}
    region_diff(payload(current_usage), payload(baseline_usage))
    assert seen == [
        {"utilization_by_region": current_usage},
        {"utilization_by_region": baseline_usage},
        current_usage,
        baseline_usage,
    ]
    assert numbers == [("x", 0.0, float), (None, 0.0, float), (7, 0.0, float)]
    assert typed_items(recorder.kwargs["current"]) == [("A", float, 2.0), ("B", float, 2.0)]


# ---- errors pass through ----


def raise_lookup(*args, **kwargs):
    raise LookupError("from the model")


ERROR_CASES = [
    pytest.param([], {}, {}, AttributeError, id="current_without_get"),
    pytest.param({}, None, {}, AttributeError, id="baseline_without_get"),
    pytest.param(
        payload({"A": 1}),
        {},
        {"extract_number": raise_lookup},
        LookupError,
        id="extract_number_raises",
    ),
    pytest.param(
        payload({"A": 1}),
        {},
        {"extract_number": lambda v, default: "many"},
        ValueError,
        id="float_conversion_refuses_text",
    ),
    pytest.param(
        payload({"A": 1}),
        {},
        {"extract_number": lambda v, default: 1j},
        TypeError,
        id="float_conversion_refuses_complex",
    ),
    pytest.param(payload({"A": 10**400}), {}, {}, OverflowError, id="integer_too_large_for_float"),
    pytest.param({}, {}, {"as_mapping": raise_lookup}, LookupError, id="as_mapping_raises"),
    pytest.param(
        {}, {}, {"compare_named_numeric_values": raise_lookup}, LookupError, id="compare_raises"
    ),
]


@pytest.mark.parametrize(("current", "baseline", "replaced", "error"), ERROR_CASES)
def test_errors_reach_the_caller(monkeypatch, current, baseline, replaced, error):
    for name, value in replaced.items():
        monkeypatch.setattr(module, name, value)
    with pytest.raises(error):
        region_diff(current, baseline)


def test_items_that_are_not_pairs_raise_as_unpacking_does(monkeypatch):
    class Odd:
        def get(self, key, default=None):
            return default

        def items(self):
            return [("A", 1, 2)]

    monkeypatch.setattr(module, "as_mapping", lambda value: Odd())
    with pytest.raises(ValueError, match="too many values to unpack"):
        region_diff({}, {})


# ---- against the reference ----

ratios = st.one_of(
    st.integers(-(10**6), 10**6),
    st.floats(),
    st.text(alphabet="0123456789.-e infa", max_size=6),
    st.none(),
    st.booleans(),
    st.lists(st.integers(), max_size=1),
)
region_names = st.one_of(st.text(alphabet=" ab\t", max_size=3), st.integers(-2, 2))
utilizations = st.one_of(
    st.dictionaries(region_names, ratios, max_size=6),
    st.none(),
    st.lists(st.integers(), max_size=2),
    st.text(max_size=2),
)
summaries = st.one_of(
    st.fixed_dictionaries({}, optional={"utilization_by_region": utilizations}),
    st.none(),
    st.text(max_size=2),
)
payloads = st.fixed_dictionaries({}, optional={"summary": summaries})


@settings(deadline=None)
@given(current=payloads, baseline=payloads)
def test_matches_reference(current, baseline):
    assert_hands_over_like_reference(
        module,
        lambda: region_diff(current, baseline),
        lambda recorder: reference_region_diff(current, baseline, recorder),
    )


# ---- the real diff model ----


def test_default_model_end_to_end():
    current = payload({"FLASH": 0.75, "RAM": 1, "CCM": "0.5"})
    baseline = payload({"RAM": 0.875, "FLASH": "0.25", "SRAM2": 0.25})
    entries = region_diff(current, baseline)
    assert all(isinstance(entry, DiffEntry) for entry in entries)
    assert [entry.as_dict() for entry in entries] == [
        {
            "kind": "region",
            "name": "CCM",
            "current": 0.5,
            "baseline": None,
            "delta": 0.5,
            "details": {},
        },
        {
            "kind": "region",
            "name": "FLASH",
            "current": 0.75,
            "baseline": 0.25,
            "delta": 0.5,
            "details": {},
        },
        {
            "kind": "region",
            "name": "SRAM2",
            "current": None,
            "baseline": 0.25,
            "delta": -0.25,
            "details": {},
        },
        {
            "kind": "region",
            "name": "RAM",
            "current": 1.0,
            "baseline": 0.875,
            "delta": 0.125,
            "details": {},
        },
    ]
