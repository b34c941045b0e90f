"""Each section's core, from the cores the adapter assigned to regions."""

from __future__ import annotations

from quelmark.toolchains.base import NormalizedBuildModel, copy_with

__all__ = ["with_core_ids"]


def with_core_ids(model: NormalizedBuildModel) -> NormalizedBuildModel:
    """``model`` with every section's ``core_id`` set to the core of its execution
    region (None for a region without one); ``model`` itself when no cores were
    assigned. Sections and model are copies: the adapter's records stay as built."""
    cores = model.core_assignments
    if not cores:
        return model
    sections = [
        section.__replace__(core_id=cores.get(section.execution_region))
        for section in model.sections
    ]
    return copy_with(model, sections=sections)
