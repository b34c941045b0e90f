"""Core inference from region names: single names, name collections, and
stripping the inferred assignments from a build model.

`reference_infer` reads a name the plain-Python way with the module's own
compiled patterns; a property test holds the native function to it over names
built from the characters where trimming, lower-casing and case-insensitive
matching disagree with a naive ASCII reading.
"""

import re
import subprocess
import sys
from types import SimpleNamespace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quelmark.parsers.models import ToolchainKind
from quelmark.toolchains import base
from quelmark.toolchains import core_assignment as ca
from quelmark.toolchains.base import NormalizedBuildModel

ASSUMPTION = "multicore.region_name_inference"

PATTERN_TEXTS = {
    "_CORE_CPU_PATTERN": r"(?:^|[^a-z0-9])(core|cpu)[_-]?(?P<id>\d+)(?:$|[^a-z0-9])",
    "_CM_PATTERN": r"(?:^|[^a-z0-9])cm(?P<id>\d+)(?:$|[^a-z0-9])",
    "_CORTEX_M_PATTERN": r"(?:^|[^a-z0-9])cortex[_-]?m(?P<id>\d+)(?:$|[^a-z0-9])",
    "_C_PATTERN": r"_c(?P<id>\d+)(?:$|[^a-z0-9])",
}


def reference_infer(value):
    if value is None or value == "":
        return None
    text = value.strip().lower()
    if not text:
        return None
    for pattern, prefix in (
        (ca._CORE_CPU_PATTERN, "core"),
        (ca._CM_PATTERN, "cm"),
        (ca._CORTEX_M_PATTERN, "cm"),
        (ca._C_PATTERN, "core"),
    ):
        match = pattern.search(text)
        if match:
            return prefix + match.group("id")
    return None


# ---- module surface ----


def test_exports_exactly_the_public_names_and_patterns():
    public = {name for name in dir(ca) if not name.startswith("__")}
    assert public == {
        "infer_core_from_text",
        "infer_region_core_assignments",
        "strip_inferred_multicore",
        "REGION_NAME_INFERENCE_ASSUMPTION",
        *PATTERN_TEXTS,
    }
    assert ca.REGION_NAME_INFERENCE_ASSUMPTION == ASSUMPTION


@pytest.mark.parametrize("name", sorted(PATTERN_TEXTS))
def test_patterns_are_compiled_host_patterns_with_the_ignorecase_flag_only(name):
    pattern = getattr(ca, name)
    assert isinstance(pattern, re.Pattern)
    assert pattern.pattern == PATTERN_TEXTS[name]
    # re.UNICODE is implied for every str pattern; nothing else is set.
    assert pattern.flags == re.IGNORECASE | re.UNICODE
    assert set(pattern.groupindex) == {"id"}


# ---- infer_core_from_text ----

INFER_CASES = [
    pytest.param(None, None, id="none"),
    pytest.param("", None, id="empty"),
    pytest.param("   ", None, id="blanks_only"),
    pytest.param("\t\u00a0\u3000", None, id="unicode_white_space_only"),
    pytest.param("CORE1", "core1", id="upper_case"),
    pytest.param(" core1 ", "core1", id="surrounding_blanks"),
    pytest.param("Core_1", "core1", id="underscore_separator"),
    pytest.param("core-1", "core1", id="hyphen_separator"),
    pytest.param("SRAM_CORE1", "core1", id="after_prefix"),
    pytest.param("cpu0", "core0", id="cpu_word"),
    pytest.param("CPU0_RAM", "core0", id="cpu_then_suffix"),
    pytest.param("core007", "core007", id="leading_zeros_kept"),
    pytest.param("RAM_CM4", "cm4", id="cm_after_prefix"),
    pytest.param("cm7", "cm7", id="cm_alone"),
    pytest.param("cortex_m33", "cm33", id="cortex_underscore"),
    pytest.param("CORTEX-M4", "cm4", id="cortex_hyphen"),
    pytest.param("cortexm0", "cm0", id="cortex_no_separator"),
    pytest.param("SRAM_C1", "core1", id="underscore_c"),
    pytest.param("ram_c0_data", "core0", id="underscore_c_then_suffix"),
    pytest.param("x_c12y", None, id="underscore_c_letter_after_digits"),
    pytest.param("core 1", None, id="blank_between_word_and_digits"),
    pytest.param("core12x", None, id="letter_after_digits"),
    pytest.param("score1", None, id="letter_before_word"),
    pytest.param("itcm0", None, id="letter_before_cm"),
    pytest.param("dtcm_ram", None, id="cm_without_digits"),
    pytest.param("CPU_RAM", None, id="cpu_without_digits"),
    pytest.param("m4_core", None, id="core_without_digits"),
    pytest.param("core__1", None, id="two_separators"),
    pytest.param("cm4_core1", "core1", id="earlier_pattern_wins_over_leftmost"),
    pytest.param("cpu0_core1", "core0", id="leftmost_match_within_pattern"),
    pytest.param("cortex_m4_core1", "core1", id="cortex_falls_behind_core"),
    pytest.param("core1.ram", "core1", id="dot_is_a_boundary"),
    # Any decimal digit counts and is kept as written.
    pytest.param("core\u0663", "core\u0663", id="arabic_indic_digit"),
    pytest.param("RAM_CM\uff14", "cm\uff14", id="fullwidth_digit"),
    # Trimming is the host's, so no-break and ideographic spaces go too.
    pytest.param("\u00a0CORE1\u3000", "core1", id="unicode_blanks_trimmed"),
    # Case-insensitive boundaries: the Kelvin sign, long s and dotless i are letters.
    pytest.param("\u212acore1", None, id="kelvin_sign_before"),
    pytest.param("core1\u212a", None, id="kelvin_sign_after"),
    pytest.param("\u017fcore1", None, id="long_s_before"),
    pytest.param("\u0131core1", None, id="dotless_i_before"),
    pytest.param("ram_c1\u017f", None, id="long_s_after_underscore_c"),
    # "İ" lower-cases to "i" and a combining dot: a boundary after, a letter before.
    pytest.param("\u0130core1", "core1", id="dotted_capital_i_before"),
    pytest.param("core1\u0130", None, id="dotted_capital_i_after"),
]


