"""Builders of the records the memory-view tests lay out."""

from __future__ import annotations

import pytest

from quelmark.domain import (
    MemoryRegion,
    MemoryRegionCategory,
    RegionSourceOrigin,
    SectionPlacement,
    SymbolEntry,
)
from quelmark.domain.value_objects import AttributeSet


def region(name="RAM", start=4096, end=4351, size=256, category=MemoryRegionCategory.RAM):
    return MemoryRegion(
        name=name,
        category=category,
        start_address=start,
        end_address=end,
        size=size,
        attributes=AttributeSet(),
        source_origin=RegionSourceOrigin.LINKER,
    )


def section(name, vma, size, *, before=0, after=0, region_name="RAM", core_id=None):
    return SectionPlacement(
        name=name,
        execution_region=region_name,
        load_region=None,
        vma=vma,
        lma=vma,
        size=size,
        input_contributors=(),
        padding_before=before,
        padding_after=after,
        core_id=core_id,
    )


def symbol(name, size, *, section_name=".data", address=None, object_file=None, **more):
    return SymbolEntry(
        name=name,
        symbol_type="t",
        section_name=section_name,
        address=address,
        size=size,
        object_file=object_file,
        **more,
    )


@pytest.fixture
def layout_args():
    """Keyword arguments of one region layout with empty indexes; tests override."""

    def make(**changes):
        args = {
            "region": region(),
            "sections": [],
            "section_symbols": {},
            "issues_by_entity": {},
            "section_baseline_deltas": {},
            "stack_heap_rule_hints": {},
            "usage": None,
            "padding_bytes": 0,
        }
        args.update(changes)
        return args

    return make
