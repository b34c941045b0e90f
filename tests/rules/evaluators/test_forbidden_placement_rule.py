"""The forbidden component placement rule: the id-safe token, which symbols
land in which (component, region) pair, the issue in full with its samples,
the order of pairs, ids already reported, and the early return of an empty
policy."""

from types import SimpleNamespace

import pytest
from rule_support import ids_of, make_context, make_model, make_section, make_symbol

from quelmark.domain import ComponentGroup, Issue, IssueCategory, IssueSeverity
from quelmark.rules.evaluators.forbidden_placement_rule import (
    ForbiddenComponentPlacementRule,
    _token,
)

HINT = "Update section placement rules or policy restrictions intentionally."


def group(name, *symbols):
    component = ComponentGroup(name=name, matching_rules=())
    component.symbols = tuple(symbols)
    return component


def evaluate(forbidden, components, sections, symbols, existing=()):
    model = make_model(sections=sections, symbols=symbols)
    context = make_context(
        model, existing=existing, components=components, forbidden_component_regions=forbidden
    )
    return ForbiddenComponentPlacementRule().evaluate(context)


# ---- the token ----


@pytest.mark.parametrize(
    ("value", "token"),
    [
        ("Net Stack", "Net_Stack"),
        ("SRAM 1", "SRAM_1"),
        ("a/b:c(d)+e", "a_b_c_d__e"),
        ("keep.these_-", "keep.these_-"),
        ("Ωmega²½", "Ωmega²½"),  # letters and numeric characters of any script stay
        ("tab\there\u00a0", "tab_here_"),
        ("", ""),
        ("  ", "__"),
    ],
)
def test_token(value, token):
    assert _token(value) == token
    assert _token(value=value) == token


def test_token_matches_the_host_character_classes():
    text = "".join(map(chr, range(0x3000)))
    expected = "".join(c if c.isalnum() or c in "._-" else "_" for c in text)
    assert _token(text) == expected


def test_token_of_a_non_text_raises():
    with pytest.raises(TypeError):
        _token(3)


# ---- the issue ----


def test_issue_in_full_with_samples_and_suffix():
    names = ["g", "c", "a", "e", "b", "f", "d", "a"]
    result = evaluate(
        {"Net Stack": ("SRAM 1",)},
        [group("Net Stack", *names)],
        [make_section(".bss", "SRAM 1")],
        [make_symbol(name, ".bss") for name in names],
    )
    assert result.issues == [
        Issue(
            id="forbidden_component_placement.Net_Stack.SRAM_1",
            severity=IssueSeverity.ERROR,
            category=IssueCategory.POLICY,
            title="Component placed in forbidden region",
            description="Component Net Stack has symbols mapped to forbidden region SRAM 1. "
            "Examples: a, b, c, d, e, ...",
            affected_entities=("Net Stack", "SRAM 1", "a", "b", "c", "d", "e"),
            remediation_hint=HINT,
        )
    ]
    assert type(result.issues[0].affected_entities) is tuple


@pytest.mark.parametrize(
    ("names", "ending"),
    [
        (["e", "d", "c", "b", "a"], "Examples: a, b, c, d, e"),
        (["x", "x"], "Examples: x"),
        (["b", "B", "_"], "Examples: B, _, b"),
    ],
    ids=["exactly_five", "repeated_name_once", "code_point_order"],
)
def test_samples(names, ending):
    (issue,) = evaluate(
        {"C": ["R"]},
        [group("C", *names)],
        [make_section(".data", "R")],
        [make_symbol(name, ".data") for name in names],
    ).issues
    assert issue.description.endswith(ending)


# ---- which symbols count ----


def sections():
    return [
        make_section(".text", "FLASH"),
        make_section(".data", "SRAM"),
        make_section(".none", None),
        make_section(".empty", ""),
    ]


@pytest.mark.parametrize(
    ("symbol", "expected"),  # symbol: (name, section name)
    [
        (("in_sram", ".data"), ["forbidden_component_placement.Crypto.SRAM"]),
        (("in_flash", ".text"), []),
        (("unlisted", ".data"), []),
        (("in_sram", ".none"), []),
        (("in_sram", ".empty"), []),
        (("in_sram", ".missing"), []),
        (("in_sram", None), []),
    ],
    ids=[
        "forbidden_region",
        "allowed_region",
        "no_component",
        "section_unmapped",
        "section_region_empty",
        "section_not_in_model",
        "no_section",
    ],
)
def test_which_symbols_count(symbol, expected):
    components = [group("Crypto", "in_sram", "in_flash")]
    result = evaluate({"Crypto": ("SRAM",)}, components, sections(), [make_symbol(*symbol)])
    assert ids_of(result) == expected


