"""The diagnostics archive: the eight entries read back with the host's zip
reader, the sanitiser's rules as tables (paths against home and working
directory, symbolic links, Windows-looking texts, free text, keys), the native
path scan held to the module's own compiled patterns and to the plain-Python
reading in diag_archive_reference.py, the failure cases (a failed write leaves a
readable zip or none) and the argument errors.
"""

import datetime
import json
import os
import platform
import re
import shutil
import tempfile
import types
import zipfile
from pathlib import Path
from types import SimpleNamespace

import diag_archive_reference as reference
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from strict_json import texts_of

from quelmark.domain import BuildArtifactSet
from quelmark.outputs import diag_archive

export_diag_archive = diag_archive.export_diag_archive
sanitize_string = diag_archive._sanitize_string
sanitize_path = diag_archive._sanitize_path
sanitize_obj = diag_archive._sanitize_obj
is_sensitive_key = diag_archive._is_sensitive_key

ENTRIES = [
    "manifest.json",
    "environment.json",
    "config_snapshot.json",
    "input_metadata.json",
    "parser_diagnostics.json",
    "analysis_timing.json",
    "report_summary.json",
    "errors.json",
]


# What ends a path in free text that the run was not handed: a temporary folder
# whose own path holds one of these would cut every path the tests write below it.
ENDS_A_PATH = re.compile(r"[\s,;:'\"`()\[\]{}<>\u2018\u2019\u201c\u201d]")


@pytest.fixture
def root(tmp_path):
    """The folder the tests' paths lie in: the temporary folder, or, where its
    path holds white space or another mark that ends a path in free text
    (TMPDIR="/tmp/my tmp"), a new folder in the first of a few usual ones whose
    path holds none."""
    if not ENDS_A_PATH.search(str(tmp_path)):
        yield tmp_path
        return
    for base in ("/tmp", "/var/tmp", "/dev/shm"):
        try:
            made = Path(tempfile.mkdtemp(prefix="quelmark-archive-", dir=base))
        except OSError:
            continue
        if ENDS_A_PATH.search(str(made.resolve())):
            shutil.rmtree(made, ignore_errors=True)
            continue
        yield made
        shutil.rmtree(made, ignore_errors=True)
        return
    pytest.skip("no folder can be written whose path a text holds whole")


@pytest.fixture
def dirs(request, root, monkeypatch):
    """A home, a working directory outside it, and a directory outside both; the
    names of the first two may be given as the fixture's parameter."""
    home_name, work_name = getattr(request, "param", ("dev", "work"))
    home, work, outside = root / "home" / home_name, root / work_name, root / "opt"
    for d in (home, work, outside):
        d.mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    return SimpleNamespace(home=home, work=work, outside=outside, root=root)


def read_archive(path):
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        texts = {info.filename: archive.read(info).decode("utf-8") for info in infos}
    return infos, texts


def payloads(path):
    _, texts = read_archive(path)
    return {name: json.loads(text) for name, text in texts.items()}


def export(path, **kwargs):
    kwargs.setdefault("tool_version", "0.1.0")
    kwargs.setdefault("log_level", "info")
    kwargs.setdefault("strict", False)
    return export_diag_archive(path, **kwargs)


# ---- the archive ----


def test_without_optional_inputs_every_entry_is_present(dirs):
    path = dirs.work / "diag.zip"
    result = export(path)
    assert list(result.items()) == [("output_path", str(path)), ("entries", ENTRIES)]
    infos, texts = read_archive(path)
    assert [info.filename for info in infos] == ENTRIES
    assert all(info.compress_type == zipfile.ZIP_DEFLATED for info in infos)
    got = {name: json.loads(text) for name, text in texts.items()}
    for name in ("config_snapshot.json", "input_metadata.json", "parser_diagnostics.json",
                 "report_summary.json"):  # fmt: skip
        assert got[name] == {"status": "not_available"}
    assert got["analysis_timing.json"] == {"status": "not_available", "timings_seconds": {}}
    assert got["errors.json"] == {"errors": []}


def test_manifest_and_environment(dirs):
    path = dirs.work / "diag.zip"
    export(path, tool_version="1.2.3", log_level="debug", strict=True)
    got = payloads(path)
    manifest = got["manifest.json"]
    assert manifest["entries"] == ENTRIES
    assert (manifest["tool_version"], manifest["log_level"], manifest["strict"]) == (
        "1.2.3",
        "debug",
        True,
    )
    stamp = datetime.datetime.fromisoformat(manifest["generated_at"])
    assert manifest["generated_at"].endswith("+00:00")
    assert abs(datetime.datetime.now(datetime.UTC) - stamp).total_seconds() < 3600
    assert got["environment.json"] == {
        "platform": platform.platform(),
        "system": platform.system(),
        "release": platform.release(),
        "version": platform.version(),
        "machine": platform.machine(),
        "python_version": platform.python_version(),
    }


def test_entry_text_is_the_host_encoders(dirs):
    path = dirs.work / "diag.zip"
    export(
        path,
        parser_payload={"b": [1, 2.5, None], "a": {"z": "é😀", "y": (True, 1e300)}},
        timings={"parse": 0.25},
        errors=[{"type": "X", "message": "ünicode\ttab"}],
    )
    _, texts = read_archive(path)
    for text in texts.values():
        assert text == json.dumps(json.loads(text), sort_keys=True, indent=2)
        assert "\r" not in text


def test_inputs_of_a_run(dirs, monkeypatch):
    seen = []

    def fake_to_json_dict(config):
        seen.append(config)
        return {
            "policies": {"api_token": {"nested": "x"}, "mode": "strict", 7: ("/opt/a", 2)},
            "telemetry": {"enabled": True, "endpoint": "https://u:pw@t.example/v1/ingest?key=abc"},
        }

    monkeypatch.setattr(diag_archive, "to_json_dict", fake_to_json_dict)
    config = object()
    artifacts = BuildArtifactSet(
        target_name="board",
        toolchain_hint="gnu",
        elf_path=None,
        map_path=Path("build/fw.map"),
        linker_path=dirs.home / "proj" / "fw.ld",
    )
    report = SimpleNamespace(
        metadata=SimpleNamespace(target_name="board", toolchain_detected="gnu"),
        summary=SimpleNamespace(issue_counts={"error": 1}, total_flash=10, total_ram=20),
        regressions={},
    )
    path = dirs.work / "out" / "nested" / "diag.zip"
    export(
        path,
        config=config,
        artifacts=artifacts,
        parser_payload={"map": {"path": str(dirs.work / "build/fw.map"), "password": "hunter2"}},
        timings={"reports": 0.5, "analysis": 1, "parse": 0.125},
        report=report,
        errors=(f"cannot read {dirs.outside}/x.ld" for _ in range(1)),
    )
    assert seen == [config]
    got = payloads(path)
    assert got["config_snapshot.json"] == {
        "status": "ok",
        "config": {
            "policies": {"api_token": "<redacted>", "mode": "strict", "7": ["<abs>/a", 2]},
            "telemetry": {"enabled": True, "endpoint": "https:<abs>/ingest"},
        },
    }
    assert got["input_metadata.json"] == {
        "status": "ok",
        "target_name": "board",
        "toolchain_hint": "gnu",
        "elf_path": None,
        "map_path": "$WORKDIR/build/fw.map",
        "linker_path": "~/proj/fw.ld",
    }
    assert got["parser_diagnostics.json"] == {
        "status": "ok",
        "payload": {"map": {"path": "$WORKDIR/build/fw.map", "password": "<redacted>"}},
    }
    timing = got["analysis_timing.json"]
    assert timing["status"] == "ok"
    assert list(timing["timings_seconds"].items()) == [
        ("analysis", 1),
        ("parse", 0.125),
        ("reports", 0.5),
    ]
    assert got["report_summary.json"] == {
        "status": "ok",
        "target_name": "board",
        "toolchain_detected": "gnu",
        "issue_counts": {"error": 1},
        "total_flash": 10,
        "total_ram": 20,
        "regressions_status": None,
    }
    assert got["errors.json"] == {"errors": ["cannot read <abs>/x.ld"]}
    _, texts = read_archive(path)
    archive_text = "".join(texts.values())
    for secret in ("hunter2", "pw@", "key=abc", str(dirs.root)):
        assert secret not in archive_text


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        pytest.param("board", "board", id="name"),
        pytest.param(None, None, id="none"),
        pytest.param("{home}/proj/board", "~/proj/board", id="below_home"),
        pytest.param(" {work}/boards/a ", "$WORKDIR/boards/a", id="below_workdir"),
        pytest.param("{outside}/gcc", "<abs>/gcc", id="elsewhere"),
        pytest.param("m4 ({home}/b)", "m4 (~/b)", id="in_free_text"),
    ],
)
def test_texts_of_the_command_line_are_sanitised(dirs, given, expected):
    # Target name and toolchain hint come from the command line, the report's
    # target name from the target name; the report's other texts go the same way.
    value = given and given.format(home=dirs.home, work=dirs.work, outside=dirs.outside)
    artifacts = BuildArtifactSet(
        target_name=value, toolchain_hint=value, elf_path=None, map_path=None, linker_path=None
    )
    report = SimpleNamespace(
        metadata=SimpleNamespace(target_name=value, toolchain_detected=value),
        summary=SimpleNamespace(issue_counts={"error": 0}, total_flash=1, total_ram=2),
        regressions={"status": value},
    )
    path = dirs.work / "diag.zip"
    export(path, artifacts=artifacts, report=report)
    got = payloads(path)
    metadata, summary = got["input_metadata.json"], got["report_summary.json"]
    assert (metadata["target_name"], metadata["toolchain_hint"]) == (expected, expected)
    assert [summary[k] for k in ("target_name", "toolchain_detected", "regressions_status")] == [
        expected
    ] * 3
    assert str(dirs.root) not in "".join(read_archive(path)[1].values())


