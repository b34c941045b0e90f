"""Toolchain adapters: parse results to the normalised build model."""

__all__: list[str] = []
