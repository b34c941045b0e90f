"""Every host module of the package says what it exports."""

import importlib
import pkgutil

import pytest

import quelmark

HOST_MODULES = sorted(
    info.name
    for info in pkgutil.walk_packages(quelmark.__path__, "quelmark.")
    if str(getattr(importlib.import_module(info.name), "__file__", "")).endswith(".py")
)


@pytest.mark.parametrize("name", HOST_MODULES)
def test_host_module_lists_existing_public_names(name):
    module = importlib.import_module(name)
    exported = module.__all__
    assert len(set(exported)) == len(exported)
    assert [n for n in exported if not hasattr(module, n)] == []