def test_existing_file_is_replaced(dirs):
    path = dirs.work / "diag.zip"
    path.write_bytes(b"old content")
    export(path)
    assert [info.filename for info in read_archive(path)[0]] == ENTRIES


def test_parent_dir_is_made_first_with_the_path_object(dirs, monkeypatch):
    calls = []
    monkeypatch.setattr(diag_archive, "ensure_parent_dir", lambda p: calls.append(p))
    path = dirs.work / "diag.zip"
    export(path)
    assert calls == [path] and calls[0] is path


# ---- failures ----


def test_failed_write_leaves_a_readable_zip(dirs):
    path = dirs.work / "diag.zip"
    with pytest.raises(TypeError, match="not JSON serializable"):
        export(path, errors=[object()])
    infos, _ = read_archive(path)
    assert [info.filename for info in infos] == ENTRIES[:-1]


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({"artifacts": SimpleNamespace(target_name="t")}, id="artifacts_missing_field"),
        pytest.param({"report": SimpleNamespace(metadata=None)}, id="report_missing_field"),
        pytest.param({"timings": {"a": 1, 2: 1}}, id="timing_keys_not_ordered"),
        pytest.param({"parser_payload": 5}, id="parser_payload_not_a_mapping"),
    ],
)
def test_error_before_writing_creates_no_file(dirs, kwargs):
    path = dirs.work / "diag.zip"
    with pytest.raises((AttributeError, TypeError)):
        export(path, **kwargs)
    assert not path.exists()


def test_error_before_writing_keeps_an_existing_file(dirs):
    path = dirs.work / "diag.zip"
    path.write_bytes(b"kept")
    with pytest.raises(AttributeError):
        export(path, report=SimpleNamespace())
    assert path.read_bytes() == b"kept"


def test_unwritable_destination_creates_nothing(dirs):
    path = dirs.work / "is_a_dir"
    path.mkdir()
    with pytest.raises(IsADirectoryError):
        export(path)
    assert path.is_dir() and list(path.iterdir()) == []


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        pytest.param(
            (), {}, "export_diag_archive() missing 1 required positional argument: 'output_path'",
            id="no_path",
        ),
        pytest.param(
            ("{path}",), {"log_level": "info"},
            "export_diag_archive() missing 2 required keyword-only arguments: "
            "'tool_version' and 'strict'",
            id="missing_keywords_in_order",
        ),
        pytest.param(
            ("{path}", "x"), {"tool_version": "1", "log_level": "info", "strict": False},
            "export_diag_archive() takes 1 positional argument but 2 positional arguments "
            "(and 3 keyword-only arguments) were given",
            id="second_positional",
        ),
        pytest.param(
            ("{path}",), {"tool_version": "1", "log_level": "i", "strict": 0, "verbose": True},
            "export_diag_archive() got an unexpected keyword argument 'verbose'",
            id="unknown_keyword",
        ),
        pytest.param(
            ("{path}",), {"output_path": "x", "tool_version": "1", "log_level": "i", "strict": 0},
            "export_diag_archive() got multiple values for argument 'output_path'",
            id="path_twice",
        ),
    ],
)  # fmt: skip
def test_argument_errors_create_no_file(dirs, args, kwargs, message):
    path = dirs.work / "sub" / "diag.zip"
    args = tuple(path if a == "{path}" else a for a in args)
    with pytest.raises(TypeError) as raised:
        export_diag_archive(*args, **kwargs)
    assert str(raised.value) == message
    assert not (dirs.work / "sub").exists()


# ---- the path rule (resolved) ----


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        pytest.param("{home}", "~/.", id="home_itself"),
        pytest.param("{home}/proj/build/fw.map", "~/proj/build/fw.map", id="inside_home"),
        pytest.param("{work}", "$WORKDIR/.", id="workdir_itself"),
        pytest.param("{work}/build/fw.map", "$WORKDIR/build/fw.map", id="inside_workdir"),
        pytest.param("build/../build/fw.map", "$WORKDIR/build/fw.map", id="relative"),
        pytest.param("{outside}/tools/fw.ld", "<abs>/fw.ld", id="outside_both"),
        pytest.param("/", "<abs>/", id="root"),
        pytest.param("C:\\Users\\jane\\fw.map", "<abs>/fw.map", id="windows"),
        pytest.param("C:/Users/jane/fw.map", "<abs>/fw.map", id="windows_slashes"),
        pytest.param("\\\\server\\share\\fw.map", "<abs>/fw.map", id="windows_network"),
        pytest.param("{work}/to_outside/x.ld", "<abs>/x.ld", id="symlink_leading_out"),
        pytest.param("{outside}/to_home/x.ld", "~/x.ld", id="symlink_leading_home"),
        pytest.param("{work}/missing/deeper/x.map", "$WORKDIR/missing/deeper/x.map", id="missing"),
    ],
)
def test_path_rule(dirs, path, expected):
    (dirs.work / "to_outside").symlink_to(dirs.outside)
    (dirs.outside / "to_home").symlink_to(dirs.home)
    text = path.format(home=dirs.home, work=dirs.work, outside=dirs.outside)
    assert sanitize_path(Path(text)) == expected


def test_path_rule_none_and_home_first(dirs, monkeypatch):
    assert sanitize_path(None) is None
    inner = dirs.home / "ws"
    inner.mkdir()
    monkeypatch.chdir(inner)
    assert sanitize_path(inner / "fw.map") == "~/ws/fw.map"


def test_home_and_workdir_are_read_on_every_call(dirs, monkeypatch):
    target = dirs.outside / "fw.map"
    assert sanitize_path(target) == "<abs>/fw.map"
    monkeypatch.setenv("HOME", str(dirs.outside))
    assert sanitize_path(target) == "~/fw.map"
    monkeypatch.setenv("HOME", str(dirs.home))
    monkeypatch.chdir(dirs.outside)
    assert sanitize_path(target) == "$WORKDIR/fw.map"


# Home or working directory that is a root (or an empty HOME, which the host reads
# as one) hides nothing: it shortens no path, which keeps its name alone.
ROOT_DIRS = [
    pytest.param("/", "{work}", ("<abs>/a", "$WORKDIR/b", "<abs>/c"), id="home_root"),
    pytest.param("", "{work}", ("<abs>/a", "$WORKDIR/b", "<abs>/c"), id="home_empty"),
    pytest.param("//", "{work}", ("<abs>/a", "$WORKDIR/b", "<abs>/c"), id="home_two_slashes"),
    pytest.param("{home}", "/", ("<abs>/a", "<abs>/b", "~/c"), id="workdir_root"),
    pytest.param("/", "/", ("<abs>/a", "<abs>/b", "<abs>/c"), id="both_root"),
]


@pytest.mark.parametrize(("home", "workdir", "forms"), ROOT_DIRS)
def test_a_root_home_or_workdir_shortens_nothing(dirs, monkeypatch, home, workdir, forms):
    fill = {"home": dirs.home, "work": dirs.work}
    monkeypatch.setenv("HOME", home.format(**fill))
    monkeypatch.chdir(workdir.format(**fill))
    paths = [dirs.outside / "x" / "a", dirs.work / "b", dirs.home / "c"]
    assert [sanitize_path(p) for p in paths] == list(forms)
    assert [sanitize_string(f" {p} ") for p in paths] == list(forms)
    assert sanitize_string(" and ".join(f"'{p}'" for p in paths)) == " and ".join(
        f"'{form}'" for form in forms
    )


