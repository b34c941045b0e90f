"""The Makefile runs everything with one Python and what is installed beside it:
its own virtual environment when none is named, never a command that merely
stands first on PATH. That environment is made again when its Python no longer
serves, and nothing at .venv that the Makefile did not make is ever removed, nor
one whose Python this user may not run or that this user could not make again.
Every goal works in a checkout whose path holds spaces, and under make -j."""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tomllib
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
    """The commands `make -n` would run for the target, each as the words the shell
    reads from it; the commands of a pipeline or a list come apart."""
    done = subprocess.run(
        ["make", "-n", "--no-print-directory", *target.split(), *variables],
        cwd=directory,
        capture_output=True,
        text=True,
        env=_environ(path),
        check=True,
    )
    commands = []
    for line in done.stdout.replace("\\\n", " ").splitlines():
        lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        command = []
        for word in lexer:
            if word in (";", "&&", "||", "|"):
                commands.append(command)
                command = []
            else:
                command.append(word)
        commands.append(command)
    return [command for command in commands if command]


@pytest.mark.parametrize(
    ("target", "tools"),
    [("demo", {"quelmark": 3}), ("lint", {"clang-format": 1})],
)
def test_a_named_python_runs_the_commands_installed_beside_it(target, tools):
    # PATH holds nothing of the environment: only the system's own directories.
    commands = _planned(ROOT, target, f"PYTHON={sys.executable}", path="/usr/bin:/bin")
    scripts = sysconfig.get_path("scripts")
    for tool, count in tools.items():
        runs = [command[0] for command in commands if os.path.basename(command[0]) == tool]
        assert runs == [f"{scripts}/{tool}"] * count
    assert not any("tools/venv.sh" in command for command in commands)
    assert [sys.executable, "-m", "pip", "install"] in [command[:4] for command in commands]


OWN = ".venv/bin/python"


def test_with_no_python_named_the_checkout_makes_its_own_environment(tmp_path):
    # A copy of the Makefile alone stands for a fresh clone: no environment yet.
    shutil.copy(ROOT / "Makefile", tmp_path / "Makefile")
    planned = _planned(tmp_path, "test")
    # The test extra's requirements, read from pyproject.toml, go in apart from the
    # package: one pip run builds it.
    listed = planned.pop(2)
    assert listed[:2] == [OWN, "-c"] and '["test"]' in listed[2]
    assert planned == [
        ["sh", "tools/venv.sh", ".venv"],
        [OWN, "-m", "pip", "install", "."],
        [OWN, "-m", "pip", "install", "-q", "-r", "/dev/stdin"],
        [OWN, "-m", "pytest", "-q"],
    ]


# Bare `make` installs; every goal that uses the environment checks it first, so a
# broken one is found whichever goal runs.
GOALS = ["", "install", "install-test", "dev", "demo", "test", "bench", "asan", "asan-build"]
GOALS += ["fuzz", "fuzz-build", "lint"]


@pytest.mark.parametrize("goal", GOALS)
def test_every_goal_checks_the_environment_first_and_installs(tmp_path, goal):
    shutil.copy(ROOT / "Makefile", tmp_path / "Makefile")
    planned = _planned(tmp_path, goal)
    assert planned[0] == ["sh", "tools/venv.sh", ".venv"]
    assert planned.count(planned[0]) == 1
    assert [OWN, "-m", "pip", "install"] in [command[:4] for command in planned]


# The build settings each goal hands pip. A new environment made by Debian 12's
# python3-venv holds pip 23.0, which reads them only as --config-settings: its
# short form -C came with pip 23.1 ("no such option: -C").
CONFIG_SETTINGS = {
    "dev": ["editable.rebuild=true"],
    "asan-build": ["build-dir=build/asan"],
    "fuzz-build": ["build-dir=build/fuzz"],
}


