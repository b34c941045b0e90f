"""The DMA, cacheability and retention placement rule: the glob test of
section names (against the host's glob), the four region tests step by step,
the issues in full, unmapped sections, ids already reported or raised, and
the patterns read again for every section."""

import fnmatch
from types import SimpleNamespace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from rule_support import ids_of, make_context, make_model, make_region, make_section

from quelmark.domain import Issue, IssueCategory, IssueSeverity, MemoryRegionCategory
from quelmark.rules.evaluators.attribute_policy_rule import (
    AdvancedMemoryPolicyRule,
    _is_cacheable_region,
    _is_dma_safe_region,
    _is_non_cacheable_region,
    _is_retention_region,
    _lowered_name_set,
    _matches_any,
)

C = MemoryRegionCategory


def evaluate(regions, sections, existing=(), **policies):
    context = make_context(make_model(regions, sections), existing=existing, **policies)
    return AdvancedMemoryPolicyRule().evaluate(context)


# ---- names and patterns ----


@pytest.mark.parametrize(
    ("value", "patterns", "expected"),
    [
        (".dma_rx", [".DMA*"], True),
        (".DMA_TX", [".dma*"], True),
        ("ram.a", ["ram.?"], True),
        ("ram.ab", ["ram.?"], False),
        (".a/b.c", ["*c"], True),
        (".bss", ["[.]b[!x]s"], True),
        (".bss", [], False),
        (".bss", ["", ".data", ".b*"], True),
        ("[x", ["[x"], True),
        ("\u212a", ["k"], True),  # the Kelvin sign lower-cases to an ASCII k
    ],
)
def test_matches_any(value, patterns, expected):
    assert _matches_any(value, patterns) is expected
    assert _matches_any(value=value, patterns=iter(patterns)) is expected


TEXT = st.text(alphabet=st.sampled_from("aAbB.*?[]!-_\u212a\u0130 "), max_size=8)


@settings(max_examples=300, deadline=None)
@given(value=TEXT, patterns=st.lists(TEXT, max_size=3))
def test_matches_any_agrees_with_the_host_glob(value, patterns):
    expected = any(fnmatch.fnmatchcase(value.lower(), p.lower()) for p in patterns)
    assert _matches_any(value, patterns) is expected


def test_lowered_name_set():
    assert _lowered_name_set(["SRAM1", "sram1", "Bkp"]) == {"sram1", "bkp"}
    assert _lowered_name_set(values=()) == set()


# ---- the region tests ----

DMA_SAFE = _is_dma_safe_region
NON_CACHEABLE = _is_non_cacheable_region
RETENTION = _is_retention_region


def cacheable(region, region_name, names, non_cacheable_names=frozenset()):
    return _is_cacheable_region(region, region_name, names, non_cacheable_names)


