"""The comparison of two builds."""

__all__: list[str] = []
