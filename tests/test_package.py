"""Every host module of the package says what it exports, and the modules import
each other in one direction."""

import ast
import importlib
import pkgutil
from pathlib import Path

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


def _package_imports(name):
    """The modules of the package that module `name` imports, anywhere in its
    text (a function's own import included)."""
    module = importlib.import_module(name)
    tree = ast.parse(Path(module.__file__).read_text(encoding="utf-8"))
    package = name if module.__file__.endswith("__init__.py") else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                base = f"{anchor}.{base}" if base else anchor
            found.add(base)
            # `from quelmark.outputs import pathing` imports the module pathing.
            found.update(f"{base}.{alias.name}" for alias in node.names)
    return {each for each in found if each in HOST_MODULES and each != name}


def test_host_modules_import_in_one_direction():
    """No host module imports, through others, a module that imports it: the
    command's entry point sits on top and the process module below everything."""
    graph = {name: _package_imports(name) for name in HOST_MODULES}

    def reaches(start):
        seen, todo = set(), list(graph[start])
        while todo:
            name = todo.pop()
            if name not in seen:
                seen.add(name)
                todo.extend(graph[name])
        return seen

    circles = sorted(name for name in HOST_MODULES if name in reaches(name))
    assert circles == []
    assert [name for name, imported in graph.items() if "quelmark.command" in imported] == []
    assert graph["quelmark.process"] == set()
