"""The Makefile runs everything with one Python and what is installed beside it:
its own virtual environment when none is named, never a command that merely
stands first on PATH. That environment is made again when its Python no longer
serves, and nothing at .venv that the Makefile did not make is ever removed."""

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


def _environ(path=None):
    """This process's environment without what an outer make (`make test
    PYTHON=...`) hands down to the test run."""
    env = {
        name: value
        for name, value in os.environ.items()
        if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHON")
    }
    if path is not None:
        env["PATH"] = path
    return env


def _planned(directory, target, *variables, path=None):
    """The commands `make -n` would run for the target, as lines."""
    done = subprocess.run(
        ["make", "-n", "--no-print-directory", *target.split(), *variables],
        cwd=directory,
        capture_output=True,
        text=True,
        env=_environ(path),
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
    assert not any("venv.sh" in line for line in lines)
    assert any(f"{sys.executable} -m pip install" in line for line in lines)


def test_with_no_python_named_the_checkout_makes_its_own_environment(tmp_path):
    # A copy of the Makefile alone stands for a fresh clone: no environment yet.
    shutil.copy(ROOT / "Makefile", tmp_path / "Makefile")
    assert _planned(tmp_path, "test") == [
        "sh tools/venv.sh .venv",
        '.venv/bin/python -m pip install ".[test]"',
        ".venv/bin/python -m pytest -q",
    ]


# Bare `make` installs; every goal that uses the environment checks it first, so a
# broken one is found whichever goal runs.
GOALS = ["", "install", "install-test", "dev", "demo", "test", "bench", "asan", "asan-build"]
GOALS += ["fuzz", "fuzz-build", "lint"]


@pytest.mark.parametrize("goal", GOALS)
def test_every_goal_checks_the_environment_first_and_installs(tmp_path, goal):
    shutil.copy(ROOT / "Makefile", tmp_path / "Makefile")
    lines = _planned(tmp_path, goal)
    assert lines[0] == "sh tools/venv.sh .venv"
    assert lines.count(lines[0]) == 1
    assert any(".venv/bin/python -m pip install" in line for line in lines)


# A stand-in for python3 that answers the environment check with FACTS (major,
# minor, whether pip is there), logs every call, and on `-m venv DIR` does MADE.
FAKE = """#!/bin/sh
echo "$0 $*" >> {log}
case "$1 ${{2-}}" in
"-c "*) echo "{facts}" ;;
"-m venv") {made} ;;
esac
"""
# What `python3 -m venv DIR` does: a working environment (a copy of the fake),
# one whose Python dangles, or a failure that leaves half an environment.
MADE = {
    "works": 'mkdir -p "$3/bin" && cp "$0" "$3/bin/python"',
    "dangles": 'mkdir -p "$3/bin" && ln -s /gone/python3.11 "$3/bin/python"',
    "fails": 'mkdir -p "$3/bin"; echo "No module named venv" >&2; exit 1',
}


def _fake_python(path, log, facts="3 11 True", made="works"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(FAKE.format(log=log, facts=facts, made=MADE[made]))
    path.chmod(0o755)
    return path


def _checkout(tmp_path, venv, python3):
    """A fake checkout: the Makefile, its environment script, a fake python3
    (FACTS, MADE) first on PATH, and at .venv what VENV names: "none", "file",
    "symlink" (to an empty folder), or "user"/"ours" (bearing the Makefile's
    marker) then the facts of its bin/python, "dangles", or nothing for none;
    a user's folder holds a file of the user's."""
    checkout = tmp_path / "checkout"
    (checkout / "tools").mkdir(parents=True)
    shutil.copy(ROOT / "Makefile", checkout / "Makefile")
    shutil.copy(ROOT / "tools" / "venv.sh", checkout / "tools" / "venv.sh")
    log = tmp_path / "calls"
    log.touch()
    _fake_python(tmp_path / "bin" / "python3", log, *python3)
    target = checkout / ".venv"
    kind, _, facts = venv.partition(" ")
    if kind == "file":
        target.write_text("quelmark-3.11\n")
    elif kind == "symlink":
        (tmp_path / "elsewhere").mkdir()
        target.symlink_to(tmp_path / "elsewhere")
    elif kind in ("user", "ours"):
        (target / "bin").mkdir(parents=True)
        mark = target / (".made-by-make" if kind == "ours" else "notes.txt")
        mark.write_text("" if kind == "ours" else "mine\n")
        if facts == "dangles":
            (target / "bin" / "python").symlink_to("/gone/python3.11")
        elif facts:
            _fake_python(target / "bin" / "python", log, facts)
    return checkout, log


def _make(checkout, *arguments):
    path = f"{checkout.parent / 'bin'}:/usr/bin:/bin"
    return subprocess.run(
        ["make", "--no-print-directory", *arguments],
        cwd=checkout,
        capture_output=True,
        text=True,
        env=_environ(path),
    )


def _tree(path):
    """Everything at PATH: names, link targets and contents."""
    if path.is_symlink() or path.is_file():
        return os.readlink(path) if path.is_symlink() else path.read_text()
    if not path.exists():
        return None
    return {str(p.relative_to(path)): _tree(p) for p in path.iterdir()}


def _said(done):
    """What the Makefile's own steps said on stderr, without make's own lines."""
    return [line for line in done.stderr.splitlines() if not line.startswith("make: ")]


INSTALLED = ".venv/bin/python -m pip install ."
WORKS = ("3 11 True", "works")
FAILS = ("3 11 True", "fails")


NOT_MADE = (
    ".venv exists and is not an environment this Makefile made:"
    " remove it, or name a Python with PYTHON="
)


@pytest.mark.parametrize(
    "venv",
    ["file", "user", "user dangles", "user 3 10 True", "symlink"],
)
def test_a_venv_the_makefile_did_not_make_is_never_touched(tmp_path, venv):
    # python3 -m venv fails, as it does when a file stands in the way.
    checkout, log = _checkout(tmp_path, venv, FAILS)
    before = _tree(checkout / ".venv")
    done = _make(checkout)
    assert done.returncode != 0
    assert _said(done) == [NOT_MADE]
    assert _tree(checkout / ".venv") == before
    assert " -m venv " not in log.read_text()


@pytest.mark.parametrize(
    ("venv", "python3", "said"),
    [
        ("none", WORKS, None),
        ("ours 3 11 True", FAILS, None),
        # One an earlier Makefile made, with no marker, serves as it is.
        ("user 3 11 True", FAILS, None),
        ("ours dangles", WORKS, ".venv: its Python does not run (made again)"),
        ("ours 3 10 True", WORKS, ".venv: its Python is 3.10, older than 3.11 (made again)"),
        ("ours 3 11 False", WORKS, ".venv: its Python has no pip (made again)"),
    ],
)
def test_the_environment_is_made_once_and_again_when_its_python_no_longer_serves(
    tmp_path, venv, python3, said
):
    checkout, log = _checkout(tmp_path, venv, python3)
    before = _tree(checkout / ".venv")
    done = _make(checkout)
    assert done.returncode == 0, done.stderr
    assert _said(done) == ([said] if said else [])
    calls = log.read_text().splitlines()
    made = [call for call in calls if " -m venv " in call]
    if venv == "none" or said:
        assert len(made) == 1
        assert (checkout / ".venv" / ".made-by-make").is_file()
    else:
        assert made == []
        assert _tree(checkout / ".venv") == before
    assert INSTALLED in calls


OLD_PYTHON3 = (
    "cannot make .venv: python3 on PATH is 3.10, older than 3.11;"
    " install a newer one, or name a Python with PYTHON="
)


@pytest.mark.parametrize(
    ("venv", "python3", "said"),
    [
        ("none", FAILS, "cannot make .venv: python3 -m venv failed"),
        ("none", ("3 11 True", "dangles"), "cannot make .venv: the Python python3 -m venv made"),
        ("none", ("3 10 True", "works"), OLD_PYTHON3),
        # A broken environment stays until a new one can be made.
        ("ours dangles", ("3 10 True", "works"), OLD_PYTHON3),
    ],
)
def test_a_failure_leaves_nothing_half_made_and_removes_nothing_more(tmp_path, venv, python3, said):
    checkout, log = _checkout(tmp_path, venv, python3)
    before = _tree(checkout / ".venv")
    done = _make(checkout)
    assert done.returncode != 0
    assert _said(done)[-1].startswith(said)
    assert _tree(checkout / ".venv") == before
    assert INSTALLED not in log.read_text().splitlines()


@pytest.mark.parametrize("goal", [(), ("test",)])
def test_a_named_python_makes_no_environment(tmp_path, goal):
    checkout, log = _checkout(tmp_path, "none", FAILS)
    python = _fake_python(tmp_path / "named" / "python", log)
    done = _make(checkout, *goal, f"PYTHON={python}")
    assert done.returncode == 0, done.stderr
    assert not os.path.lexists(checkout / ".venv")
    assert f"{python} -m pip install {'.[test]' if goal else '.'}" in log.read_text().splitlines()


@pytest.mark.parametrize("python", ["", " "])
def test_an_empty_python_is_refused_before_anything_runs(tmp_path, python):
    # "$(PYTHON) -m pip" would become "-m pip": a failure make ignores, exit 0.
    checkout, log = _checkout(tmp_path, "none", WORKS)
    done = _make(checkout, f"PYTHON={python}")
    assert done.returncode == 2
    assert len(done.stderr.splitlines()) == 1
    assert "PYTHON is empty" in done.stderr
    assert log.read_text() == ""
    assert not os.path.lexists(checkout / ".venv")
