"""The console rendering of a comparison."""

__all__: list[str] = []
