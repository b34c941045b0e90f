"""Padding per memory region: the bytes sections declare before and after them."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

__all__ = ["PaddingWasteResult", "compute_padding_waste"]


@dataclass(slots=True)
class PaddingWasteResult:
    """Padding bytes by region name, and their total over all regions."""

    by_region: dict[str, int] = field(default_factory=dict)
    total_bytes: int = 0


def compute_padding_waste(model: Any) -> PaddingWasteResult:
    """For every memory region of ``model``, the sum of ``padding_before`` and
    ``padding_after`` over the sections whose execution region is that region
    (0 when none declares padding). A region name that occurs twice has one entry."""
    by_region: dict[str, int] = {region.name: 0 for region in model.memory_regions}
    for section in model.sections:
        name = section.execution_region
        if name in by_region:
            by_region[name] += section.padding_before + section.padding_after
    return PaddingWasteResult(by_region=by_region, total_bytes=sum(by_region.values()))