@pytest.mark.parametrize(("value", "expected"), INFER_CASES)
def test_infer_core_from_text(value, expected):
    assert ca.infer_core_from_text(value) == expected
    assert ca.infer_core_from_text(value=value) == expected


def test_core_id_is_new_text_not_the_name():
    result = ca.infer_core_from_text("core1")
    assert type(result) is str and result == "core1"


NAME_ALPHABET = st.sampled_from(
    [
        *"abcmoprtuxCMORPUX019_- ",
        *["core", "cpu", "cm", "cortex", "_c", "CORE", "Cortex-M"],
        *["\u0663", "\uff14", "\u212a", "\u0130", "\u017f", "\u0131", "\u00a0", "\t"],
    ]
)
NAMES = st.lists(NAME_ALPHABET, max_size=12).map("".join)


@settings(max_examples=500, deadline=None)
@given(NAMES)
def test_infer_matches_reference_reading(name):
    assert ca.infer_core_from_text(name) == reference_infer(name)


class Name(str):
    """A str subclass whose strip is the host's own, observed."""

    calls = 0

    def strip(self, *args):
        Name.calls += 1
        return super().strip(*args)


def test_trimming_goes_through_the_hosts_str_method():
    Name.calls = 0
    assert ca.infer_core_from_text(Name(" cpu3 ")) == "core3"
    assert Name.calls == 1


# ---- infer_region_core_assignments ----

ASSIGNMENT_CASES = [
    pytest.param(
        ["SRAM2_CORE1", "FLASH", "SRAM1_CORE0"],
        [("SRAM1_CORE0", "core0"), ("SRAM2_CORE1", "core1")],
        id="sorted_by_name_and_non_core_dropped",
    ),
    pytest.param(["RAM_CM4"], [("RAM_CM4", "cm4")], id="single_core_no_minimum"),
    pytest.param(["FLASH", "RAM"], [], id="no_name_yields_a_core"),
    pytest.param([], [], id="empty_input"),
    pytest.param(
        ["core1", " core1 "], [(" core1 ", "core1"), ("core1", "core1")], id="keys_as_passed"
    ),
    pytest.param(
        ["ram_core1", "RAM_core0", "\u00e9_cm4", "_core2"],
        [
            ("RAM_core0", "core0"),
            ("_core2", "core2"),
            ("ram_core1", "core1"),
            ("\u00e9_cm4", "cm4"),
        ],
        id="code_point_order_not_case_folded",
    ),
    pytest.param(["cpu0", "cpu0"], [("cpu0", "core0")], id="repeated_name_one_entry"),
]


@pytest.mark.parametrize(("names", "expected"), ASSIGNMENT_CASES)
def test_infer_region_core_assignments(names, expected):
    result = ca.infer_region_core_assignments(names)
    assert type(result) is dict
    assert list(result.items()) == expected


def test_assignments_consume_a_one_pass_generator_once():
    names = iter(["SRAM_CORE1", "FLASH", "CPU0_RAM"])
    result = ca.infer_region_core_assignments(region_names=(n for n in names))
    assert list(result.items()) == [("CPU0_RAM", "core0"), ("SRAM_CORE1", "core1")]
    assert next(names, None) is None


def test_assignment_keys_are_the_name_objects_passed_in():
    name = "SRAM_CORE1"
    (key,) = ca.infer_region_core_assignments((name,))
    assert key is name