# (test, region name, category, attributes, configured names, expected); the
# regions are built in the test, so no record outlives the test run.
REGION_CASES = [
    (DMA_SAFE, "SRAM1", C.RAM, (), {"sram1"}, True),
    (DMA_SAFE, "SRAM1", C.RAM, (), set(), False),
    (DMA_SAFE, "SRAM1", C.RAM, ["dma"], set(), True),
    (DMA_SAFE, "SRAM1", C.RAM, ["dma_safe"], set(), True),
    (DMA_SAFE, "SRAM1", C.RAM, ["DMA"], set(), False),
    (DMA_SAFE, "Dma_Ram", C.RAM, ["DMA"], set(), True),
    (DMA_SAFE, "AXI_SRAM", C.RAM, (), set(), False),
    (NON_CACHEABLE, "SRAM_NOCACHE", C.RAM, (), set(), True),
    (NON_CACHEABLE, "UNCACHED_RAM", C.CUSTOM, (), set(), True),
    (NON_CACHEABLE, "SRAM_NC", C.RAM, (), set(), False),
    (NON_CACHEABLE, "SRAM", C.RAM, ["nc"], set(), True),
    (NON_CACHEABLE, "SRAM", C.RAM, ["non_cacheable"], set(), True),
    (NON_CACHEABLE, "AXI_SRAM", C.RAM, (), {"axi_sram"}, True),
    (NON_CACHEABLE, "AXI_SRAM", C.RAM, (), set(), False),
    (cacheable, "AXI_SRAM", C.RAM, (), set(), True),
    (cacheable, "SRAM_NOCACHE", C.RAM, (), set(), False),
    (cacheable, "SRAM_NC", C.RAM, (), set(), True),
    (cacheable, "CACHED_RAM", C.CUSTOM, (), set(), True),
    (cacheable, "UNCACHED_RAM", C.CUSTOM, (), set(), False),
    (cacheable, "SCRATCH", C.CUSTOM, (), set(), False),
    (cacheable, "BKP", C.RETENTION, (), set(), False),
    (cacheable, "BKP", C.RETENTION, (), {"bkp"}, True),
    (cacheable, "QSPI", C.EXTERNAL_FLASH, (), set(), True),
    (cacheable, "X", C.CUSTOM, ["c"], set(), True),
    (cacheable, "X", C.RAM, ["nocache"], set(), False),
    (cacheable, "X", C.RAM, ["cache", "nocache"], set(), True),
    (RETENTION, "BACKUP_SRAM", C.RAM, (), set(), True),
    (RETENTION, "AXI_SRAM", C.RETENTION, (), set(), True),
    (RETENTION, "AXI_SRAM", C.RAM, ["standby"], set(), True),
    (RETENTION, "AXI_SRAM", C.RAM, (), set(), False),
]


@pytest.mark.parametrize(
    ("test", "name", "category", "attributes", "names", "expected"), REGION_CASES
)
def test_region_properties(test, name, category, attributes, names, expected):
    region = make_region(name, category, attributes)
    assert test(region, name, names) is expected


def test_cacheable_configured_names_come_first():
    region = make_region("SRAM")
    assert cacheable(region, "SRAM", {"sram"}, {"sram"}) is True
    assert cacheable(region, "SRAM", set(), {"sram"}) is False
    assert _is_non_cacheable_region(region, "SRAM", {"sram"}) is True  # both at once


@pytest.mark.parametrize("test", [DMA_SAFE, NON_CACHEABLE, cacheable, RETENTION])
def test_without_a_region_only_configured_names_count(test):
    assert test(None, "GHOST", {"ghost"}) is True
    assert test(None, "GHOST", set()) is False
    assert test(None, None, {""}) is False  # an empty configured name never counts
    assert test(None, "", {""}) is False


def test_region_tests_take_keywords():
    region = make_region("DMA1")
    assert _is_dma_safe_region(region=region, region_name="DMA1", dma_safe_regions=set())
    assert _is_cacheable_region(
        region=region, region_name="DMA1", cacheable_regions=set(), non_cacheable_regions=set()
    )


# ---- the rule ----


def regions():
    return [make_region("SRAM1"), make_region("DTCM", C.TCM), make_region("BKPSRAM", C.RETENTION)]


def test_issues_in_full_in_kind_order():
    issues = evaluate(
        regions(),
        [make_section(".buf", "BKPSRAM")],
        dma_section_patterns=(".buf",),
        non_cacheable_section_patterns=(".buf",),
        cacheable_section_patterns=(".buf",),
        retention_section_patterns=(".buf",),
    ).issues

    def error(kind, title, ending, hint):
        return Issue(
            id=f"memory_policy.{kind}..buf.BKPSRAM",
            severity=IssueSeverity.ERROR,
            category=IssueCategory.POLICY,
            title=title,
            description=f"Section .buf is in BKPSRAM{ending}",
            affected_entities=(".buf", "BKPSRAM"),
            remediation_hint=hint,
        )

    assert issues == [
        error(
            "dma",
            "DMA placement policy violated",
            ", but DMA policy requires a DMA-safe region.",
            "Move section to DMA-safe memory or configure policies.dma_safe_regions.",
        ),
        error(
            "non_cacheable",
            "Non-cacheable placement policy violated",
            ", but policy requires a non-cacheable region.",
            "Move section to non-cacheable memory or configure policies.non_cacheable_regions.",
        ),
        error(
            "cacheable",
            "Cacheable placement policy violated",
            ", but policy requires a cacheable region.",
            "Move section to cacheable memory or configure policies.cacheable_regions.",
        ),
    ]