def forget_home(monkeypatch):
    """No HOME and no password entry for the user, as in a container run under a
    uid of its own: the host cannot tell a home."""
    import pwd

    def no_entry(uid):
        raise KeyError(f"getpwuid(): uid not found: {uid}")

    monkeypatch.delenv("HOME", raising=False)
    monkeypatch.setattr(pwd, "getpwuid", no_entry)
    with pytest.raises(RuntimeError):
        Path.home()


def test_without_a_home_the_archive_is_written(dirs, monkeypatch):
    forget_home(monkeypatch)
    text = f"cannot read {dirs.home}/a.ld, see {dirs.work}/b"
    assert sanitize_path(dirs.home / "a.ld") == "<abs>/a.ld"
    assert sanitize_string(f"{dirs.work}/b") == "$WORKDIR/b"
    assert sanitize_string(text) == "cannot read <abs>/a.ld, see $WORKDIR/b"
    path = dirs.work / "diag.zip"
    artifacts = BuildArtifactSet(
        target_name=f"{dirs.home}/board", toolchain_hint=None, elf_path=None,
        map_path=dirs.work / "fw.map", linker_path=dirs.home / "fw.ld",
    )  # fmt: skip
    export(path, artifacts=artifacts, errors=[text])
    got = payloads(path)
    metadata = got["input_metadata.json"]
    assert [metadata[k] for k in ("target_name", "map_path", "linker_path")] == [
        "<abs>/board",
        "$WORKDIR/fw.map",
        "<abs>/fw.ld",
    ]
    assert got["errors.json"] == {"errors": ["cannot read <abs>/a.ld, see $WORKDIR/b"]}


@pytest.mark.parametrize(
    ("home", "home_forms"),
    [("{home}", ("~/proj/fw.map", "~/.")), ("", ("<abs>/fw.map", "<abs>/dev"))],
    ids=["home", "empty_home"],
)
def test_without_a_working_directory_home_alone_shortens(dirs, monkeypatch, home, home_forms):
    # The run's directory was removed after it began: every absolute path is
    # shortened against home alone, and a relative one lies below the directory
    # that is gone, unless it climbs out of it.
    monkeypatch.setenv("HOME", home.format(home=dirs.home))
    gone = dirs.root / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    odd = dirs.outside / "jane,doe" / "proj"
    assert sanitize_path(Path("rel,v2/fw.elf")) == "$WORKDIR/rel,v2/fw.elf"
    assert sanitize_path(Path("../x/fw.elf")) == "<abs>/fw.elf"
    path = dirs.outside / "diag.zip"
    artifacts = BuildArtifactSet(
        target_name=f"{dirs.home}", toolchain_hint=None, elf_path=Path("rel,v2/fw.elf"),
        map_path=dirs.home / "proj" / "fw.map", linker_path=odd / "x.ld",
    )  # fmt: skip
    errors = [f"cannot read linker file '{odd}/x.ld': No such file", f"in {dirs.work}/b"]
    export(path, artifacts=artifacts, parser_payload={"map": {"path": "rel/fw.map"}}, errors=errors)
    got = payloads(path)
    metadata = got["input_metadata.json"]
    assert [metadata[k] for k in ("map_path", "target_name", "linker_path", "elf_path")] == [
        *home_forms, "<abs>/x.ld", "$WORKDIR/rel,v2/fw.elf"
    ]  # fmt: skip
    assert got["parser_diagnostics.json"]["payload"] == {"map": {"path": "$WORKDIR/rel/fw.map"}}
    assert got["errors.json"] == {
        "errors": ["cannot read linker file '<abs>/x.ld': No such file", "in <abs>/b"]
    }
    assert str(dirs.root) not in "".join(read_archive(path)[1].values())


ROOT = Path(__file__).resolve().parents[2]


# The command run as a user the host knows nothing of, with HOME unset. The uid is
# given up only after a first run as the owner has loaded every module a run needs:
# the interpreter and the package may lie where only their owner reaches (a clone
# in a private folder), so the user could import nothing more.
RUN_AS = (
    "import os, sys, quelmark.cli as cli; "
    "cli.main(['analyze', '--map', 'fw.map', '--json-out', 'warm/r.json', "
    "'--diag-archive', 'warm/d.zip']); "
    "os.setuid({uid}); sys.exit(cli.main(sys.argv[1:]))"
)


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root")
def test_command_run_under_a_uid_without_home_writes_the_archive():
    import pwd
    import shutil
    import subprocess
    import sys
    import tempfile

    uid = 54321
    try:
        pwd.getpwuid(uid)
        pytest.skip(f"uid {uid} has a password entry")
    except KeyError:
        pass
    scratch = Path(tempfile.mkdtemp(prefix="qm_nohome_"))
    try:
        scratch.chmod(0o777)
        shutil.copy(ROOT / "examples" / "firmware.map", scratch / "fw.map")
        env = {k: v for k, v in os.environ.items() if k != "HOME"}
        proc = subprocess.run(
            [sys.executable, "-c", RUN_AS.format(uid=uid), "analyze", "--map", "fw.map",
             "--target", f"{scratch}/boards/a", "--json-out", "r.json", "--diag-archive", "d.zip"],
            cwd=scratch, env=env, capture_output=True, text=True, check=False,
        )  # fmt: skip
        assert (proc.returncode, proc.stderr) == (0, "")
        assert (scratch / "d.zip").stat().st_uid == uid
        metadata = payloads(scratch / "d.zip")["input_metadata.json"]
        assert (metadata["target_name"], metadata["map_path"]) == (
            "$WORKDIR/boards/a",
            "$WORKDIR/fw.map",
        )
        assert str(scratch) not in "".join(read_archive(scratch / "d.zip")[1].values())
    finally:
        shutil.rmtree(scratch)


# ---- the text rule ----

TEXT_CASES = [
    ("", ""),
    ("   ", "   "),
    ("no path here", "no path here"),
    ("{home}/proj/fw.map", "~/proj/fw.map"),
    ("  {home}/my proj/fw.map \n", "~/my proj/fw.map"),
    ("{work}/build/fw.map", "$WORKDIR/build/fw.map"),
    ("/opt/tools/bin/ld", "<abs>/ld"),
    ("see {home}/fw.map for details", "see ~/fw.map for details"),
    ("{home}/a.map: error in {home}/b.ld", "~/a.map: error in ~/b.ld"),
    ("{home}/a.map: see {outside}/b.ld and/or", "~/a.map: see <abs>/b.ld and<abs>/or"),
    ("{home}/a.map: from C:\\Users\\me\\b.ld", "~/a.map: from <abs>/b.ld"),
    ("{home}/a b/fw.map and/or", "~/a b/fw.map and/or"),
    ("and/or", "and<abs>/or"),
    ("see src/main.c", "see src<abs>/main.c"),
    ("~/file", "~<abs>/file"),
    ("C:/x/y", "<abs>/y"),
    ("https://host/x", "https:<abs>/x"),
    ("https://user:pw@host/v1/ingest?key=abc", "https:<abs>/ingest?key=abc"),
    ("//server/share/fw.map", "<abs>/fw.map"),
    ("C:\\Users\\me\\fw.map", "<abs>/fw.map"),
    ("failed: C:\\Users\\me\\my proj\\fw.map", "failed: <abs>/fw.map"),
    ("\\\\server\\share\\fw.map", "<abs>/fw.map"),
    ("at \\\\server\\share\\fw.map now", "at <abs>/fw.map now"),
    ("{work}/link/fw.map", "$WORKDIR/link/fw.map"),
    ("{home}/../x.map", "<abs>/x.map"),
    ("bad\x00/x", "bad\x00<abs>/x"),
]


