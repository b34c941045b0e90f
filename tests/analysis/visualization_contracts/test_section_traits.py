"""Section kinds and roles, against the straightforward reading of the rules."""

import pytest
from hypothesis import given
from hypothesis import strategies as st
from layout_reference import section_kind, section_role

from quelmark.analysis.visualization_contracts import section_traits as traits

NO_HINTS = {"stack_hint_sections": frozenset(), "heap_hint_sections": frozenset()}


@pytest.mark.parametrize(
    ("section_name", "region_name", "hints", "kind"),
    [
        ("my_area", "RAM", {"stack_hint_sections": {"my_area"}}, "stack"),
        ("MY_AREA", "RAM", {"stack_hint_sections": {"my_area"}}, "section"),
        (".STACK", "RAM", {}, "stack"),
        (".heap", "RESERVED_RAM", {}, "heap"),
        (".data", "guard_ram", {}, "protected"),
        (".stack", "rsvd", {}, "stack"),
        (".data", "RSVD_AREA", {}, "reserved"),
        ("my_heap_area", "RAM", {"heap_hint_sections": {"x"}}, "heap"),
        (".data", "RAM", {}, "section"),
        ("to\u212aen.protected", "RAM", {}, "protected"),
    ],
)
def test_kind(section_name, region_name, hints, kind):
    got = traits._section_kind(section_name, region_name, **{**NO_HINTS, **hints})
    assert got == kind


@pytest.mark.parametrize(
    ("section_name", "region_name", "role"),
    [
        ("  CSTACK ", "FLASH", "stack"),
        ("HEAP", "RAM", "heap"),
        ("COMMON", "RAM", "bss"),
        (None, None, None),
        ("  ", "\u3000", None),
        (".isr_vector", "FLASH", "vectors"),
        (".rodata.str", "FLASH", "rodata"),
        (".data", "RAM", "data"),
        (".text.main", "FLASH", "text"),
        (".misc", "STACK_RAM", "stack"),
        (".misc", "heap_ram", "heap"),
        (".misc", "RAM", None),
        (None, "stack", "stack"),
    ],
)
def test_role(section_name, region_name, role):
    assert traits._section_role(section_name, region_name) == role


@pytest.mark.parametrize(
    ("value", "tokens", "found"),
    [("text", [], False), ("abc", ["x", "b"], True), ("abc", ("B",), False)],
)
def test_contains_token(value, tokens, found):
    assert traits._contains_token(value, tokens) is found


@pytest.mark.parametrize(
    "call",
    [
        lambda: traits._section_kind(None, "RAM", **NO_HINTS),
        lambda: traits._section_kind(".data", None, **NO_HINTS),
    ],
)
def test_kind_of_a_missing_name_raises_attribute_error(call):
    with pytest.raises(AttributeError):
        call()


def test_kind_hints_are_keyword_only():
    with pytest.raises(TypeError):
        traits._section_kind(".data", "RAM", frozenset(), frozenset())


NAMES = st.one_of(
    st.none(),
    st.text(
        alphabet=st.sampled_from(list("sStackHEAPbdrvo_.-x \t\u2028\u212a\u0130")), max_size=14
    ),
)


@given(NAMES, NAMES, st.sets(st.sampled_from(["x", ".stk", "Heap"])))
def test_native_equals_reading(section_name, region_name, hints):
    assert traits._section_role(section_name, region_name) == section_role(
        section_name, region_name
    )
    if section_name is None or region_name is None:
        return
    args = {"stack_hint_sections": hints, "heap_hint_sections": {"Heap"}}
    assert traits._section_kind(section_name, region_name, **args) == section_kind(
        section_name, region_name, **args
    )