@pytest.mark.parametrize(("goal", "settings"), CONFIG_SETTINGS.items(), ids=CONFIG_SETTINGS)
def test_build_settings_reach_pip_in_the_form_every_pip_for_3_11_reads(tmp_path, goal, settings):
    shutil.copy(ROOT / "Makefile", tmp_path / "Makefile")
    words = [word for command in _planned(tmp_path, goal) for word in command]
    assert [w for w in words if w.startswith("-C")] == []
    given = [w.removeprefix("--config-settings=") for w in words if w.startswith("--config-")]
    assert given == settings


# A stand-in for python3 that answers the environment check with FACTS (major,
# minor, whether pip is there), logs every call, and on `-m venv DIR` does MADE.
# Asked where its commands are, it names its own folder; asked for requirements
# that pyproject.toml lists, it has the Python running the tests read them. Its pip
# logs the requirements it reads, and OVERLAP when it starts while another pip run
# has not ended (each lasts $FAKE_PIP_SECONDS).
FAKE = """#!/bin/sh
printf '%s\\n' "$0 $*" >> {log}
case "$1 ${{2-}}" in
"-c "*sysconfig*) cd "$(dirname "$0")" && pwd ;;
"-c "*tomllib*) exec {python} "$@" ;;
"-c "*) echo "{facts}" ;;
"-m venv") {made} ;;
"-m pip")
    mkdir {running} 2>/dev/null || echo "{overlap}" >> {log}
    case "$*" in *"-r /dev/stdin"*) echo "requirements:" $(cat) >> {log} ;; esac
    sleep "${{FAKE_PIP_SECONDS:-0}}"
    rmdir {running} 2>/dev/null || true ;;
esac
"""
OVERLAP = "two pip runs at once"
# The commands installed beside a Python, which log their calls.
TOOLS = ("quelmark", "clang-format")
TOOL = """#!/bin/sh
printf '%s\\n' "$0 $*" >> {log}
"""
# What `python3 -m venv DIR` does: a working environment (a copy of the fake),
# one whose Python dangles, or a failure that leaves half an environment.
MADE = {
    "works": 'mkdir -p "$3/bin" && cp "$0" "$3/bin/python"',
    "dangles": 'mkdir -p "$3/bin" && ln -s /gone/python3.11 "$3/bin/python"',
    "fails": 'mkdir -p "$3/bin"; echo "No module named venv" >&2; exit 1',
}