# A path right after a quote or bracket ends before the closing one, and is a second
# path of a text that begins with one.
QUOTED_CASES = [
    (
        "{home}/a.c:3:10: fatal error: '{home}/secret/b.h' file not found",
        "~/a.c:3:10: fatal error: '~/secret/b.h' file not found",
    ),
    ('{home}/a.c: cannot open "{home}/x.h"', '~/a.c: cannot open "~/x.h"'),
    ("{home}/a.c: included ({home}/x.h)", "~/a.c: included (~/x.h)"),
    ("{home}/a.c [{work}/b.o] {{{outside}/c}} <{home}/d>", "~/a.c [$WORKDIR/b.o] {<abs>/c} <~/d>"),
    ("{home}/a.c: `{home}/x.h`", "~/a.c: `~/x.h`"),
    (
        "{home}/a.c: \u2018{home}/x.h\u2019 \u201c{work}/y\u201d",
        "~/a.c: \u2018~/x.h\u2019 \u201c$WORKDIR/y\u201d",
    ),
    ("cannot read map file '{home}': Is a directory", "cannot read map file '~/.': Is a directory"),
    ("see '{home}/build/' and ({outside}/x/..)", "see '~/build/' and (<abs>/opt)"),
    ("'{home}/a b/c.h'", "'~/a b<abs>/c.h'"),
    ("{home}/a.c: '{home}/x.h", "~/a.c: '~/x.h"),
    ("'{home}/it's/x'", "'~/it's/x'"),
    ("'{home}/x'.", "'~/x'."),
    ("('{outside}/o'brien/x.h')", "('<abs>/x.h')"),
    ("'{home}/a (\"{home}/b/..\" {home}/c/)'", "'~/a (\"~/.\" ~/c/)'"),
    ("'/'", "'/'"),
    ("'C:\\Users\\me\\x.h' not found", "'<abs>/x.h' not found"),
    ("{home}/my proj (old)/fw.map", "~/my proj (old)/fw.map"),
]


# Compiler flags, search-path lists, key=value texts and messages: a path may begin
# right after ":", "," or "=", and ends before a comma and before a colon that a new
# absolute path, white space or the end follows ("path: message", where home itself
# would otherwise leave its name). "X:/" right after a name is a list's separator and
# a path, not a drive.
LIST_CASES = [
    (
        "{home}: cannot read configuration file: Is a directory",
        "~/.: cannot read configuration file: Is a directory",
    ),
    ("in {work}: not found", "in $WORKDIR/.: not found"),
    ("{home}:", "~/.:"),
    ("{outside}/x: Is a directory", "<abs>/x: Is a directory"),
    ("{home}/boards/a:{home}/boards/b", "~/boards/a:~/boards/b"),
    ("PATH={home}/bin:{outside}/bin:/usr/bin", "PATH=~/bin:<abs>/bin:<abs>/bin"),
    ("-I{home}/inc,{home}/sdk", "-I~/inc,~/sdk"),
    ("x={home}, y={work}/b,", "x=~/., y=$WORKDIR/b,"),
    ("{home}/a,", "~/a,"),
    ("obj:{home}/proj/*.o", "obj:~/proj/*.o"),
    ("-Wl,-Map={work}/fw.map,--gc-sections", "-Wl,-Map=$WORKDIR/fw.map,--gc-sections"),
    ("{home}/a.c:3:10: error", "~/a.c:3:10: error"),
    ("see {home}/a:/", "see ~/a:/"),
    ("https://host:8080/v1/x", "https:<abs>/x"),
]

# Windows absolute paths, with backslashes or slashes, on their own or in a text:
# their last name alone.
WINDOWS_CASES = [
    ("see C:/Users/jane/fw", "see <abs>/fw"),
    ("C:\\Users\\jane\\fw/x.map", "<abs>/x.map"),
    ("-IC:\\Users\\jane\\inc,D:\\sdk", "-I<abs>/inc,<abs>/sdk"),
    ("C:\\Users\\jane\\a;D:\\Users\\jane\\b", "<abs>/a;<abs>/b"),
    ("x=C:/Users/jane/a, (C:/b)", "x=<abs>/a, (<abs>/b)"),
    ("\\\\server\\share", "<abs>/share"),
    ("{home}/boards/a:/x/b", "~/boards/a:<abs>/b"),
    ("-IC:/Users/jane/inc", "-IC:<abs>/inc"),
]


# A comma or semicolon ends a path only before white space, the end, a closer or a
# new absolute path ("/", "\\\\", a drive); any other is part of a directory's name,
# which never leaves the machine.
NAME_CASES = [
    ("{outside}/jane,doe/proj/fw.map", "<abs>/fw.map"),
    ("see {outside}/jane,doe/proj/fw.map now", "see <abs>/fw.map now"),
    (
        "cannot read '{outside}/jane;doe/x.ld': No such file",
        "cannot read '<abs>/x.ld': No such file",
    ),
    ("{work}/rel,v2/sub/fw.map", "$WORKDIR/rel,v2/sub/fw.map"),
    ("D:/work/jane;doe/fw.map", "<abs>/fw.map"),
    ("C:\\Users\\jane,doe\\proj\\fw.map", "<abs>/fw.map"),
    ("at \\\\srv\\jane,doe\\fw.map", "at <abs>/fw.map"),
    ("C:\\a\\x;D:\\b\\y", "<abs>/x;<abs>/y"),
    ("x={home}/a, y", "x=~/a, y"),
    ("{outside}/a;{outside}/b", "<abs>/a;<abs>/b"),
    ("{outside}/a,\\\\srv\\b", "<abs>/a,<abs>/b"),
    ("{outside}/a,C:/b", "<abs>/a,<abs>/b"),
    ("({outside}/a,) '{outside}/b;'", "(<abs>/a,) '<abs>/b;'"),
    ("-Wl,-Map={outside}/fw.map,--gc-sections", "-Wl,-Map=<abs>/fw.map,--gc-sections"),
]

# A doubled slash inside a path separates its names; "//" begins a network path only
# where a path may begin on its own.
DOUBLED_SLASH_CASES = [
    ("obj:{outside}/team//obj/*.o", "obj:<abs>/*.o"),
    ("see '{outside}/a//b/fw.map' now", "see '<abs>/fw.map' now"),
    ("{home}//proj//fw.map:3: error", "~/proj/fw.map:3: error"),
    ("-I{outside}/sdk//inc,//srv/share/inc", "-I<abs>/inc,<abs>/inc"),
    ("see {outside}/a// now", "see <abs>/a// now"),
    ("x=//srv/a (//srv/b)", "x=<abs>/a (<abs>/b)"),
]

# A quote or bracket ends a quoted path only before white space, the end or another
# closer, or one punctuation mark before one of those; elsewhere it is part of a
# directory's name, and so is a comma or semicolon before it.
CLOSER_NAME_CASES = [
    (
        "cannot read map file '{outside}/v1'/fw.map': No such file",
        "cannot read map file '<abs>/fw.map': No such file",
    ),
    ("({outside}/(a)-b/fw.map)", "(<abs>/fw.map)"),
    ("see [{outside}/[v1].old/fw.map].", "see [<abs>/fw.map]."),
    ("'{outside}/x,'y/a', '{outside}/z;)/b'", "'<abs>/a', '<abs>/b'"),
    ("\u2018{outside}/x\u2019!/fw.map\u2019", "\u2018<abs>/fw.map\u2019"),
    ("'C:\\Users\\v1'\\fw.map'", "'<abs>/fw.map'"),
    (
        "'{outside}/a'. ('{outside}/b'): \"{outside}/c\",\"{outside}/d\"",
        "'<abs>/a'. ('<abs>/b'): \"<abs>/c\",\"<abs>/d\"",
    ),
]


@pytest.mark.parametrize(
    ("text", "expected"),
    TEXT_CASES
    + QUOTED_CASES
    + LIST_CASES
    + WINDOWS_CASES
    + NAME_CASES
    + CLOSER_NAME_CASES
    + DOUBLED_SLASH_CASES,
)
def test_text_rule(dirs, text, expected):
    (dirs.work / "link").symlink_to(dirs.outside)
    fill = {"home": dirs.home, "work": dirs.work, "outside": dirs.outside}
    assert sanitize_string(text.format(**fill)) == expected


# Home and working directory whose names hold quotes or brackets: written in a text,
# each counts whole, so the quoted-path rule never cuts a name apart.
QUOTED_NAMES = [
    pytest.param(("o'brien", 'wo"rk'), id="quotes"),
    pytest.param(("o(b)ri[e]n", "w{o}rk<1>"), id="brackets"),
    pytest.param(("`o\u2019b\u201dr", "\u2018w'o\u201c"), id="curly_quotes"),
]

# The same with white space in their names, which ends no path there either.
SPACED_NAMES = [
    pytest.param(("jane doe", "my work"), id="spaces"),
    pytest.param(("jane\u00a0doe", "my\u2003work"), id="other_spaces"),
    pytest.param(("jane ", "\u00a0work"), id="spaces_at_the_ends"),
    pytest.param(("o'b rien", "w (o) rk"), id="quote_and_space"),
]

