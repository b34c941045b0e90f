"""What a run shows and writes: console text, the JSON report."""

__all__: list[str] = []
