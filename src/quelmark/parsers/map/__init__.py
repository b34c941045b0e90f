"""Readers of linker map files."""

__all__: list[str] = []