# The same with a comma or a colon in their names, which ends no path there.
STOPPED_NAMES = [
    pytest.param(("ja,ne", "w:rk"), id="comma_and_colon"),
    pytest.param(("jane:", ",work"), id="colon_and_comma_at_the_ends"),
]

NAMED_DIR_CASES = [
    ("'{home}/inc/b.h'", "'~/inc/b.h'"),
    ("fatal error: '{home}/inc/b.h' file not found", "fatal error: '~/inc/b.h' file not found"),
    ('{home}/a.c: cannot open "{home}/x.h"', '~/a.c: cannot open "~/x.h"'),
    ("({home}/a) [{home}/b] {{{home}/c}} <{home}/d>", "(~/a) [~/b] {~/c} <~/d>"),
    (
        "`{home}/a` \u2018{home}/b\u2019 \u201c{home}/c\u201d",
        "`~/a` \u2018~/b\u2019 \u201c~/c\u201d",
    ),
    ("cannot read map file '{home}': Is a directory", "cannot read map file '~/.': Is a directory"),
    ("'{outside}/a {home}/b' and '{home}'", "'<abs>/a ~/b' and '~/.'"),
    ("see {home}/x and '{work}/y.o' (\"{work}\")", "see ~/x and '$WORKDIR/y.o' (\"$WORKDIR/.\")"),
    ("{home}/a.c: '{home}/b.h", "~/a.c: '~/b.h"),
    ("{home}/inc/b.h", "~/inc/b.h"),
    ("  {work}/build/fw.map ", "$WORKDIR/build/fw.map"),
    ("{home}: Is a directory", "~/.: Is a directory"),
]


@pytest.mark.parametrize("dirs", QUOTED_NAMES + SPACED_NAMES + STOPPED_NAMES, indirect=True)
@pytest.mark.parametrize(("text", "expected"), NAMED_DIR_CASES)
def test_home_and_workdir_with_quotes_or_spaces_in_their_names_count_whole(dirs, text, expected):
    fill = {"home": dirs.home, "work": dirs.work, "outside": dirs.outside}
    assert sanitize_string(text.format(**fill)) == expected


@pytest.mark.parametrize("dirs", [("o')brien", "work")], indirect=True)
def test_quoted_home_counts_whole_only_as_itself(dirs, monkeypatch):
    # A longer name is another directory: the quote in it, before a closer, ends the
    # quoted path.
    assert sanitize_string(f"'{dirs.home}x/a'") == "'<abs>/o')brienx<abs>/a'"
    # Written through a link or resolved, home counts whole either way.
    link = dirs.root / "l'nk"
    link.symlink_to(dirs.home)
    monkeypatch.setenv("HOME", str(link))
    assert sanitize_string(f"'{link}/a' and '{dirs.home}/b'") == "'~/a' and '~/b'"


# Messages naming a path below a home or working directory whose name holds white space.
SPACED_DIR_CASES = [
    (
        "cannot read map file '{home}/fw/nosuch.map': No such file or directory",
        "cannot read map file '~/fw/nosuch.map': No such file or directory",
    ),
    ("fatal error: {home}/inc/b.h not found", "fatal error: ~/inc/b.h not found"),
    ("{home}/a.map: error in {work}/b.ld", "~/a.map: error in $WORKDIR/b.ld"),
    ("{home}/a\t{home}\n{work}", "~/a\t~/.\n$WORKDIR/."),
    ("see ({home}) and {work}/", "see (~/.) and $WORKDIR/./"),
    ("see {outside}{home}/x {outside}/y", "see <abs>/x <abs>/y"),
    ("-I{home}/inc,{work}/sdk", "-I~/inc,$WORKDIR/sdk"),
    ("{home}:{work}/b:{home}", "~/.:$WORKDIR/b:~/."),
    ("x={home}, y={work}", "x=~/., y=$WORKDIR/."),
]


@pytest.mark.parametrize("dirs", SPACED_NAMES + STOPPED_NAMES, indirect=True)
@pytest.mark.parametrize(("text", "expected"), SPACED_DIR_CASES)
def test_white_space_in_home_and_workdir_ends_no_path(dirs, text, expected):
    fill = {"home": dirs.home, "work": dirs.work, "outside": dirs.outside}
    assert sanitize_string(text.format(**fill)) == expected


@pytest.mark.parametrize("dirs", [("jane doe", "work")], indirect=True)
def test_spaced_home_counts_whole_only_as_itself(dirs, monkeypatch):
    # A longer name is another directory: its space ends the path, as in any text.
    assert sanitize_string(f"see {dirs.home}x/a") == "see <abs>/jane doex<abs>/a"
    assert sanitize_string(f"'{dirs.home}x/a'") == "'<abs>/jane doex<abs>/a'"
    assert sanitize_string(f"see {dirs.home}.d/a") == "see <abs>/jane doe.d<abs>/a"
    # The whole text as one path is the one path it always was.
    assert sanitize_string(f"{dirs.home}x/a") == "<abs>/a"
    # Written through a link or resolved, home counts whole either way.
    link = dirs.root / "my link"
    link.symlink_to(dirs.home)
    monkeypatch.setenv("HOME", str(link))
    assert sanitize_string(f"see {link}/a and {dirs.home}/b") == "see ~/a and ~/b"


def test_blank_text_comes_back_unchanged():
    text = " \u2003\t"
    assert sanitize_string(text) is text


def test_free_text_paths_are_not_looked_up(dirs, monkeypatch):
    looked_up = []
    for name in ("lstat", "stat", "readlink"):
        real = getattr(os, name)

        def spy(path, *args, _real=real, **kwargs):
            looked_up.append(os.fspath(path))
            return _real(path, *args, **kwargs)

        monkeypatch.setattr(os, name, spy)
    text = "error in {0}/mark_a/x.map and \\\\mark_b\\share and C:\\mark_c\\y"
    sanitize_string(text.format(dirs.outside))
    sanitize_string(f"  {dirs.outside}/mark_d/z.map ")
    assert not [p for p in looked_up if "mark_" in p]


# ---- native scan against the compiled patterns ----

PATTERNS = (
    diag_archive._WINDOWS_ABS_PATH_PATTERN,
    diag_archive._UNC_PATH_PATTERN,
    diag_archive._POSIX_ABS_PATH_PATTERN,
)


def test_patterns_are_compiled_host_patterns():
    # A comma or semicolon ends a path only before white space, the end, a closer that
    # closes (before white space, the end or a closer, or one punctuation mark before
    # one of those) or a new absolute path.
    closes = r"""['"`)\]}>\u2019\u201d][,;:.!?]?(?:[\s'"`)\]}>\u2019\u201d]|$)"""
    list_end = rf"[\s/]|{closes}|\\\\|[a-zA-Z]:[\\/]|$"
    windows_name = rf"""(?:[^\\/:*?"<>|,;\r\n]|[,;](?!{list_end}))+"""
    posix_name = rf"(?:[^\s/,;:]|[,;](?!{list_end})|:(?![/\s]|$))+"
    assert [p.pattern for p in PATTERNS] == [
        r"""(?P<path>(?:[a-zA-Z]:\\|(?<![^\s'"`(\[{<\u2018\u201c:,=;])[a-zA-Z]:/)"""
        rf"(?:{windows_name}[\\/])*{windows_name})",
        r"""(?P<path>(?:\\\\|(?<![^\s'"`(\[{<\u2018\u201c:,=;])//)"""
        rf"(?:[^\s,;:]|[,;](?!{list_end})|:(?![/\s]|$))+)",
        rf"(?P<path>/(?:{posix_name}/+)*{posix_name})",
    ]
    assert all(isinstance(p, re.Pattern) and p.flags == re.UNICODE for p in PATTERNS)


def reference_embedded(text):
    """Each pattern over the text no earlier one replaced, with the module's match rule."""
    return reference.replace_embedded(text, PATTERNS, diag_archive._replace_path_match)


SCAN_ALPHABET = 'aZ9.+-_é:,;=\\/ \t\n\r\u2003\u0085"*|<>?'


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=SCAN_ALPHABET, max_size=40))
def test_native_scan_matches_the_patterns(body):
    # A leading word keeps the whole-text step out of the comparison.
    text = "w" + body
    if not text.strip().startswith(("\\\\", "//")):
        assert sanitize_string(text) == reference_embedded(text)


# Pieces of compiler-style messages: paths below home, the working directory and
# elsewhere, after white space, quotes and brackets, with and without their closers.
MESSAGE_TOKENS = [
    "{home}", "{work}", "{outside}", "/", "//", "\\\\", "C:\\", "C:/", "\\", "..", ".", "a",
    "b.h", " ", "\t", ":", "x:", "3:", ",", ";", "=", "-", "é", "'", '"', "`", "(", ")", "[", "]",
    "{{", "}}", "<", ">", "\u2018", "\u2019", "\u201c", "\u201d",
]  # fmt: skip


