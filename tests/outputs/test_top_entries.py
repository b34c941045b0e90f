"""The top lists picked natively: the same entries in the same order as the host's
heapq.nlargest over (size, name), ties in input order; None where the host must pick."""

import unittest.mock
from types import SimpleNamespace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quelmark.domain import SymbolEntry
from quelmark.outputs import analysis_report
from quelmark.outputs.top_entries import top_objects, top_symbols


def host_picks(pick, symbols, count):
    """What the report's own host way picks (the native picker declining)."""
    declined = {"top_symbols": lambda *args: None, "top_objects": lambda *args: None}
    with unittest.mock.patch.multiple(analysis_report, TOP_ENTRIES=count, **declined):
        return pick(SimpleNamespace(symbols=symbols))


def reference_symbols(symbols, count):
    return host_picks(analysis_report._top_symbols, symbols, count)


def reference_objects(symbols, count):
    return host_picks(analysis_report._top_objects, symbols, count)


def symbol(name, size, object_file, section="s"):
    return SymbolEntry(
        name=name,
        symbol_type="map_symbol",
        section_name=section,
        address=0,
        size=size,
        object_file=object_file,
    )


# Few distinct names, sizes and files, so ties and repeats are common.
SYMBOLS = st.lists(
    st.builds(
        symbol,
        st.sampled_from(["a", "b", "B", "é", "\U0001f600", "ab"]).map(lambda t: "".join(list(t))),
        st.integers(-3, 3) | st.sampled_from([2**62, -(2**63)]),
        st.sampled_from([None, "x.o", "y.o", "é.o"]),
        st.integers(0, 9),
    ),
    max_size=40,
)


@settings(max_examples=300, deadline=None)
@given(symbols=SYMBOLS, count=st.integers(0, 25))
def test_native_picks_are_the_hosts(symbols, count):
    assert top_symbols(symbols, count) == reference_symbols(symbols, count)
    objects = top_objects(symbols, count)
    # A running sum that leaves 64 bits is the host's to add.
    if all(abs(s.size) < 2**40 for s in symbols):
        assert objects == reference_objects(symbols, count)
    else:
        assert objects in (None, reference_objects(symbols, count))


def test_ties_keep_input_order_and_entries_are_the_records_values():
    symbols = [symbol("a", 5, "o.o", section=str(i)) for i in range(30)]
    picked = top_symbols(symbols, 20)
    assert [entry["section_name"] for entry in picked] == [str(i) for i in range(20)]
    assert picked[0]["name"] is symbols[0].name


# Values only the host compares exactly: the caller picks its own way.
@pytest.mark.parametrize(
    "make_symbols",
    [
        pytest.param(lambda: [symbol("a", 2**64, "o.o")], id="size_past_64_bits"),
        pytest.param(lambda: [symbol("a", 1.5, "o.o")], id="float_size"),
        pytest.param(lambda: [symbol("a", True, "o.o")], id="bool_size"),
        pytest.param(lambda: [symbol(None, 1, "o.o")], id="no_name"),
        pytest.param(lambda: (symbol("a", 1, "o.o"),), id="tuple_of_symbols"),
        pytest.param(lambda: [object()], id="not_a_record"),
    ],
)
def test_odd_values_are_left_to_the_host(make_symbols):
    symbols = make_symbols()
    assert top_symbols(symbols, 20) is None


@pytest.mark.parametrize(
    "make_symbols",
    [
        pytest.param(
            lambda: [symbol("a", 2**63 - 1, "o.o"), symbol("b", 1, "o.o")], id="sum_overflow"
        ),
        pytest.param(lambda: [symbol("a", 1, b"o.o")], id="bytes_object_file"),
        pytest.param(lambda: [symbol("a", 1.0, "o.o")], id="float_size"),
    ],
)
def test_odd_object_totals_are_left_to_the_host(make_symbols):
    assert top_objects(make_symbols(), 20) is None
