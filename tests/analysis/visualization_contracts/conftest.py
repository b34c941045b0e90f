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


@pytest.fixture
def generated():
    """A generated build for a seed (see contract_builds)."""
    from contract_builds import random_build

    return random_build


@pytest.fixture
def small_caps(monkeypatch):
    """Sets every cap of the view, in `_limits` and in the given modules, to small
    values chosen by a seed (the graph's symbol cap stays above 0)."""
    import random

    from quelmark.analysis.visualization_contracts import _limits

    def apply(seed, *modules):
        rng = random.Random(seed)
        for name in [n for n in dir(_limits) if n.startswith("_MAX_")]:
            low = 1 if name == "_MAX_GRAPH_SYMBOL_NODES" else 0
            value = rng.choice([low, 1, 2, 3, 50])
            monkeypatch.setattr(_limits, name, value)
            for module in modules:
                if hasattr(module, name):
                    monkeypatch.setattr(module, name, value)

    return apply