@pytest.mark.parametrize(
    "dirs", [("dev", "work"), *QUOTED_NAMES, *SPACED_NAMES, *STOPPED_NAMES], indirect=True
)
@settings(
    max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(st.lists(st.sampled_from(MESSAGE_TOKENS), max_size=16))
def test_text_rule_matches_the_plain_reading(dirs, tokens):
    fill = {"home": dirs.home, "work": dirs.work, "outside": dirs.outside}
    text = "".join(tokens).format(**fill)
    assert sanitize_string(text) == reference.sanitize_string(text, PATTERNS)


def test_many_paths_in_one_text_and_in_many_texts(dirs):
    count = 200_000
    quoted = " ".join([f"'{dirs.home}/a'"] * count)
    assert sanitize_string(quoted) == " ".join(["'~/a'"] * count)
    # No white space at all: every path ends at the next quote that closes, and a
    # quote before a slash closes nothing.
    listed = "'/opt/a'," * count
    assert sanitize_string(listed) == "'<abs>/a'," * count
    chained = "'/opt/a" * count + "'"
    assert sanitize_string(chained) == "'<abs>/a'"
    assert sanitize_obj({"groups": ["/opt/a"] * count}) == {"groups": ["<abs>/a"] * count}


@settings(max_examples=200, deadline=None)
@given(st.text(max_size=30))
def test_any_text_gives_text(text):
    assert isinstance(sanitize_string(text), str)


def test_match_rule_on_a_host_match(dirs):
    match = diag_archive._UNC_PATH_PATTERN.search(f"x //srv/{dirs.home.name}/f.c y")
    assert diag_archive._replace_path_match(match=match) == "<abs>/f.c"


class _MatchOf:
    """A stand-in match whose path group is `value`."""

    def __init__(self, value):
        self.value = value

    def group(self, name):
        return self.value


@pytest.mark.parametrize(
    "value",
    [None, 1, 2.5, b"/opt/a", ["/opt/a"], bytearray(b"/a")],
    ids=["none", "int", "float", "bytes", "list", "bytearray"],
)
def test_text_rules_refuse_what_is_no_text(value):
    """Handed anything but a text, each rule answers with the host's type error."""
    with pytest.raises(TypeError, match="expected str"):
        sanitize_string(value)
    with pytest.raises(TypeError, match="expected str"):
        diag_archive._replace_path_match(_MatchOf(value))


# ---- keys and objects ----

SENSITIVE = [
    "token", "api_token", "Client_Secret", "tokens", "signature_v2", "state_token", "PASSWORD",
    "machine_fingerprint", "install_id", "passwd", "DB_CREDENTIALS", "api_key", "ApiKey",
    "private_key", "aws_access_key_id", "Authorization", "cookie", "to\u212aen",
]  # fmt: skip
NOT_SENSITIVE = ["state", "mode", "source", "auth", "session", "key", "api-key", ""]


@pytest.mark.parametrize("key", SENSITIVE)
def test_sensitive_keys(key):
    assert is_sensitive_key(key) is True


@pytest.mark.parametrize("key", NOT_SENSITIVE)
def test_keys_that_are_not_sensitive(key):
    assert is_sensitive_key(key=key) is False


def test_object_rule():
    proxy = types.MappingProxyType({"token": "x"})
    marker = object()
    value = {
        "outer": {"secret_box": {"deep": [1]}, "mode": ("/opt/x", 3, None)},
        1: "a",
        "1": "b",
        "list": [proxy, marker, 2.5, True],
    }
    got = sanitize_obj(value)
    assert got == {
        "outer": {"secret_box": "<redacted>", "mode": ["<abs>/x", 3, None]},
        "1": "b",
        "list": [proxy, marker, 2.5, True],
    }
    assert got["list"][0] is proxy and got["list"][1] is marker
    assert value["outer"]["mode"] == ("/opt/x", 3, None)


# A key that is an absolute path gets the text rule's form; any other key stays
# exactly as written. Path keys that come out the same all stay, the later ones
# numbered in the mapping's order, and none takes the place of a key as written;
# one key text met twice (1 and "1") is still one key, the later value standing.
KEY_CASES = [
    pytest.param({"{home}/drivers": 1, "mode": 2}, {"~/drivers": 1, "mode": 2}, id="path_key"),
    pytest.param(
        {"C:\\boards\\a": 1, "\\\\srv\\share\\b": 2, " {home}/d ": 3, "//srv/c": 4},
        {"<abs>/a": 1, "<abs>/b": 2, "~/d": 3, "<abs>/c": 4},
        id="windows_unc_and_spaced_path_keys",
    ),
    pytest.param(
        {
            "vendor/st/hal": 1,
            "vendor/nxp/hal": 2,
            "drivers/uart": 3,
            "app/slot0": 4,
            "m4:core/a": 5,
        },
        {
            "vendor/st/hal": 1,
            "vendor/nxp/hal": 2,
            "drivers/uart": 3,
            "app/slot0": 4,
            "m4:core/a": 5,
        },
        id="names_stay",
    ),
    pytest.param(
        {"{outside}/x": 1, "<abs>/x": 2, "{outside}/y/x": 3},
        {"<abs>/x (2)": 1, "<abs>/x": 2, "<abs>/x (3)": 3},
        id="name_keeps_its_place",
    ),
    pytest.param(
        {"{outside}/a/x": 1, "{outside}/b/x": 2, "{outside}/x (2)": 3, "{outside}/c/x": 4},
        {"<abs>/x": 1, "<abs>/x (2)": 2, "<abs>/x (2) (2)": 3, "<abs>/x (3)": 4},
        id="same_form",
    ),
    pytest.param({1: "a", "{home}": "b", "1": "c"}, {"1": "c", "~/.": "b"}, id="same_key_text"),
    pytest.param({"{home}/api_token": "s"}, {"~/api_token": "<redacted>"}, id="sensitive"),
]


@pytest.mark.parametrize(("value", "expected"), KEY_CASES)
def test_keys_are_sanitised_and_none_is_lost(dirs, value, expected):
    fill = {"home": dirs.home, "outside": dirs.outside}
    value = {k.format(**fill) if isinstance(k, str) else k: v for k, v in value.items()}
    got = sanitize_obj({"groups": value})["groups"]
    assert list(got.items()) == list(expected.items())


def test_configuration_names_stay_as_written_and_paths_are_shortened(dirs):
    from quelmark.config import load_config

    config_path = dirs.work / "quelmark.toml"
    config_path.write_text(
        f'[groups]\n"{dirs.home}/drivers" = ["*drv*"]\n'
        '"vendor/st/hal" = ["*st*"]\n"vendor/nxp/hal" = ["*nxp*"]\n'
        '[policies.forbidden_component_regions]\n"drivers/uart" = ["CCMRAM"]\n'
        '[policies.partition_max_bytes]\n"app/slot0" = 4096\n',
        encoding="utf-8",
    )
    path = dirs.work / "diag.zip"
    export(path, config=load_config(config_path))
    config = payloads(path)["config_snapshot.json"]["config"]
    assert config["groups"] == {
        "~/drivers": ["*drv*"],
        "vendor/st/hal": ["*st*"],
        "vendor/nxp/hal": ["*nxp*"],
    }
    assert config["policies"]["forbidden_component_regions"] == {"drivers/uart": ["CCMRAM"]}
    assert config["policies"]["partition_max_bytes"] == {"app/slot0": 4096}
    assert config["source_path"] == "$WORKDIR/quelmark.toml"
    assert str(dirs.root) not in read_archive(path)[1]["config_snapshot.json"]


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("{outside}/jane, doe/(old) x/fw.map", "<abs>/fw.map"),
        (" {home}/a: b/c'd/fw.map ", "~/a: b/c'd/fw.map"),
        ("{work}/rel,v2/sub/fw.map", "$WORKDIR/rel,v2/sub/fw.map"),
        ("build/fw.map", "$WORKDIR/build/fw.map"),
        ("C:\\Users\\jane, doe\\fw.map", "<abs>/fw.map"),
        ("  ", "  "),
    ],
)
def test_path_fields_are_one_path_whatever_their_names_hold(dirs, value, expected):
    value = value.format(home=dirs.home, work=dirs.work, outside=dirs.outside)
    got = sanitize_obj({"map": {"path": value, "diagnostics": [{"source_path": value}]}})
    assert got == {"map": {"path": expected, "diagnostics": [{"source_path": expected}]}}
    # Under any other key the same text is free text.
    assert sanitize_obj({"note": value}) == {"note": sanitize_string(value)}


