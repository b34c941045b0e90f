"""The diagnostics archive of a ``quelmark analyze`` run quotes every path the run
was handed as that path's own field shows it, whatever its directory names hold
(white space, commas, semicolons, colons, "=", quotes, brackets, backslashes,
letters outside ASCII), written absolute or relative, also climbing out of the
working directory, with that directory inside home or outside it. Nothing of a
name outside home and the working directory leaves the machine."""

import json
import os
import shutil
import tempfile
import zipfile
from pathlib import Path
from types import SimpleNamespace

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from strict_json import texts_of

from quelmark.cli import EXIT_OK, EXIT_USAGE, main
from quelmark.outputs.diag_archive import _sanitize_path

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE_MAP = ROOT / "examples" / "firmware.map"

# Every word of a name carries the marker, so any piece of one that leaks is found.
MARK = "Zq"
WORD = st.tuples(
    st.sampled_from(["", ".", "-", "("]), st.text(alphabet="az09é\u03a9\u6f22", max_size=3)
).map(lambda parts: parts[0] + MARK + parts[1])
JOINS = " ,;:='\"`()[]{}<>\\\u2018\u2019\t"
NAME = st.tuples(WORD, st.lists(st.tuples(st.sampled_from(JOINS), WORD), max_size=3)).map(
    lambda parts: parts[0] + "".join(join + word for join, word in parts[1])
)

# What each option is given, and the message that then quotes it ({p}): the
# file is missing, or is what the option cannot read.
OPTIONS = {
    "map": ("missing", "cannot read map file '{p}': No such file or directory"),
    "linker": ("missing", "cannot read linker file '{p}': No such file or directory"),
    "elf": ("map", "cannot read ELF file '{p}': elf.invalid_magic: Invalid ELF header in {p}."),
    "dwarf": ("missing", "cannot read DWARF file '{p}': No such file or directory"),
    "config": ("bad_config", "{p}: unknown key 'bogus'"),
    "baseline": (
        "missing",
        "baseline not compared: cannot read report '{p}': No such file or directory",
    ),
}


def archive_texts(path):
    with zipfile.ZipFile(path) as archive:
        return [t for name in archive.namelist() for t in texts_of(json.loads(archive.read(name)))]


def place(base, where, names):
    """The directory below which the path lies, and how it is written: the path
    text for `where`, from the working directory `base.work`."""
    below = "/".join(names)
    if where == "outside":
        return base.root / "opt" / below, f"{base.root}/opt/{below}"
    if where == "below_home":
        return base.home / below, f"{base.home}/{below}"
    if where == "below_workdir":
        return base.work / below, below
    return base.root / "opt" / below, os.path.relpath(base.root / "opt", base.work) + f"/{below}"


@settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    names=st.lists(NAME, min_size=1, max_size=2),
    where=st.sampled_from(["outside", "below_home", "below_workdir", "climbing_out"]),
    workdir_in_home=st.booleans(),
    option=st.sampled_from(sorted(OPTIONS)),
)
def test_the_archive_quotes_a_handed_path_as_its_field_shows_it(
    monkeypatch, capsys, names, where, workdir_in_home, option
):
    root = Path(tempfile.mkdtemp())
    try:
        home = root / "home" / "dev"
        work = home / "work" if workdir_in_home else root / "work"
        work.mkdir(parents=True)
        monkeypatch.setenv("HOME", str(home))
        monkeypatch.chdir(work)
        base = SimpleNamespace(root=root, home=home, work=work)
        directory, written = place(base, where, names)
        directory.mkdir(parents=True, exist_ok=True)
        kind, message = OPTIONS[option]
        file_name = "q.toml" if kind == "bad_config" else "f.x"
        given_path = Path(f"{written}/{file_name}")
        if kind == "map":
            shutil.copyfile(EXAMPLE_MAP, directory / file_name)
        elif kind == "bad_config":
            (directory / file_name).write_text("[bogus]\nx = 1\n")
        map_path = given_path if option == "map" else EXAMPLE_MAP
        # Joined to its option, as a name may begin with "-".
        args = ["analyze", f"--map={map_path}", "--diag-archive", "diag.zip"]
        if option != "map":
            args.append(f"--{option}={given_path}")
        capsys.readouterr()
        status = main(args)
        err = capsys.readouterr().err
        assert status == (EXIT_OK if option == "baseline" else EXIT_USAGE)
        if status == EXIT_USAGE:
            told = message.format(p=given_path)
            assert err == f"quelmark: error: {told} (diagnostics archive: diag.zip)\n"
        texts = archive_texts(work / "diag.zip")
        assert message.format(p=_sanitize_path(given_path)) in texts
        if where in ("outside", "climbing_out"):
            assert not [t for t in texts if MARK in t]
    finally:
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("default", [True, False], ids=["default_config", "given_config"])
def test_the_configuration_file_is_quoted_in_its_own_form(tmp_path, monkeypatch, capsys, default):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    work = tmp_path / "my fw"
    work.mkdir()
    monkeypatch.chdir(work)
    (work / "quelmark.toml").write_text("[bogus]\n")
    args = ["analyze", "--map", str(EXAMPLE_MAP), "--diag-archive", "diag.zip"]
    status = main(args if default else [*args, "--config", "./quelmark.toml"])
    assert status == EXIT_USAGE
    assert "quelmark: error: quelmark.toml: unknown key 'bogus'" in capsys.readouterr().err
    assert "$WORKDIR/quelmark.toml: unknown key 'bogus'" in archive_texts(work / "diag.zip")


@pytest.mark.parametrize("link", ["loop", "dir x/loop/fw.map"], ids=["file", "directory"])
def test_links_in_a_loop_are_an_input_error_with_the_archive(tmp_path, monkeypatch, capsys, link):
    # The path cannot be resolved: its form is that of the path made absolute.
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dir x").mkdir()
    loop = tmp_path / link.removesuffix("/fw.map")
    loop.symlink_to(loop.name)
    status = main(["analyze", "--map", link, "--diag-archive", "diag.zip"])
    message = f"cannot read map file '{link}': Too many levels of symbolic links"
    assert status == EXIT_USAGE
    assert (
        capsys.readouterr().err == f"quelmark: error: {message} (diagnostics archive: diag.zip)\n"
    )
    assert message.replace(link, f"$WORKDIR/{link}") in archive_texts(tmp_path / "diag.zip")


@pytest.mark.parametrize("home", ["loop", "loop/dev"], ids=["home", "below_home"])
@pytest.mark.parametrize("map_name", ["fw.map", "none.map"], ids=["analysed", "input_error"])
def test_a_home_whose_links_loop_still_gets_the_archive(
    tmp_path, monkeypatch, capsys, home, map_name
):
    # Home cannot be resolved: it counts as made absolute, and the run keeps
    # its own status rather than ending in an internal error.
    (tmp_path / "loop").symlink_to("loop")
    monkeypatch.setenv("HOME", str(tmp_path / home))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    shutil.copyfile(EXAMPLE_MAP, work / "fw.map")
    args = ["analyze", "--map", map_name, "--target", f"{tmp_path / home}/board"]
    status = main([*args, "--diag-archive", "diag.zip"])
    assert status == (EXIT_OK if map_name == "fw.map" else EXIT_USAGE)
    assert "internal error" not in capsys.readouterr().err
    texts = archive_texts(work / "diag.zip")
    assert "~/board" in texts
    assert f"$WORKDIR/{map_name}" in texts
