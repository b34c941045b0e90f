"""Readers of linker scripts and linker configuration files."""

__all__: list[str] = []
