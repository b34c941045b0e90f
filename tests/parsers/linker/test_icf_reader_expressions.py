"""The ICF reader's expression evaluator: values, the two failure kinds, the
128-bit bound, and agreement with a recursive walk of the host's syntax tree."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from icf_reference import Invalid, Unresolved, ref_eval

from quelmark.parsers.linker import icf_reader as reader

Unresolved_ = reader._UnresolvedNameError
Invalid_ = reader._InvalidExpressionError
OUT_OF_RANGE = "Integer value out of range (beyond 128 signed bits)."
UNSUPPORTED = "Unsupported expression syntax."
NON_INTEGER = "Only integer constants are supported."
DIVISION = "Division by zero in expression."


def outcome(expression, symbols):
    """("value", n), ("unresolved", name) or ("invalid", message) of the native evaluator."""
    try:
        return ("value", reader._eval_expression(expression, symbols))
    except Unresolved_ as failure:
        return ("unresolved", *failure.args)
    except Invalid_ as failure:
        return ("invalid", *failure.args)


def ref_outcome(expression, symbols):
    try:
        return ("value", ref_eval(expression, symbols))
    except Unresolved as failure:
        return ("unresolved", failure.name)
    except Invalid as failure:
        return ("invalid", failure.message)


CASES = {
    "0x2000'0000": ("value", 0x20000000),
    "  0x100 + 4  ": ("value", 260),
    "(0x100 + 4) * 2": ("value", 520),
    "0x10 - 0x20": ("value", -16),
    "7 / 2": ("value", 3),
    "-7 / 2": ("value", -4),
    "7 // -2": ("value", -4),
    "10 - 4 - 3": ("value", 3),
    "100 / 10 / 5": ("value", 2),
    "--5": ("value", 5),
    "+x": ("value", 3),
    "0X1F": ("value", 31),
    "0o17": ("value", 15),
    "0b101": ("value", 5),
    "1_000": ("value", 1000),
    "0x_10": ("value", 16),
    "00": ("value", 0),
    "'abc'": ("unresolved", "abc"),
    "X": ("unresolved", "X"),
    "5 * 0": ("value", 0),
    "0 * x": ("value", 0),
    "a + b": ("unresolved", "a"),
    "a / 0": ("unresolved", "a"),
    "5 / 0": ("invalid", DIVISION),
    "5 // (2 - 2)": ("invalid", DIVISION),
    "True + 1": ("invalid", "Boolean values are not allowed."),
    "1.5": ("invalid", NON_INTEGER),
    "1e3": ("invalid", NON_INTEGER),
    "2j": ("invalid", NON_INTEGER),
    "None": ("invalid", NON_INTEGER),
    '"text"': ("invalid", NON_INTEGER),
    "...": ("invalid", NON_INTEGER),
    "2 ** 3": ("invalid", UNSUPPORTED),
    "undefined_sym % 2": ("invalid", UNSUPPORTED),
    "1 << 4": ("invalid", UNSUPPORTED),
    "~1": ("invalid", UNSUPPORTED),
    "not 1": ("invalid", UNSUPPORTED),
    "a < b": ("invalid", UNSUPPORTED),
    "a.b": ("invalid", UNSUPPORTED),
    "f(1)": ("invalid", UNSUPPORTED),
    "a[0]": ("invalid", UNSUPPORTED),
    "x - undefined + (1 if x else 2)": ("unresolved", "undefined"),
    "x + 1 + (1 if x else 2)": ("invalid", UNSUPPORTED),
    # The bound: values beyond 128 signed bits end the evaluation.
    "0x7fffffffffffffffffffffffffffffff": ("value", (1 << 127) - 1),
    "-0x80000000000000000000000000000000": ("invalid", OUT_OF_RANGE),
    "-0x7fffffffffffffffffffffffffffffff - 1": ("value", -(1 << 127)),
    "0x7fffffffffffffffffffffffffffffff + 1": ("invalid", OUT_OF_RANGE),
    "(-0x7fffffffffffffffffffffffffffffff - 1) / -1": ("invalid", OUT_OF_RANGE),
    "-(-0x7fffffffffffffffffffffffffffffff - 1)": ("invalid", OUT_OF_RANGE),
    "0x10000000000000000 * 0x10000000000000000": ("invalid", OUT_OF_RANGE),
    "big": ("invalid", OUT_OF_RANGE),
    "0x" + "f" * 1000 + " + undefined": ("invalid", OUT_OF_RANGE),
}


@pytest.mark.parametrize(("expression", "expected"), CASES.items(), ids=list(CASES))
def test_values_and_failures(expression, expected):
    symbols = {"x": 3, "big": 1 << 127}
    assert outcome(expression, symbols) == expected
    assert ref_outcome(expression, symbols) == expected


@pytest.mark.parametrize(
    ("expression", "message"),
    [
        ("010", "leading zeros in decimal integer literals are not permitted"),
        ("1__0", "invalid decimal literal"),
        ("256K", "invalid decimal literal"),
        ("", "invalid syntax"),
        ("1 +", "invalid syntax"),
        ("a b", "invalid syntax"),
        ("(1", "was never closed"),
        ("1 ; 2", "invalid syntax"),
        ("?", "invalid syntax"),
        ("9" * 5000, "Exceeds the limit"),
        ("(" * 300 + "1" + ")" * 300, "too many nested parentheses"),
        ("-" * 50_000 + "1", "too complex"),
        ("1+" * 50_000 + "1", "too complex"),
        ("1\x00", "null bytes"),
        ("\ud800", "surrogates not allowed"),
    ],
)
def test_syntax_errors_carry_the_parsers_description(expression, message):
    kind, text = outcome(expression, {})
    assert kind == "invalid"
    assert message in text
    assert (kind, text) == ref_outcome(expression, {})


def test_failure_kinds_are_distinct():
    assert not issubclass(Unresolved_, Invalid_) and not issubclass(Invalid_, Unresolved_)
    with pytest.raises(Unresolved_) as unresolved:
        reader._eval_expression("missing * 2", {})
    assert unresolved.value.args == ("missing",)


def test_names_are_case_sensitive_and_the_mapping_stays_unchanged():
    symbols = {"X": 1}
    before = dict(symbols)
    assert outcome("x", symbols) == ("unresolved", "x")
    assert outcome("X + X", symbols) == ("value", 2)
    assert symbols == before


def test_deep_trees_evaluate_without_recursion():
    depth = 900  # as deep as the host's parser goes
    assert reader._eval_expression("1+" * depth + "1", {}) == depth + 1
    assert reader._eval_expression("(" * 150 + "-" * 800 + "2" + ")" * 150, {}) == 2


# ---- generated expressions against the reference walk ----

ATOMS = ["0", "1", "7", "0x10", "0x7fffffffffffffff", "0x" + "f" * 33, "x", "y", "zz", "1.5"]
ATOMS += ["True", "None", "0b11", "1_0", "2j", "'x'", "0x2000'0000"]
OPS = ["+", "-", "*", "/", "//", "%", "**", "<<", "&", "<", "and"]


def expressions():
    atom = st.sampled_from(ATOMS)
    return st.recursive(
        atom,
        lambda inner: st.one_of(
            st.tuples(inner, st.sampled_from(OPS), inner).map(lambda t: f"{t[0]} {t[1]} {t[2]}"),
            st.tuples(st.sampled_from(["-", "+", "~", "not ", "--"]), inner).map("".join),
            inner.map(lambda e: f"({e})"),
            inner.map(lambda e: f"f({e})"),
        ),
        max_leaves=12,
    )


@settings(max_examples=400, deadline=None)
@given(expressions())
def test_generated_expressions_match_reference(expression):
    symbols = {"x": 5, "y": -3, "zz": (1 << 126)}
    assert outcome(expression, symbols) == ref_outcome(expression, symbols)
