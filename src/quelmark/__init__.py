"""Quelmark: memory analysis for embedded firmware builds."""

__all__: list[str] = []