@pytest.mark.parametrize("region", [None, ""], ids=["none", "empty"])
def test_an_unmapped_section(region):
    (issue,) = evaluate(
        regions(), [make_section(".dma_buf", region)], dma_section_patterns=(".dma*",)
    ).issues
    assert issue.id == "memory_policy.dma..dma_buf.unmapped"
    assert issue.description == (
        "Section .dma_buf is in unmapped region, but DMA policy requires a DMA-safe region."
    )
    assert issue.affected_entities == (".dma_buf", "unmapped_execution_region")


def test_an_unmapped_section_finds_a_region_named_with_empty_text():
    regions = [make_region("", attributes=["dma"])]
    result = evaluate(regions, [make_section(".dma", None)], dma_section_patterns=("*",))
    assert ids_of(result) == []


@pytest.mark.parametrize(
    ("policies", "expected"),
    [
        ({}, []),
        ({"dma_section_patterns": (".d*",)}, ["memory_policy.dma..data.GHOST"]),
        ({"dma_section_patterns": (".d*",), "dma_safe_regions": ("ghost",)}, []),
        ({"retention_section_patterns": ("*",)}, ["memory_policy.retention..data.GHOST"]),
    ],
    ids=["all_kinds_off", "region_not_in_model", "configured_name_suffices", "one_kind_on"],
)
def test_a_region_the_model_lacks(policies, expected):
    assert ids_of(evaluate(regions(), [make_section(".data", "GHOST")], **policies)) == expected


def test_ids_raised_or_reported_are_not_raised_again():
    sections = [
        make_section(".dma", "SRAM1"),
        make_section(".dma", "SRAM1"),
        make_section(".dma", "DTCM"),
    ]
    result = evaluate(
        regions(), sections, dma_section_patterns=(".dma",), retention_section_patterns=(".dma",)
    )
    assert ids_of(result) == [
        "memory_policy.dma..dma.SRAM1",
        "memory_policy.retention..dma.SRAM1",
        "memory_policy.dma..dma.DTCM",
        "memory_policy.retention..dma.DTCM",
    ]
    result = evaluate(
        regions(),
        sections,
        ["memory_policy.dma..dma.SRAM1"],
        dma_section_patterns=(".dma",),
        retention_section_patterns=(".dma",),
    )
    assert ids_of(result) == [
        "memory_policy.retention..dma.SRAM1",
        "memory_policy.dma..dma.DTCM",
        "memory_policy.retention..dma.DTCM",
    ]


def test_a_later_region_of_a_name_replaces_an_earlier_one():
    regions = [make_region("R", attributes=["dma"]), make_region("R")]
    result = evaluate(regions, [make_section(".dma", "R")], dma_section_patterns=("*",))
    assert ids_of(result) == ["memory_policy.dma..dma.R"]


def test_patterns_are_read_again_for_every_section():
    class Policies:
        """Hands out a new pattern list on every read of the DMA key."""

        reads = 0
        non_cacheable_section_patterns = cacheable_section_patterns = ()
        retention_section_patterns = ()
        dma_safe_regions = non_cacheable_regions = cacheable_regions = retention_regions = ()

        @property
        def dma_section_patterns(self):
            Policies.reads += 1
            return [".first"] if Policies.reads == 1 else [".second"]

    model = make_model(
        regions(),
        [
            make_section(".first", "SRAM1"),
            make_section(".second", "SRAM1"),
            make_section(".first", "DTCM"),
        ],
    )
    context = SimpleNamespace(
        model=model, report=SimpleNamespace(issues=[]), config=SimpleNamespace(policies=Policies())
    )
    assert ids_of(AdvancedMemoryPolicyRule().evaluate(context)) == [
        "memory_policy.dma..first.SRAM1",
        "memory_policy.dma..second.SRAM1",
    ]
    assert Policies.reads == 3


def test_a_non_text_section_name_raises_the_host_error():
    with pytest.raises(AttributeError):
        evaluate(regions(), [make_section(7, "SRAM1")], dma_section_patterns=("*",))
