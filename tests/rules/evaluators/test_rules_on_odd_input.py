"""Odd inputs never crash a rule: whatever stand-ins hold (None, numbers,
non-text names, one-shot iterators, wrong shapes), each rule returns an
evaluation or raises the host's own error."""

from types import SimpleNamespace

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quelmark.rules.evaluators.attribute_policy_rule import AdvancedMemoryPolicyRule
from quelmark.rules.evaluators.forbidden_placement_rule import ForbiddenComponentPlacementRule
from quelmark.rules.evaluators.ota_fit_rule import OtaPartitionFitRule
from quelmark.rules.evaluators.placement_rules import (
    ReservedRegionViolationRule,
    UnexpectedSectionLocationRule,
)
from quelmark.rules.evaluators.stack_heap_rule import MissingStackHeapDefinitionRule

RULES = [
    ReservedRegionViolationRule,
    UnexpectedSectionLocationRule,
    MissingStackHeapDefinitionRule,
    ForbiddenComponentPlacementRule,
    AdvancedMemoryPolicyRule,
    OtaPartitionFitRule,
]

ODD = st.one_of(
    st.none(),
    st.integers(-5, 5),
    st.floats(allow_nan=True),
    st.text(max_size=4),
    st.binary(max_size=4),
    st.lists(st.one_of(st.none(), st.integers(), st.text(max_size=3)), max_size=3),
    st.dictionaries(
        st.text(max_size=3), st.one_of(st.none(), st.integers(), st.text(max_size=3)), max_size=2
    ),
)


def odd_region(draw):
    return SimpleNamespace(
        name=draw(ODD),
        category=draw(ODD),
        size=draw(ODD),
        attributes=SimpleNamespace(values=draw(ODD)),
    )


@st.composite
def contexts(draw):
    sections = [
        SimpleNamespace(name=draw(ODD), execution_region=draw(ODD), size=draw(ODD))
        for _ in range(draw(st.integers(0, 3)))
    ]
    symbols = [SimpleNamespace(name=draw(ODD), section_name=draw(ODD)) for _ in range(2)]
    model = SimpleNamespace(
        memory_regions=[odd_region(draw) for _ in range(draw(st.integers(0, 2)))],
        sections=sections,
        symbols=symbols,
        stack_heap_hints=draw(ODD),
    )
    policies = SimpleNamespace(
        **{
            key: draw(ODD)
            for key in (
                "forbidden_component_regions",
                "dma_safe_regions",
                "non_cacheable_regions",
                "cacheable_regions",
                "retention_regions",
                "dma_section_patterns",
                "non_cacheable_section_patterns",
                "cacheable_section_patterns",
                "retention_section_patterns",
                "partition_max_bytes",
                "ota_warn_ratio",
                "ota_slot_a_max_bytes",
                "ota_slot_b_max_bytes",
                "ota_source_regions",
            )
        }
    )
    report = SimpleNamespace(
        issues=[SimpleNamespace(id=draw(ODD))],
        components=[SimpleNamespace(name=draw(ODD), symbols=draw(ODD))],
    )
    return SimpleNamespace(model=model, report=report, config=SimpleNamespace(policies=policies))


@pytest.mark.parametrize("rule_class", RULES, ids=lambda cls: cls.rule_id)
@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(context=contexts())
def test_odd_input_gives_an_evaluation_or_a_host_error(rule_class, context):
    try:
        result = rule_class().evaluate(context)
    except (TypeError, ValueError, AttributeError, KeyError, OverflowError):
        return
    assert result.rule_id == rule_class.rule_id