def test_an_unnamed_section_is_looked_up_under_the_empty_name():
    # A symbol without a section looks under "": a section named "" counts.
    sections = [make_section("", "SRAM")]
    result = evaluate({"C": ("SRAM",)}, [group("C", "s")], sections, [make_symbol("s", None)])
    assert ids_of(result) == ["forbidden_component_placement.C.SRAM"]


@pytest.mark.parametrize(
    ("forbidden", "expected"),
    [
        ({"Crypto": ()}, []),
        ({"Crypto": ("sram",)}, []),
        ({"crypto": ("SRAM",)}, []),
        ({"Crypto": ("FLASH", "SRAM")}, ["forbidden_component_placement.Crypto.SRAM"]),
    ],
    ids=["empty_region_list", "region_case_differs", "component_case_differs", "two_regions"],
)
def test_names_match_exactly(forbidden, expected):
    result = evaluate(forbidden, [group("Crypto", "k")], sections(), [make_symbol("k", ".data")])
    assert ids_of(result) == expected


def test_last_group_and_last_section_of_a_name_win():
    components = [group("First", "shared"), group("Second", "shared")]
    sections = [make_section(".data", "FLASH"), make_section(".data", "SRAM")]
    symbols = [make_symbol("shared", ".data"), make_symbol("shared", ".data")]
    result = evaluate({"First": ("SRAM",), "Second": ("SRAM",)}, components, sections, symbols)
    assert ids_of(result) == ["forbidden_component_placement.Second.SRAM"]
    assert result.issues[0].description.endswith("Examples: shared")


def test_pairs_in_code_point_order_and_token_collisions_kept():
    components = [group("Zeta", "z"), group("alpha", "a"), group("A B", "ab"), group("A_B", "a_b")]
    sections = [make_section(".d", "RAM2"), make_section(".c", "RAM1")]
    symbols = [
        make_symbol("a", ".d"),
        make_symbol("z", ".d"),
        make_symbol("a", ".c"),
        make_symbol("ab", ".c"),
        make_symbol("a_b", ".c"),
    ]
    policy = {name: ("RAM1", "RAM2") for name in ("Zeta", "alpha", "A B", "A_B")}
    assert ids_of(evaluate(policy, components, sections, symbols)) == [
        "forbidden_component_placement.A_B.RAM1",
        "forbidden_component_placement.A_B.RAM1",
        "forbidden_component_placement.Zeta.RAM2",
        "forbidden_component_placement.alpha.RAM1",
        "forbidden_component_placement.alpha.RAM2",
    ]


def test_a_reported_pair_is_skipped_and_the_others_stay():
    components = [group("C", "x", "y")]
    sections = [make_section(".a", "R1"), make_section(".b", "R2")]
    symbols = [make_symbol("x", ".a"), make_symbol("y", ".b")]
    result = evaluate(
        {"C": ("R1", "R2")},
        components,
        sections,
        symbols,
        existing=["forbidden_component_placement.C.R1"],
    )
    assert ids_of(result) == ["forbidden_component_placement.C.R2"]


def test_an_empty_policy_returns_at_once_without_reading_report_or_model():
    class Unreadable:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

    policies = SimpleNamespace(forbidden_component_regions={})
    context = SimpleNamespace(
        model=Unreadable(), report=Unreadable(), config=SimpleNamespace(policies=policies)
    )
    result = ForbiddenComponentPlacementRule().evaluate(context)
    assert result.rule_id == "forbidden_component_placement" and result.issues == ()


def test_reads_stand_ins():
    context = SimpleNamespace(
        model=SimpleNamespace(
            sections=[SimpleNamespace(name=".d", execution_region="R")],
            symbols=[SimpleNamespace(name="s", section_name=".d")],
        ),
        report=SimpleNamespace(issues=[], components=[SimpleNamespace(name="C", symbols=["s"])]),
        config=SimpleNamespace(policies=SimpleNamespace(forbidden_component_regions={"C": ["R"]})),
    )
    result = ForbiddenComponentPlacementRule().evaluate(context)
    assert ids_of(result) == ["forbidden_component_placement.C.R"]
