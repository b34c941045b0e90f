"""The Makefile runs everything with one Python and what is installed beside it:
its own virtual environment when none is named, never a command that merely
stands first on PATH."""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(
    shutil.which("make") is None or not (ROOT / "Makefile").is_file(),
    reason="make or the checkout's Makefile is not available",
)


def _planned(directory, target, *variables, path=None):
    """The commands `make -n` would run for the target, as lines. What an outer
    make (`make test PYTHON=...`) hands down to the test run is left out."""
    env = {
        name: value
        for name, value in os.environ.items()
        if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHON")
    }
    if path is not None:
        env["PATH"] = path
    done = subprocess.run(
        ["make", "-n", "--no-print-directory", target, *variables],
        cwd=directory,
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    return done.stdout.splitlines()


@pytest.mark.parametrize(
    ("target", "tools"),
    [("demo", {"quelmark": 3}), ("lint", {"clang-format": 1})],
)
def test_a_named_python_runs_the_commands_installed_beside_it(target, tools):
    # PATH holds nothing of the environment: only the system's own directories.
    lines = _planned(ROOT, target, f"PYTHON={sys.executable}", path="/usr/bin:/bin")
    scripts = sysconfig.get_path("scripts")
    for tool, count in tools.items():
        runs = [line for line in lines if tool in line.split(" ", 1)[0]]
        assert len(runs) == count
        assert all(line.startswith(f"{scripts}/{tool} ") for line in runs)
    assert not any(line.startswith("python3 -m venv") for line in lines)
    assert any(f"{sys.executable} -m pip install" in line for line in lines)


def test_with_no_python_named_the_checkout_makes_its_own_environment(tmp_path):
    # A copy of the Makefile alone stands for a fresh clone: no environment yet.
    shutil.copy(ROOT / "Makefile", tmp_path / "Makefile")
    lines = _planned(tmp_path, "test")
    assert lines[0].startswith("python3 -m venv .venv")
    assert lines[1:] == [
        '.venv/bin/python -m pip install ".[test]"',
        ".venv/bin/python -m pytest -q",
    ]
