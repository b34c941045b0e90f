"""The policy rules."""

__all__: list[str] = []
