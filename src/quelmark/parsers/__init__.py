"""Readers of build artifacts into parse results."""

__all__: list[str] = []