def _fake_python(path, log, facts="3 11 True", made="works"):
    """The fake Python at PATH, with the commands beside it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(
        FAKE.format(
            log=shlex.quote(str(log)),
            python=shlex.quote(sys.executable),
            facts=facts,
            made=MADE[made],
            running=shlex.quote(str(log.parent / "pip-running")),
            overlap=OVERLAP,
        )
    )
    for tool in TOOLS:
        (path.parent / tool).write_text(TOOL.format(log=shlex.quote(str(log))))
    for script in (path, *(path.parent / tool for tool in TOOLS)):
        script.chmod(0o755)
    return path


# The folder every fake checkout lies in: its name holds a space.
SPACED = "my clone"


def _checkout(tmp_path, venv, python3):
    """A fake checkout in a folder whose name holds a space: the Makefile, its
    environment script, pyproject.toml, a fake python3 (FACTS, MADE) first on PATH,
    and at .venv what VENV names: "none", "file", "symlink" (to an empty folder),
    or "user"/"ours" (bearing the Makefile's marker) then the facts of its
    bin/python, "dangles", or nothing for none; a user's folder holds a file of
    the user's."""
    home = tmp_path / SPACED
    checkout = home / "checkout"
    (checkout / "tools").mkdir(parents=True)
    shutil.copy(ROOT / "Makefile", checkout / "Makefile")
    shutil.copy(ROOT / "pyproject.toml", checkout / "pyproject.toml")
    shutil.copy(ROOT / "tools" / "venv.sh", checkout / "tools" / "venv.sh")
    log = home / "calls"
    log.touch()
    _fake_python(home / "bin" / "python3", log, *python3)
    target = checkout / ".venv"
    kind, _, facts = venv.partition(" ")
    if kind == "file":
        target.write_text("quelmark-3.11\n")
    elif kind == "symlink":
        (home / "elsewhere").mkdir()
        target.symlink_to(home / "elsewhere")
    elif kind in ("user", "ours"):
        (target / "bin").mkdir(parents=True)
        mark = target / (".made-by-make" if kind == "ours" else "notes.txt")
        mark.write_text("" if kind == "ours" else "mine\n")
        if facts == "dangles":
            (target / "bin" / "python").symlink_to("/gone/python3.11")
        elif facts:
            _fake_python(target / "bin" / "python", log, facts)
    return checkout, log


def _search_path(checkout):
    return f"{checkout.parent / 'bin'}:/usr/bin:/bin"


def _make(checkout, *arguments, pip_seconds=0):
    env = _environ(_search_path(checkout))
    env["FAKE_PIP_SECONDS"] = str(pip_seconds)
    return subprocess.run(
        ["make", "--no-print-directory", *arguments],
        cwd=checkout,
        capture_output=True,
        text=True,
        env=env,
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
    python = _fake_python(checkout.parent / "named env" / "python", log)
    done = _make(checkout, *goal, f"PYTHON={python}")
    assert done.returncode == 0, done.stderr
    assert not os.path.lexists(checkout / ".venv")
    assert f"{python} -m pip install ." in log.read_text().splitlines()


@pytest.mark.parametrize("python", ["", " "])
def test_an_empty_python_is_refused_before_anything_runs(tmp_path, python):
    # No Python to run: one line says so, not the first command that cannot start.
    checkout, log = _checkout(tmp_path, "none", WORKS)
    done = _make(checkout, f"PYTHON={python}")
    assert done.returncode == 2
    assert len(done.stderr.splitlines()) == 1
    assert "PYTHON is empty" in done.stderr
    assert log.read_text() == ""
    assert not os.path.lexists(checkout / ".venv")


DENIED = (
    ".venv: its Python may not be run by this user;"
    " run make as the user who made it, or name a Python with PYTHON="
)
# Root runs a file with any execute bit and enters and writes any folder.
NOT_AS_ROOT = pytest.mark.skipif(
    os.geteuid() == 0, reason="root passes the folder permission checks this needs"
)


def _refused_with_locked(checkout, log, locked, mode):
    """What make's own steps said, run with `locked` given `mode` for the run,
    having failed and left .venv exactly as it was, making no environment."""
    before = _tree(checkout / ".venv")
    locked.chmod(mode)
    try:
        done = _make(checkout)
    finally:
        locked.chmod(0o755)
    assert done.returncode != 0
    assert _tree(checkout / ".venv") == before
    assert " -m venv " not in log.read_text()
    return _said(done)


@pytest.mark.parametrize(
    ("venv", "python"),
    [
        ("ours", "no execute bit"),
        ("user", "no execute bit"),
        # As a pyenv Python in another user's home: bin/python links into a folder
        # this user may not enter.
        pytest.param("ours", "in a closed folder", marks=NOT_AS_ROOT),
    ],
)
def test_a_python_this_user_may_not_run_is_left_as_it_is(tmp_path, venv, python):
    checkout, log = _checkout(tmp_path, venv, WORKS)
    link = checkout / ".venv" / "bin" / "python"
    if python == "no execute bit":
        # With none for anyone, root may not run it either.
        closed, mode = _fake_python(link, log), 0o644
    else:
        closed, mode = checkout.parent / "private", 0o600
        link.symlink_to(_fake_python(closed / "python3", log))
    assert _refused_with_locked(checkout, log, closed, mode) == [DENIED]


NOT_AGAIN = (
    ".venv: its Python does not run, and this user may not make it again;"
    " run make as the user who made it, or name a Python with PYTHON="
)


@NOT_AS_ROOT
@pytest.mark.parametrize("closed", [".", ".venv", ".venv/bin"])
def test_an_environment_this_user_may_not_make_again_is_never_half_removed(tmp_path, closed):
    # The checkout, the environment or a folder in it is another user's: rm would
    # take what it may and stop at the rest.
    checkout, log = _checkout(tmp_path, "ours dangles", WORKS)
    assert _refused_with_locked(checkout, log, checkout / closed, 0o555) == [NOT_AGAIN]


# Words a goal's plan holds whole in a checkout whose path holds a space, besides
# the Python; SCRIPTS is the folder of the commands beside it.
WHOLE = {
    "demo": ["{scripts}/quelmark"],
    "lint": ["{scripts}/clang-format"],
    "asan-build": ["{checkout}/build/asan-site", "PYTHONPATH={checkout}/build/asan-site"],
    "asan": ["PYTHONPATH={checkout}/build/asan-site"],
    "fuzz-build": ["{checkout}/build/fuzz-site"],
    "fuzz": ["PYTHONPATH={checkout}/build/fuzz-site"],
}


def _python(checkout, log, named):
    """The Python the Makefile runs, as its recipes name it, and the arguments that
    name it: the checkout's own, or a named one whose path holds spaces too."""
    if not named:
        return OWN, ()
    python = _fake_python(checkout.parent / "named env" / "bin" / "python", log)
    return str(python), (f"PYTHON={python}",)


@pytest.mark.parametrize("named", [False, True], ids=["own", "named"])
@pytest.mark.parametrize("goal", GOALS)
def test_every_goal_keeps_a_path_with_spaces_one_word(tmp_path, goal, named):
    checkout, log = _checkout(tmp_path, "ours 3 11 True", FAILS)
    python, variables = _python(checkout, log, named)
    planned = _planned(checkout, goal, *variables, path=_search_path(checkout))
    words = [word for command in planned for word in command]
    # Split at its space, the folder's path would leave ".../my" and "clone/..." apart
    # (the last space: the temporary directory above it may hold spaces too).
    head, tail = str(checkout.parent).rsplit(" ", 1)
    for word in words:
        assert word.count(head) == word.count(tail) == word.count(str(checkout.parent)), word
    assert python in words
    scripts = Path(python if named else checkout / OWN).parent
    for whole in WHOLE.get(goal, []):
        assert whole.format(scripts=scripts, checkout=checkout) in words


@pytest.mark.parametrize("named", [False, True], ids=["own", "named"])
def test_goals_under_j_build_the_package_once_and_run_pip_one_at_a_time(tmp_path, named):
    # Each pip run lasts a moment, so two that make starts together would meet.
    checkout, log = _checkout(tmp_path, "ours 3 11 True", FAILS)
    python, variables = _python(checkout, log, named)
    goals = ["demo", "test", "bench", "lint", "dev"]
    done = _make(checkout, "-j8", *goals, *variables, pip_seconds=0.2)
    assert done.returncode == 0, done.stderr
    calls = log.read_text().splitlines()
    assert OVERLAP not in calls
    # The environment is checked once, and one pip run builds the package.
    assert sum("importlib.util" in call for call in calls) == (0 if named else 1)
    assert calls.count(f"{python} -m pip install .") == 1
    with open(ROOT / "pyproject.toml", "rb") as listing:
        extra = tomllib.load(listing)["project"]["optional-dependencies"]["test"]
    assert f"requirements: {' '.join(extra)}" in calls
    # The commands beside the Python ran, from the path with spaces.
    scripts = Path(python if named else checkout / OWN).parent
    assert sum(call.startswith(f"{scripts}/quelmark ") for call in calls) == 3
    assert f"{scripts}/clang-format --dry-run -Werror" in calls
    assert f"{python} -m pytest -q" in calls
