"""Opt-in usage events."""

__all__: list[str] = []
