"""Region usage and the policy engine."""

__all__: list[str] = []