def test_deep_nesting_raises_instead_of_crashing():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        sanitize_obj(deep)


def test_value_holding_itself_is_refused_as_circular():
    looped = {"notes": []}
    looped["notes"].append(looped)
    with pytest.raises(ValueError, match=r"^Circular reference detected$"):
        sanitize_obj(looped)
    # One list met twice side by side is no cycle.
    shared = ["/opt/x"]
    assert sanitize_obj({"a": shared, "b": [shared]}) == {"a": ["<abs>/x"], "b": [["<abs>/x"]]}


def test_dict_subclass_answers_through_its_items():
    class Masked(dict):
        def items(self):
            return [("shown", "/opt/x")]

    assert sanitize_obj(Masked(hidden=1)) == {"shown": "<abs>/x"}


def test_free_text_below_a_linked_home_is_recognised_either_way(dirs, monkeypatch):
    link = dirs.root / "home_link"
    link.symlink_to(dirs.home)
    monkeypatch.setenv("HOME", str(link))
    assert sanitize_string(f"{link}/proj/fw.map") == "~/proj/fw.map"
    assert sanitize_string(f"see {dirs.home}/proj/fw.map") == "see ~/proj/fw.map"
    assert sanitize_path(link / "proj" / "fw.map") == "~/proj/fw.map"


# ---- no directory name outside home and the working directory leaves ----

# Every word of a generated directory name carries the marker, so any piece of a
# name that reaches the archive is found. Between two words stands one character
# a path in text may hold: a list's separator where nothing a list needs follows
# it, a quote or bracket, "=" or a colon, and a word may begin with a mark of
# punctuation ("'.x", "(a)-b"). White space is left aside: in free text it ends a
# path.
MARK = "Zq"
NAME_WORD = st.tuples(
    st.sampled_from(["", ".", "-", "!"]),
    st.text(alphabet="az09é\u03a9\u00df\u6f22\u0436", max_size=4),
).map(lambda parts: parts[0] + MARK + parts[1])
NAME_JOINS = ",;:='\"`()[]{}<>\u2018\u2019\u201c\u201d"
# Windows names cannot hold a colon, a double quote or angle brackets.
WINDOWS_JOINS = ",;='`()[]{}\u2018\u2019\u201c\u201d"
# How a name may end, right before the separator after it: in a quote or bracket,
# also after a comma or semicolon ("v1'/", "[a;]/"). A name that ends in a comma,
# semicolon or colon is left aside: a list's separator before a path reads the same;
# so is one that ends in an opening quote or bracket before "//", which reads as the
# start of a network path.
NAME_TAILS = ["", "'", ")", "]", "}", "\u2019", "(", ",'", ";]"]
CLOSING_TAILS = ["", ")", "]", "}", "\u2019", ";]"]


def dir_names(joins, tails=NAME_TAILS):
    name = st.tuples(
        NAME_WORD,
        st.lists(st.tuples(st.sampled_from(joins), NAME_WORD), max_size=3),
        st.sampled_from(tails),
    ).map(lambda parts: parts[0] + "".join(join + word for join, word in parts[1]) + parts[2])
    return st.lists(name, min_size=1, max_size=3)


# The same directories written the ways a path outside home and the working
# directory is: POSIX, also with doubled slashes, Windows with either separator,
# UNC with either separator.
ODD_PATHS = st.one_of(
    dir_names(NAME_JOINS).map(lambda names: "/" + "/".join(names) + "/fw.map"),
    dir_names(NAME_JOINS, CLOSING_TAILS).map(lambda names: "/" + "//".join(names) + "//fw.map"),
    dir_names(WINDOWS_JOINS).map(lambda names: "C:\\" + "\\".join(names) + "\\fw.map"),
    dir_names(WINDOWS_JOINS).map(lambda names: "d:/" + "/".join(names) + "/fw.map"),
    dir_names(WINDOWS_JOINS).map(lambda names: "\\\\" + "\\".join(names) + "\\fw.map"),
    dir_names(NAME_JOINS).map(lambda names: "//" + "/".join(names) + "/fw.map"),
)

# Where such a path stands in the run's texts: alone, in messages, in lists.
PLACES = [
    "{p}", "  {p} ", "cannot read linker file '{p}': No such file or directory",
    'cannot open "{p}"', "see {p} now", "{p}: not found", "{p}:3:10: error", "x={p}, y",
    "-I{p}", "-I{p},{p}", "({p})", "[{p}]", "\u2018{p}\u2019", "{p};{p}", "`{p}`",
]  # fmt: skip