def test_assignments_are_a_new_mapping_per_call():
    names = ["SRAM_CORE1"]
    first = ca.infer_region_core_assignments(names)
    second = ca.infer_region_core_assignments(names)
    assert first == second and first is not second
    assert names == ["SRAM_CORE1"]


@settings(max_examples=200, deadline=None)
@given(st.lists(NAMES, max_size=8))
def test_assignments_match_reference_over_generated_names(names):
    found = {name: reference_infer(name) for name in names}
    expected = sorted((k, v) for k, v in found.items() if v is not None)
    assert list(ca.infer_region_core_assignments(names).items()) == expected


# ---- strip_inferred_multicore ----


@pytest.fixture
def model():
    return NormalizedBuildModel(
        toolchain=ToolchainKind.GNU,
        memory_regions=["region"],
        sections=["section"],
        symbols=["symbol"],
        stack_heap_hints={"stack": 1},
        core_assignments={"SRAM_CORE0": "core0", "SRAM_CORE1": "core1"},
        parse_assumptions=("a", ASSUMPTION, "b", ASSUMPTION),
        unresolved_ambiguities=("ambiguous",),
    )


OTHER_FIELDS = (
    "toolchain",
    "memory_regions",
    "sections",
    "symbols",
    "stack_heap_hints",
    "unresolved_ambiguities",
)


def test_strip_removes_every_assumption_and_empties_assignments(model):
    before = {name: getattr(model, name) for name in (*OTHER_FIELDS, "core_assignments")}
    stripped = ca.strip_inferred_multicore(model)
    assert type(stripped) is NormalizedBuildModel and stripped is not model
    assert stripped.parse_assumptions == ("a", "b")
    assert stripped.core_assignments == {}
    assert stripped.core_assignments is not model.core_assignments
    for name in OTHER_FIELDS:
        assert getattr(stripped, name) is getattr(model, name), name
    # The model passed in is untouched.
    assert model.parse_assumptions == ("a", ASSUMPTION, "b", ASSUMPTION)
    assert model.core_assignments == {"SRAM_CORE0": "core0", "SRAM_CORE1": "core1"}
    for name, value in before.items():
        assert getattr(model, name) is value


@pytest.mark.parametrize(
    ("assumptions", "expected"),
    [
        pytest.param(("a", "b"), ("a", "b"), id="without_assumption_kept_as_is"),
        pytest.param(["a", "b"], ("a", "b"), id="list_becomes_tuple"),
        pytest.param((), (), id="no_assumptions"),
        pytest.param((ASSUMPTION,), (), id="only_the_assumption"),
        pytest.param(
            (ASSUMPTION.upper(), " " + ASSUMPTION, ASSUMPTION + "s"),
            (ASSUMPTION.upper(), " " + ASSUMPTION, ASSUMPTION + "s"),
            id="only_exact_text_removed",
        ),
    ],
)
def test_strip_filters_assumptions_by_exact_text(model, assumptions, expected):
    model.parse_assumptions = assumptions
    stripped = ca.strip_inferred_multicore(model=model)
    assert type(stripped.parse_assumptions) is tuple
    assert stripped.parse_assumptions == expected
    # Emptied whatever the assumptions say.
    assert stripped.core_assignments == {}


BLANK_PROBE = """
import warnings
from quelmark.toolchains.base import NormalizedBuildModel
from quelmark.toolchains.core_assignment import strip_inferred_multicore
warnings.simplefilter("ignore")
try:
    strip_inferred_multicore(NormalizedBuildModel.__new__(NormalizedBuildModel))
except TypeError:
    print("raised")
"""


def test_strip_of_a_model_made_by_new_alone_raises_instead_of_crashing():
    # In a child process: reading the unset fields would bring the runner down.
    done = subprocess.run(
        [sys.executable, "-c", BLANK_PROBE],
        check=False,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "raised"


def test_strip_reads_a_stand_in_model_by_attribute(monkeypatch):
    stand_in = SimpleNamespace(parse_assumptions=iter(["a", ASSUMPTION]))
    monkeypatch.setattr(base, "copy_with", lambda model, **changes: (model, changes))
    model, changes = ca.strip_inferred_multicore(stand_in)
    assert model is stand_in
    assert changes == {"core_assignments": {}, "parse_assumptions": ("a",)}


def test_strip_copies_through_copy_with_looked_up_per_call(model, monkeypatch):
    calls = []
    real = base.copy_with

    def spy(target, **changes):
        calls.append((target, changes))
        return real(target, **changes)

    monkeypatch.setattr(base, "copy_with", spy)
    stripped = ca.strip_inferred_multicore(model)
    assert len(calls) == 1
    target, changes = calls[0]
    assert target is model
    assert changes == {"core_assignments": {}, "parse_assumptions": ("a", "b")}
    assert stripped.parse_assumptions == ("a", "b")
