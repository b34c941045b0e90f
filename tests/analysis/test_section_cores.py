"""Each section takes the core of its execution region."""

from quelmark.analysis.section_cores import with_core_ids
from quelmark.domain import SectionPlacement
from quelmark.toolchains.base import NormalizedBuildModel


def section(name, region):
    return SectionPlacement(
        name=name,
        execution_region=region,
        load_region=None,
        vma=0,
        lma=0,
        size=4,
        input_contributors=(),
    )


def model(sections, cores):
    return NormalizedBuildModel(
        toolchain="gnu",
        memory_regions=[],
        sections=sections,
        symbols=[],
        stack_heap_hints={},
        core_assignments=cores,
        parse_assumptions=[],
        unresolved_ambiguities=[],
    )


def test_sections_take_their_region_core_in_copies():
    sections = [section(".a", "RAM_CM7"), section(".b", "RAM_CM4"), section(".c", None)]
    original = model(sections, {"RAM_CM7": "cm7", "RAM_CM4": "cm4"})
    enriched = with_core_ids(original)
    assert [s.core_id for s in enriched.sections] == ["cm7", "cm4", None]
    assert [s.core_id for s in original.sections] == [None, None, None]
    assert enriched is not original and enriched.core_assignments == original.core_assignments


def test_model_without_cores_is_kept():
    original = model([section(".a", "RAM")], {})
    assert with_core_ids(original) is original