@settings(
    max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(path=ODD_PATHS, place=st.sampled_from(PLACES))
def test_no_directory_name_outside_home_and_workdir_reaches_the_archive(
    dirs, monkeypatch, path, place
):
    text = place.format(p=path)
    monkeypatch.setattr(
        diag_archive,
        "to_json_dict",
        lambda config: {"groups": {path: [path, text]}, "source_path": path, "note": text},
    )
    artifacts = BuildArtifactSet(
        target_name=text, toolchain_hint=path, elf_path=Path(path), map_path=Path(path),
        linker_path=None,
    )  # fmt: skip
    payload = {"map": {"path": path, "diagnostics": [{"source_path": path, "message": text}]}}
    archive = dirs.work / "diag.zip"
    export(archive, config=object(), artifacts=artifacts, parser_payload=payload, errors=[text])
    leaked = [t for entry in payloads(archive).values() for t in texts_of(entry) if MARK in t]
    assert not leaked
    assert "fw.map" in payloads(archive)["input_metadata.json"]["map_path"]


# ---- the paths the run was handed ----


def archived_error(dirs, text, handed, **kwargs):
    """The text as the archive's errors entry holds it, with `handed` the paths
    the run was handed."""
    archive = dirs.root / "diag.zip"
    export(archive, errors=[text], given_paths=handed, **kwargs)
    [archived] = payloads(archive)["errors.json"]["errors"]
    return archived


SPACED = "{outside}/Team Projects/acme fw/fw.map"


@pytest.mark.parametrize(
    ("handed", "text", "expected"),
    [
        pytest.param(SPACED, "cannot read ELF file '{p}': elf.invalid_magic: Invalid ELF "
                     "header in {p}.", "cannot read ELF file '<abs>/fw.map': "
                     "elf.invalid_magic: Invalid ELF header in <abs>/fw.map.", id="elf_message"),
        pytest.param("{outside}/acme fw/q.toml", "{p}: unknown key 'x'",
                     "<abs>/q.toml: unknown key 'x'", id="config_message"),
        pytest.param("{outside}/a,','b/fw.map", "cannot read map file '{p}': gone",
                     "cannot read map file '<abs>/fw.map': gone", id="commas_in_quotes"),
        pytest.param("{outside}/c'.'d/fw.map", "'{p}'", "'<abs>/fw.map'", id="quoted_dot"),
        pytest.param("{outside}/x\\y [1]/fw.map", "({p})", "(<abs>/fw.map)", id="backslash"),
        pytest.param(SPACED, "  {p}\n", "<abs>/fw.map", id="whole_text"),
        pytest.param(SPACED, "{p}:3:10: error", "<abs>/fw.map:3:10: error", id="line_number"),
        pytest.param(SPACED, "x={p}, y", "x=<abs>/fw.map, y", id="assigned"),
        pytest.param(SPACED, "{p},{p}", "<abs>/fw.map,<abs>/fw.map", id="list"),
        pytest.param("sub x/none.json", "cannot read report '{p}': No such file",
                     "cannot read report '$WORKDIR/sub x/none.json': No such file",
                     id="relative"),
        pytest.param("sub x/none.json", "'{work}/sub x/none.json'",
                     "'$WORKDIR/sub x/none.json'", id="relative_made_absolute"),
        pytest.param("../acme fw/q.toml", "{p}: unknown key", "<abs>/q.toml: unknown key",
                     id="relative_climbing_out"),
        pytest.param("{home}/my fw/fw.map", "see {p} now", "see ~/my fw/fw.map now",
                     id="below_home"),
        pytest.param("fw.map", "{p}: bad", "$WORKDIR/fw.map: bad", id="bare_name_first"),
        pytest.param("fw.map", "cannot read '{p}'", "cannot read '$WORKDIR/fw.map'",
                     id="bare_name_quoted"),
        # Only where it stands whole: a bare name in running text, and a path
        # that continues into a longer name, are left to the text rule.
        pytest.param("map", "read map file 'x'", "read map file 'x'", id="bare_name_in_text"),
        pytest.param("map", "map file: note", "map file: note", id="bare_name_as_a_word"),
        pytest.param("map", "map", "map", id="bare_name_alone"),
        pytest.param("s", "1 section(s) could not be mapped", "1 section(s) could not be mapped",
                     id="bare_name_bracketed_in_a_word"),
        pytest.param("fw.map", "see (fw.map), x=['fw.map']", "see ($WORKDIR/fw.map), "
                     "x=['$WORKDIR/fw.map']", id="bare_name_bracketed"),
        pytest.param("{outside}/a", "{outside}/ab/x and {outside}/a.bak",
                     "<abs>/x and <abs>/a.bak", id="longer_names"),
        pytest.param("{outside}/a", "{outside}/a/x", "<abs>/x", id="path_below"),
        # A quote or bracket that closes nothing is part of the name, as in the
        # text rule ("a'b", "a)b", "a.'x" are longer names).
        pytest.param("{outside}/a", "cannot read '{outside}/a'b/c.h'", "cannot read '<abs>/c.h'",
                     id="quote_inside_a_longer_name"),
        pytest.param("{outside}/a", "see {outside}/a)b/c now", "see <abs>/c now",
                     id="bracket_inside_a_longer_name"),
        pytest.param("{outside}/a", "'{outside}/a.'x/c.h'", "'<abs>/c.h'",
                     id="stop_and_quote_inside_a_longer_name"),
        pytest.param("sub/fw.map", "{work}/other/sub/fw.map", "$WORKDIR/other/sub/fw.map",
                     id="relative_inside_another"),
    ],
)  # fmt: skip
def test_a_handed_path_shows_in_its_own_form_wherever_it_stands_whole(dirs, handed, text, expected):
    names = {"home": dirs.home, "work": dirs.work, "outside": dirs.outside}
    handed = handed.format(**names)
    assert archived_error(dirs, text.format(p=handed, **names), [Path(handed)]) == expected


# Texts made of near copies of the handed paths: each is found where it
# stands whole, after any number of starts that fall short of it.
ALIKE = "/a " * 50 + "/b"


@pytest.mark.parametrize(
    ("handed", "text", "expected"),
    [
        pytest.param([ALIKE], "see " + "/a " * 120 + "/b now",
                     "see " + "<abs>/a " * 70 + "<abs>/b now", id="after_near_copies"),
        pytest.param([ALIKE], "see " + "/a " * 49 + "/b now",
                     "see " + "<abs>/a " * 49 + "<abs>/b now", id="one_short"),
        pytest.param([ALIKE], f"'{ALIKE}' '{ALIKE}'", "'<abs>/b' '<abs>/b'", id="twice"),
        pytest.param(["/a /a /b", "/a /b"], "x /a /a /b /a /b, /a /a /a /b",
                     "x <abs>/b <abs>/b, <abs>/a <abs>/b", id="longest_first"),
        pytest.param(["/a a/a a"], "x /a a/a a/a a/a a", "x " + "<abs>/a a" * 4,
                     id="overlapping_not_whole"),
    ],
)  # fmt: skip
def test_a_handed_path_among_near_copies_of_itself(dirs, handed, text, expected):
    assert archived_error(dirs, text, [Path(p) for p in handed]) == expected


def test_a_handed_path_written_through_a_link_shows_in_its_own_form(dirs):
    # Given through a link, quoted resolved: one path, one form.
    (dirs.outside / "acme fw").mkdir()
    (dirs.work / "link").symlink_to(dirs.outside / "acme fw")
    text = f"cannot read '{dirs.outside}/acme fw/fw.map' (given as 'link/fw.map')"
    expected = "cannot read '<abs>/fw.map' (given as '<abs>/fw.map')"
    assert archived_error(dirs, text, [Path("link/fw.map")]) == expected


def test_handed_paths_reach_every_entry_and_path_field(dirs, monkeypatch):
    spaced = SPACED.format(outside=dirs.outside)
    config_path = f"{dirs.outside}/acme fw/q.toml"
    monkeypatch.setattr(
        diag_archive, "to_json_dict", lambda config: {"source_path": config_path, "x": spaced}
    )
    artifacts = BuildArtifactSet(target_name=f"t {spaced}", toolchain_hint=None, elf_path=None,
                                 map_path=Path(spaced), linker_path=None)  # fmt: skip
    payload = {"map": {"path": spaced, "notes": [f"note on {spaced}: x"]}}
    archive = dirs.work / "diag.zip"
    export(archive, config=object(), artifacts=artifacts, parser_payload=payload,
           given_paths=[Path(spaced), config_path, None])  # fmt: skip
    got = payloads(archive)
    assert got["config_snapshot.json"]["config"] == {"source_path": "<abs>/q.toml",
                                                     "x": "<abs>/fw.map"}  # fmt: skip
    assert got["input_metadata.json"]["target_name"] == "t <abs>/fw.map"
    assert got["parser_diagnostics.json"]["payload"] == {
        "map": {"path": "<abs>/fw.map", "notes": ["note on <abs>/fw.map: x"]}
    }
    assert "Team" not in "".join(read_archive(archive)[1].values())


def test_a_handed_path_without_a_form_is_left_to_the_text_rule(dirs):
    # A null byte cannot be looked up: the text rule takes the text as before.
    text = f"cannot read '{dirs.outside}/x\0y'"
    assert archived_error(dirs, text, [f"{dirs.outside}/x\0y"]) == "cannot read '<abs>/x\0y'"
    with pytest.raises(TypeError):
        export(dirs.work / "diag.zip", given_paths=[3])
    assert not (dirs.work / "diag.zip").exists()


# Generated directory names as above, with white space and backslashes too: a
# handed path is matched as a whole, so nothing in its names may cut it.
HANDED_JOINS = NAME_JOINS + " \\\t"
# The forms messages quote a handed path in; the second stands for the whole text.
HANDED_PLACES = [
    "cannot read map file '{p}': No such file or directory", "  {p} ", "{p}: unknown key 'x'",
    "Invalid ELF header in {p}.", "see {p} now", "x={p}, y", "({p})", "[{p}]", "`{p}`",
    '"{p}"', "\u2018{p}\u2019", "{p}:3:10: error", "baseline not compared: '{p}'",
]  # fmt: skip


def handed_path(where, names, root, home, work):
    """A path whose directories are `names`: `where` says where it lies and how
    it is written, against the working directory `work`."""
    below = "/".join(names) + "/fw.map"
    return {
        "outside": f"{root}/opt/{below}",
        "below_home": f"{home}/{below}",
        "below_workdir": below,
        "below_workdir_absolute": f"{work}/{below}",
        "climbing_out": os.path.relpath(root, work) + f"/opt/{below}",
    }[where]


@settings(
    max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    names=dir_names(HANDED_JOINS),
    where=st.sampled_from(
        ["outside", "below_home", "below_workdir", "below_workdir_absolute", "climbing_out"]
    ),
    home_work=st.booleans(),
    place=st.sampled_from(HANDED_PLACES),
    option=st.sampled_from(["map", "linker", "elf", "config", "baseline", "json", "archive"]),
)
def test_a_handed_path_is_quoted_as_its_field_shows_it(
    tmp_path, monkeypatch, names, where, home_work, place, option
):
    home = tmp_path / "home" / "dev"
    work = home / "work" if home_work else tmp_path / "work"
    work.mkdir(parents=True, exist_ok=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    given_text = handed_path(where, names, tmp_path, home, work)
    path = Path(given_text)
    form = sanitize_path(path)
    text = place.format(p=path)
    artifacts = BuildArtifactSet(
        target_name=None, toolchain_hint=None,
        elf_path=path if option == "elf" else None,
        map_path=path if option == "map" else Path("fw.map"),
        linker_path=path if option == "linker" else None,
    )  # fmt: skip
    # The artifact set's paths count as handed of themselves.
    handed = [] if option in ("map", "linker", "elf") else [given_text]
    archive = tmp_path / "diag.zip"
    export(archive, artifacts=artifacts, errors=[text], given_paths=handed)
    got = payloads(archive)
    [archived] = got["errors.json"]["errors"]
    assert archived == (form if place == "  {p} " else place.format(p=form))
    if option in ("map", "linker", "elf"):
        assert got["input_metadata.json"][f"{option}_path"] == form
    if where in ("outside", "climbing_out"):
        leaked = [t for entry in got.values() for t in texts_of(entry) if MARK in t]
        assert not leaked
