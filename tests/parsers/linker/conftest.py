"""Fixtures shared by the linker-file reader tests."""

import pytest


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    """Writes bytes or text to a file of the given name and returns its path."""
    directory = tmp_path_factory.mktemp("linker")

    def write(content, name="case.ld"):
        path = directory / name
        path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
        return path

    return write
