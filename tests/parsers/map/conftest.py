"""Fixtures shared by the map reader tests."""

import pytest


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    """Writes bytes or text to one reusable file and returns its path."""
    directory = tmp_path_factory.mktemp("gnu_map")
    counter = iter(range(1_000_000))

    def write(content, name=None):
        path = directory / (name or f"case{next(counter)}.map")
        data = content.encode("utf-8") if isinstance(content, str) else content
        path.write_bytes(data)
        return path

    return write
