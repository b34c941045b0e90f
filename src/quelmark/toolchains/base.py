"""The normalised build model that every toolchain adapter produces.

``NormalizedBuildModel`` is mutable (adapters set ``toolchain`` and
``parse_assumptions`` after construction) and is copied with fields replaced
through ``copy_with``. ``stack_heap_rule_hints`` reads and writes the same
field as ``stack_heap_hints``.
"""

from typing import Any

from quelmark._records import NormalizedBuildModel

__all__ = ["NormalizedBuildModel", "copy_with"]


def copy_with(model: NormalizedBuildModel, **changes: Any) -> NormalizedBuildModel:
    """A new model built from all fields of ``model``, those named in ``changes`` replaced."""
    return model.__replace__(**changes)
