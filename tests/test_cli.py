"""The ``quelmark`` command: what it prints and how it exits."""

import errno
import importlib.util
import json
import socket
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest
from strict_json import loads_strict, read_json

from quelmark.cli import EXIT_INTERNAL, EXIT_OK, EXIT_USAGE, main

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE_MAP = ROOT / "examples" / "firmware.map"


@pytest.fixture(autouse=True)
def in_tmp_dir(tmp_path, monkeypatch):
    """Every run here writes its default JSON report into a fresh directory."""
    monkeypatch.chdir(tmp_path)


def test_analyze_example_prints_summary_and_writes_report(tmp_path, capsys):
    report = tmp_path / "out" / "report.json"
    status = main(
        ["analyze", "--map", str(EXAMPLE_MAP), "--target", "demo", "--json-out", str(report)]
    )
    lines = capsys.readouterr().out.splitlines()
    assert status == EXIT_OK
    assert lines[:8] == [
        "Quelmark Analysis Summary",
        "Target: demo",
        "Toolchain: gnu",
        "Total FLASH: 1748 B",
        "Total RAM: 37248 B",
        "Issues: error=0 warning=0 info=0",
        "Blocking Policy: no",
        "Top Region Utilization:",
    ]
    assert lines[8:14] == [
        "- RAM: 28.4%",
        "- FLASH: 0.3%",
        "Baseline Diff: not_requested",
        "Report Outputs:",
        f"- json: {report}",
        "Issues (0 active, 0 suppressed; verdict: not blocking):",
    ]
    payload = read_json(report)
    assert payload["summary"]["total_ram"] == 37248
    assert {r["name"] for r in payload["regions"]} == {"FLASH", "RAM"}
    assert payload["symbols_summary"]["total_symbols"] == 29


def test_default_report_path_is_in_the_working_directory(tmp_path, capsys):
    assert main(["analyze", "--map", str(EXAMPLE_MAP)]) == EXIT_OK
    assert "- json: quelmark-report.json" in capsys.readouterr().out.splitlines()
    assert read_json(tmp_path / "quelmark-report.json")["metadata"]["schema_version"] == "1"


def test_details_flag_adds_the_detailed_listing(capsys):
    status = main(["analyze", "--map", str(EXAMPLE_MAP), "--target", "demo", "--details"])
    lines = capsys.readouterr().out.splitlines()
    assert status == EXIT_OK
    assert "Details of demo (toolchain gnu)" in lines and "Memory regions (2):" in lines


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(
            ["--map", "no/such.map"], "cannot read map file 'no/such.map'", id="missing_map"
        ),
        pytest.param(
            ["--map", "."], "cannot read map file '.': Is a directory", id="map_is_directory"
        ),
        pytest.param(
            ["--map", str(EXAMPLE_MAP), "--elf", "no.elf"], "cannot read ELF file", id="missing_elf"
        ),
        pytest.param(
            ["--map", str(EXAMPLE_MAP), "--linker", "no.ld"],
            "cannot read linker file",
            id="missing_linker",
        ),
        pytest.param(
            ["--map", str(EXAMPLE_MAP), "--dwarf", "no.dwarf"],
            "cannot read DWARF file",
            id="missing_dwarf",
        ),
        pytest.param(
            ["--map", str(EXAMPLE_MAP), "--linker", "."],
            "cannot read linker file '.'",
            id="linker_is_directory",
        ),
        pytest.param(
            ["--map", str(EXAMPLE_MAP), "--toolchain", "msvc"],
            "unknown toolchain 'msvc'",
            id="unknown_toolchain",
        ),
        pytest.param(
            ["--map", str(EXAMPLE_MAP), "--config", "no.toml"],
            "no.toml: cannot read",
            id="missing_config",
        ),
    ],
)
def test_input_errors_exit_2_with_one_line(capsys, args, message):
    status = main(["analyze", *args])
    err = capsys.readouterr().err
    assert status == EXIT_USAGE
    assert err.count("\n") == 1 and err.startswith("quelmark: error: ")
    assert message in err


def test_invalid_config_names_file_and_key(tmp_path, capsys):
    config = tmp_path / "quelmark.toml"
    config.write_text("[policies]\nfail_on_overflow = 'no'\n")
    status = main(["analyze", "--map", str(EXAMPLE_MAP), "--config", str(config)])
    err = capsys.readouterr().err
    assert status == EXIT_USAGE
    assert "quelmark.toml" in err and "policies.fail_on_overflow" in err


def test_config_warnings_go_to_stderr(tmp_path, capsys):
    config = tmp_path / "quelmark.toml"
    config.write_text('[policies]\nsuppress_issue_prefixes = [""]\n')
    status = main(["analyze", "--map", str(EXAMPLE_MAP), "--config", str(config)])
    captured = capsys.readouterr()
    assert status == EXIT_OK
    assert "quelmark: warning: " in captured.err and "empty prefix" in captured.err


def test_given_toolchain_is_kept_and_the_map_read_by_its_content(capsys):
    status = main(["analyze", "--map", str(EXAMPLE_MAP), "--toolchain", "keil"])
    out = capsys.readouterr().out
    assert status == EXIT_OK
    assert "Toolchain: keil" in out.splitlines()
    assert "Total RAM: 37248 B" in out.splitlines()
    assert "adapter yet" not in out


CORPUS = ROOT.parent / "shared" / "corpus"
SCATTER = CORPUS / "scatter" / "DFRobot-Embedded-Software__DFR1184_ADS1115__Project.sct"
needs_corpus = pytest.mark.skipif(not SCATTER.is_file(), reason="shared corpus not available")


@needs_corpus
def test_keil_build_is_detected_and_its_reader_warnings_printed(tmp_path, capsys):
    # armlink's banner makes it a Keil map; its one region row is the form the reader reads.
    keil_map = tmp_path / "keil.map"
    keil_map.write_text(
        "Component: ARM Compiler 5.06 update 7 (build 960) Tool: armlink [4d3601]\n\n"
        "ER_IROM1 0x00000000 0x00010000\n"
    )
    report = tmp_path / "keil.json"
    status = main(
        ["analyze", "--map", str(keil_map), "--linker", str(SCATTER), "--json-out", str(report)]
    )
    out = capsys.readouterr().out.splitlines()
    assert status == EXIT_OK
    assert "Toolchain: keil" in out
    assert (
        "Note: map file: warning keil_map.missing_sections: No output sections were "
        "detected in Keil MAP file."
    ) in out
    payload = read_json(report)
    assert payload["metadata"]["toolchain_detected"] == "keil"
    assert {r["name"] for r in payload["regions"]} == {"LR_IROM1", "ER_IROM1", "RW_IRAM1"}


def test_linker_script_is_read_and_its_warnings_printed(tmp_path, capsys):
    script = tmp_path / "firmware.cmd"  # no telling extension: the content decides
    script.write_text(
        "MEMORY\n{\n  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 1M - 16K\n"
        "  EXTRA (rw) : ORIGIN = 0x30000000, LENGTH = 4K\n}\n"
    )
    status = main(["analyze", "--map", str(EXAMPLE_MAP), "--linker", str(script)])
    out = capsys.readouterr().out.splitlines()
    assert status == EXIT_OK
    assert "Toolchain: gnu" in out
    assert (
        "Note: linker file: warning gnu_ld.invalid_memory_row: Could not parse MEMORY "
        "line: FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 1M - 16K (line 3)"
    ) in out
    assert (
        "Note: linker file: warning gnu_ld.missing_sections: No section placement rules "
        "were detected in linker script."
    ) in out
    payload = read_json(tmp_path / "quelmark-report.json")
    assert "EXTRA" in {r["name"] for r in payload["regions"]}


def test_icf_and_dwarf_inputs_go_to_their_readers(tmp_path, capsys):
    icf = tmp_path / "firmware.icf"
    icf.write_text("define symbol __size = 0x100;\n")
    dwarf = tmp_path / "firmware.debug"
    dwarf.write_bytes(b"\x00")
    status = main(
        ["analyze", "--map", str(EXAMPLE_MAP), "--linker", str(icf), "--dwarf", str(dwarf)]
    )
    out = capsys.readouterr().out
    assert status == EXIT_OK
    assert "Toolchain: iar" in out.splitlines()  # the ICF file names the toolchain
    for kind, module in (
        ("linker", "quelmark.parsers.linker.icf_reader"),
        ("DWARF", "quelmark.parsers.dwarf_reader"),
    ):
        if importlib.util.find_spec(module) is None:
            assert f"Note: {kind} file not read: the " in out
        else:
            assert f"Note: {kind} file: " in out


def test_command_line_usage_error_exits_2_without_traceback():
    proc = subprocess.run(
        [sys.executable, "-m", "quelmark.cli", "analyze"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert proc.returncode == EXIT_USAGE
    assert "Traceback" not in proc.stderr
    assert "--map" in proc.stderr


def test_missing_file_from_installed_command_has_no_traceback(tmp_path, quelmark_command):
    proc = subprocess.run(
        [quelmark_command, "analyze", "--map", str(tmp_path / "gone.map")],
        capture_output=True,
        text=True,
        check=False,
    )
    assert proc.returncode == EXIT_USAGE
    assert proc.stderr.startswith("quelmark: error: cannot read map file")
    assert "Traceback" not in proc.stderr


def test_help_documents_exit_statuses():
    proc = subprocess.run(
        [sys.executable, "-m", "quelmark.cli", "analyze", "--help"],
        capture_output=True,
        text=True,
        check=True,
    )
    for line in (
        "0  the analysis ran",
        "1  the policy verdict is blocking",
        "2  usage or input error",
    ):
        assert line in proc.stdout
    for option in ("--map", "--linker", "--elf", "--toolchain", "--config", "--target"):
        assert option in proc.stdout


OVERFLOWING_MAP = ROOT / "tests" / "fixtures" / "overflowing_ram.map"


@pytest.mark.parametrize(
    ("config_text", "status", "expected"),
    [
        pytest.param(
            None,
            1,
            "  error overflow.RAM: Region overflow detected [blocking]",
            id="overflow_blocks_by_default",
        ),
        pytest.param(
            "[policies]\nfail_on_overflow = false\n",
            0,
            "  error overflow.RAM: Region overflow detected",
            id="overflow_allowed_by_switch",
        ),
        pytest.param(
            '[policies]\nsuppress_issue_ids = ["overflow.RAM"]\n',
            0,
            "  suppressed overflow.RAM: Region overflow detected (issue_id:overflow.RAM)",
            id="overflow_suppressed_by_id",
        ),
    ],
)
def test_exit_status_follows_the_verdict(tmp_path, capsys, config_text, status, expected):
    args = ["analyze", "--map", str(OVERFLOWING_MAP)]
    if config_text is not None:
        config = tmp_path / "quelmark.toml"
        config.write_text(config_text)
        args += ["--config", str(config)]
    assert main(args) == status
    lines = capsys.readouterr().out.splitlines()
    assert expected in lines
    verdict = "blocking" if status == 1 else "not blocking"
    assert any(
        line.startswith("Issues (") and line.endswith(f"verdict: {verdict}):") for line in lines
    )


PAST_FLOAT = "2" + "0" * 308  # a whole number of bytes no float holds


@pytest.mark.parametrize(
    "setting",
    [
        f"[policies.partition_max_bytes]\nFLASH = {PAST_FLOAT}",
        f"ota_slot_a_max_bytes = {PAST_FLOAT}",
        f"ota_slot_b_max_bytes = {PAST_FLOAT}",
    ],
    ids=["partition_limit", "slot_a_capacity", "slot_b_capacity"],
)
def test_byte_limit_past_the_float_range_is_answered(tmp_path, capsys, setting):
    (tmp_path / "quelmark.toml").write_text(f"[policies]\nota_warn_ratio = 0.9\n{setting}\n")
    status = main(["analyze", "--map", str(OVERFLOWING_MAP), "--config", "quelmark.toml"])
    captured = capsys.readouterr()
    assert (status, captured.err) == (1, "")  # the overflow of RAM blocks, nothing else
    assert "partition_" not in captured.out and "ota_" not in captured.out


def test_example_config_reports_budget_and_near_capacity(capsys):
    config = ROOT / "examples" / "quelmark.toml"
    assert main(["analyze", "--map", str(EXAMPLE_MAP), "--config", str(config)]) == EXIT_OK
    lines = capsys.readouterr().out.splitlines()
    assert "Issues (2 active, 0 suppressed; verdict: not blocking):" in lines
    assert "  warning budget.RAM: Region budget threshold exceeded" in lines
    assert "  warning near_capacity.RAM: Region near capacity" in lines


def test_installed_command_exits_1_on_a_blocking_verdict(quelmark_command):
    proc = subprocess.run(
        [quelmark_command, "analyze", "--map", str(OVERFLOWING_MAP)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert proc.returncode == 1
    assert "overflow.RAM" in proc.stdout and proc.stderr == ""


BASELINE_MAP = ROOT / "examples" / "baseline" / "firmware.map"


def write_reports(tmp_path):
    current, baseline = tmp_path / "current.json", tmp_path / "baseline.json"
    for map_path, out in ((EXAMPLE_MAP, current), (BASELINE_MAP, baseline)):
        assert main(["analyze", "--map", str(map_path), "--json-out", str(out)]) == EXIT_OK
    return current, baseline


def test_diff_of_two_example_builds(tmp_path, capsys):
    current, baseline = write_reports(tmp_path)
    capsys.readouterr()
    diff_out = tmp_path / "diffs" / "diff.json"
    assert main(["diff", str(current), str(baseline), "--json-out", str(diff_out)]) == EXIT_OK
    lines = capsys.readouterr().out.splitlines()
    assert lines[:6] == [
        "Quelmark Diff Summary",
        "Status: ok",
        "Current schema: 1",
        "Baseline schema: 1",
        "Flash delta: 16 B",
        "RAM delta: 8192 B",
    ]
    assert lines[6:8] == ["Top Regressions:", "- region:RAM delta=0.0625"]
    assert lines[-2:] == ["Diff Outputs:", f"- json: {diff_out}"]
    diff = read_json(diff_out)
    assert diff["regions"]["RAM"]["delta"] == 0.0625
    assert diff["ram_delta_bytes"] == 8192


def test_diff_of_reports_with_different_schemas_is_refused(tmp_path, capsys):
    current, baseline = write_reports(tmp_path)
    payload = read_json(baseline)
    payload["metadata"]["schema_version"] = "0"
    baseline.write_text(json.dumps(payload))
    capsys.readouterr()
    assert main(["diff", str(current), str(baseline)]) == EXIT_USAGE
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "Status: schema_mismatch"
    assert lines[-1].startswith("Schema error: report schema versions differ")


@pytest.mark.parametrize(
    ("content", "message"),
    [
        pytest.param(None, "cannot read report", id="missing_report"),
        pytest.param("{not json", "is not valid JSON", id="malformed_report"),
        pytest.param("[1, 2]", "is not a JSON report", id="report_not_an_object"),
    ],
)
def test_diff_input_errors_exit_2_with_one_line(tmp_path, capsys, content, message):
    current, _ = write_reports(tmp_path)
    broken = tmp_path / "broken.json"
    if content is not None:
        broken.write_text(content)
    capsys.readouterr()
    assert main(["diff", str(current), str(broken)]) == EXIT_USAGE
    err = capsys.readouterr().err
    assert err.startswith("quelmark: error: ") and err.count("\n") == 1 and message in err


def test_unwritable_report_path_exits_2(tmp_path, capsys):
    blocker = tmp_path / "file"
    blocker.write_text("")
    status = main(["analyze", "--map", str(EXAMPLE_MAP), "--json-out", str(blocker / "r.json")])
    assert status == EXIT_USAGE
    assert capsys.readouterr().err.startswith("quelmark: error: cannot write JSON report")


# ---- diagnostics archive and usage event ----

ARCHIVE_ENTRIES = [
    "manifest.json", "environment.json", "config_snapshot.json", "input_metadata.json",
    "parser_diagnostics.json", "analysis_timing.json", "report_summary.json", "errors.json",
]  # fmt: skip


def read_archive(path):
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        texts = {name: archive.read(name).decode() for name in names}
    return (
        names,
        {name: loads_strict(text) for name, text in texts.items()},
        "".join(texts.values()),
    )


def test_analyze_writes_the_diagnostics_archive(tmp_path, monkeypatch, capsys):
    # A home of its own, so the example map lies outside it wherever the checkout is
    # (a developer's clone under ~ would show it as ~/...).
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    archive = tmp_path / "support" / "diag.zip"
    config = ROOT / "examples" / "quelmark.toml"
    status = main(["analyze", "--map", str(EXAMPLE_MAP), "--config", str(config),
                   "--target", "demo", "--diag-archive", str(archive)])  # fmt: skip
    out = capsys.readouterr().out.splitlines()
    assert status == EXIT_OK
    outputs = out[out.index("Report Outputs:") + 1 :][:2]
    assert outputs == [f"- diag_archive: {archive}", "- json: quelmark-report.json"]
    names, entries, text = read_archive(archive)
    assert names == ARCHIVE_ENTRIES
    timings = entries["analysis_timing.json"]["timings_seconds"]
    assert list(timings) == [
        "analysis",
        "normalize",
        "parse",
        "policies",
        "reports",
        "visualization",
    ]
    assert all(isinstance(seconds, float) and seconds >= 0 for seconds in timings.values())
    parsed = entries["parser_diagnostics.json"]["payload"]["map"]
    assert parsed["path"] == "<abs>/firmware.map"
    assert parsed["raw_tree"]["detected_symbols"] == 29
    assert parsed["diagnostics"] == []  # every loaded section of the example has a region
    summary = entries["report_summary.json"]
    assert (summary["target_name"], summary["total_ram"]) == ("demo", 37248)
    assert summary["issue_counts"] == {"error": 0, "warning": 2, "info": 0}
    assert entries["config_snapshot.json"]["config"]["budgets"] == {
        "flash": {"FLASH": 0.75}, "ram": {"RAM": 0.25}
    }  # fmt: skip
    assert entries["errors.json"] == {"errors": []}
    assert str(ROOT) not in text and str(tmp_path) not in text


@pytest.mark.parametrize(
    ("args", "config_text", "error_type"),
    [
        pytest.param(["--map", "no/such.map"], None, "InputError", id="missing_map"),
        pytest.param(["--map", str(EXAMPLE_MAP), "--config", "quelmark.toml"],
                     '[telemetry]\nendpoint = "file:///etc/passwd"\n', "ConfigError",
                     id="refused_telemetry_endpoint"),
    ],
)  # fmt: skip
def test_failed_run_still_writes_the_archive(tmp_path, capsys, args, config_text, error_type):
    if config_text is not None:
        (tmp_path / "quelmark.toml").write_text(config_text)
    status = main(["analyze", *args, "--diag-archive", "diag.zip"])
    err = capsys.readouterr().err
    assert status == EXIT_USAGE
    assert err.count("\n") == 1 and err.rstrip().endswith("(diagnostics archive: diag.zip)")
    names, entries, _ = read_archive(tmp_path / "diag.zip")
    assert names == ARCHIVE_ENTRIES
    [error] = entries["errors.json"]["errors"]
    assert error["type"] == error_type
    # The archive quotes the path given as its own form, below the working directory.
    assert f"quelmark: error: {error['message'].replace('$WORKDIR/', '')} (diag" in err
    assert entries["report_summary.json"] == {"status": "not_available"}


def fail(*args, **kwargs):
    raise RuntimeError("broken\ninvariant")


FAULT_LINE = (
    "quelmark: internal error: RuntimeError: broken invariant (diagnostics archive: diag.zip)\n"
)


# Where a fault of quelmark itself ends the run, and what the run got to by then:
# the phases timed and whether the report was assembled.
FAULTS = {
    "reading_the_configuration": ("quelmark.cli.load_config", [], False),
    "normalising": ("quelmark.pipeline._normalize", ["normalize", "parse"], False),
    "evaluating_the_policies": (
        "quelmark.pipeline.evaluate_policies",
        ["analysis", "normalize", "parse", "policies"],
        True,
    ),
    "printing_the_summary": (
        "quelmark.cli.render_analysis_console",
        ["analysis", "normalize", "parse", "policies", "reports", "visualization"],
        True,
    ),
}


@pytest.mark.parametrize(("step", "phases", "has_report"), FAULTS.values(), ids=FAULTS.keys())
def test_internal_error_still_writes_the_archive_with_the_error(
    monkeypatch, tmp_path, capsys, step, phases, has_report
):
    monkeypatch.setattr(step, fail)
    status = main(["analyze", "--map", str(OVERFLOWING_MAP), "--diag-archive", "diag.zip"])
    assert status == EXIT_INTERNAL
    assert capsys.readouterr().err == FAULT_LINE
    names, entries, _ = read_archive(tmp_path / "diag.zip")
    assert names == ARCHIVE_ENTRIES
    assert entries["errors.json"] == {
        "errors": [{"type": "RuntimeError", "message": "broken\ninvariant"}]
    }
    assert sorted(entries["analysis_timing.json"]["timings_seconds"]) == phases
    parsed = entries["parser_diagnostics.json"]["payload"]
    assert list(parsed) == (["map", "notes"] if phases else ["notes"])
    summary = entries["report_summary.json"]
    assert (summary.get("total_ram") == 384) is has_report


# The archive's own writing failing after the fault: the fault is still the
# line's subject and the status stays 3.
ARCHIVE_FAILURES = {
    "file_system_error": (
        OSError(errno.ENOSPC, "No space left on device"),
        "; cannot write diagnostics archive 'diag.zip': No space left on device",
    ),
    "fault_of_the_archive": (
        ValueError("unwritable value"),
        "; cannot write diagnostics archive 'diag.zip': internal error ValueError",
    ),
}


@pytest.mark.parametrize(("error", "told"), ARCHIVE_FAILURES.values(), ids=ARCHIVE_FAILURES.keys())
def test_internal_error_whose_archive_cannot_be_written(monkeypatch, tmp_path, capsys, error, told):
    def fail_to_export(*args, **kwargs):
        raise error

    monkeypatch.setattr("quelmark.pipeline._normalize", fail)
    monkeypatch.setattr("quelmark.outputs.run_archive.export_diag_archive", fail_to_export)
    status = main(["analyze", "--map", str(OVERFLOWING_MAP), "--diag-archive", "diag.zip"])
    assert status == EXIT_INTERNAL
    assert capsys.readouterr().err == (
        f"quelmark: internal error: RuntimeError: broken invariant{told}\n"
    )
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("archive", "error", "status"),
    [
        pytest.param("fw.map", RuntimeError("broken"), EXIT_USAGE, id="refused_before_the_run"),
        pytest.param("diag.zip", KeyboardInterrupt(), 130, id="ctrl_c"),
        pytest.param("diag.zip", MemoryError(), EXIT_USAGE, id="out_of_memory"),
    ],
)
def test_no_archive_after_a_refusal_ctrl_c_or_memory_running_out(
    monkeypatch, tmp_path, archive, error, status
):
    def stop(*args, **kwargs):
        raise error

    (tmp_path / "fw.map").write_bytes(OVERFLOWING_MAP.read_bytes())
    monkeypatch.setattr("quelmark.pipeline._normalize", stop)
    assert main(["analyze", "--map", "fw.map", "--diag-archive", archive]) == status
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fw.map"]
    assert (tmp_path / "fw.map").read_bytes() == OVERFLOWING_MAP.read_bytes()


# A fault put into the installed package's run, in a process of its own.
FAULTY_RUN = """
import sys
import quelmark.pipeline
def fail(*args, **kwargs):
    raise RuntimeError("broken invariant")
quelmark.pipeline.evaluate_policies = fail
from quelmark.cli import main
sys.exit(main(sys.argv[1:]))
"""


def test_process_ending_in_an_internal_error_leaves_the_archive(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-c", FAULTY_RUN, "analyze", "--map", str(OVERFLOWING_MAP),
         "--diag-archive", "diag.zip"],
        capture_output=True, text=True, check=False, cwd=tmp_path,
    )  # fmt: skip
    assert proc.returncode == EXIT_INTERNAL
    assert proc.stderr == FAULT_LINE
    _, entries, _ = read_archive(tmp_path / "diag.zip")
    assert entries["errors.json"]["errors"] == [
        {"type": "RuntimeError", "message": "broken invariant"}
    ]


def test_map_that_yields_nothing_still_writes_the_archive_with_its_reading(tmp_path, capsys):
    (tmp_path / "notes.txt").write_text("not a map\n")
    status = main(["analyze", "--map", "notes.txt", "--diag-archive", "diag.zip"])
    err = capsys.readouterr().err
    message = (
        "map file 'notes.txt' holds nothing the map readers read "
        "(no memory region, section or symbol)"
    )
    assert status == EXIT_USAGE
    assert err == f"quelmark: error: {message} (diagnostics archive: diag.zip)\n"
    assert not (tmp_path / "quelmark-report.json").exists()
    names, entries, _ = read_archive(tmp_path / "diag.zip")
    assert names == ARCHIVE_ENTRIES
    archived = message.replace("'notes.txt'", "'$WORKDIR/notes.txt'")
    assert entries["errors.json"] == {"errors": [{"type": "InputError", "message": archived}]}
    payload = entries["parser_diagnostics.json"]["payload"]
    assert payload["map"]["raw_tree"] == {
        "line_count": 1, "detected_regions": 0, "detected_sections": 0, "detected_symbols": 0
    }  # fmt: skip
    assert [d["code"] for d in payload["map"]["diagnostics"]] == [
        "gnu_map.missing_memory_regions",
        "gnu_map.missing_sections",
    ]
    assert payload["notes"] == [
        "map file: warning gnu_map.missing_memory_regions: No memory-region declarations were "
        "detected in MAP file.",
        "map file: warning gnu_map.missing_sections: No output section lines were detected in "
        "MAP file.",
    ]
    assert list(entries["analysis_timing.json"]["timings_seconds"]) == ["parse"]
    assert entries["report_summary.json"] == {"status": "not_available"}


def test_map_of_nothing_to_analyse_still_writes_the_archive_with_its_reading(tmp_path, capsys):
    # Its one section is not loaded: the reader reads it, the build model drops it.
    (tmp_path / "fw.map").write_text(".comment        0x0000000000000000       0x12\n")
    status = main(["analyze", "--map", "fw.map", "--diag-archive", "diag.zip"])
    message = "nothing to analyse in map file 'fw.map': no memory region and no loaded section"
    assert status == EXIT_USAGE
    err = capsys.readouterr().err
    assert err == f"quelmark: error: {message} (diagnostics archive: diag.zip)\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["diag.zip", "fw.map"]
    names, entries, _ = read_archive(tmp_path / "diag.zip")
    assert names == ARCHIVE_ENTRIES
    [error] = entries["errors.json"]["errors"]
    assert error["type"] == "InputError"
    # The map's path as the archive writes paths; the rest as told.
    quoted, rest = message.split("fw.map", 1)
    assert error["message"].startswith(quoted) and error["message"].endswith(f"fw.map{rest}")
    raw_tree = entries["parser_diagnostics.json"]["payload"]["map"]["raw_tree"]
    assert (raw_tree["detected_regions"], raw_tree["detected_sections"]) == (0, 1)
    timings = entries["analysis_timing.json"]["timings_seconds"]
    assert set(timings) == {"parse", "normalize"}
    assert entries["report_summary.json"] == {"status": "not_available"}


@pytest.mark.parametrize("home_name", ["jdoe", "j'doe", "j doe"])
def test_archive_keeps_no_home_path_given_on_the_command_line(
    tmp_path, monkeypatch, capsys, home_name
):
    home = tmp_path / "home" / home_name
    home.mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    target = ["--target", f"{home}/proj/board"]
    status = main(["analyze", "--map", str(EXAMPLE_MAP), *target, "--diag-archive", "ok.zip"])
    assert status == EXIT_OK
    _, entries, ok_text = read_archive(tmp_path / "ok.zip")
    assert entries["input_metadata.json"]["target_name"] == "~/proj/board"
    assert entries["report_summary.json"]["target_name"] == "~/proj/board"
    # An unknown toolchain is refused, and the archive of the failed run is written.
    status = main(["analyze", "--map", str(EXAMPLE_MAP), *target,
                   "--toolchain", f"{home}/gcc", "--diag-archive", "refused.zip"])  # fmt: skip
    assert status == EXIT_USAGE
    assert capsys.readouterr().err.rstrip().endswith("(diagnostics archive: refused.zip)")
    _, entries, refused_text = read_archive(tmp_path / "refused.zip")
    metadata = entries["input_metadata.json"]
    assert (metadata["target_name"], metadata["toolchain_hint"]) == ("~/proj/board", "~/gcc")
    [error] = entries["errors.json"]["errors"]
    assert error["message"].startswith(("unknown toolchain '~/gcc'", 'unknown toolchain "~/gcc"'))
    for text in (ok_text, refused_text):
        assert str(tmp_path) not in text and "doe" not in text


@pytest.mark.parametrize("home_name", ["jane doe", "jane\u00a0doe"])
def test_archive_of_a_missing_map_below_a_home_with_a_space(
    tmp_path, monkeypatch, capsys, home_name
):
    home = tmp_path / "home" / home_name
    home.mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    status = main(["analyze", "--map", f"{home}/fw/nosuch.map", "--diag-archive", "diag.zip"])
    assert status == EXIT_USAGE
    # The console line is the user's own and names the path in full.
    assert f"'{home}/fw/nosuch.map'" in capsys.readouterr().err
    _, entries, text = read_archive(tmp_path / "diag.zip")
    assert entries["input_metadata.json"]["map_path"] == "~/fw/nosuch.map"
    [error] = entries["errors.json"]["errors"]
    assert error["message"] == "cannot read map file '~/fw/nosuch.map': No such file or directory"
    assert "jane" not in text and str(home) not in text and str(tmp_path) not in text


# Folders outside home and the working directory with a quote in their names that
# no letter follows: the error quotes the missing file's path, and the archive
# shows its last name alone.
@pytest.mark.parametrize("folder", ["v1'", "o'.bak", "x,'y"])
@pytest.mark.parametrize("option", ["--map", "--linker", "--elf", "--config"])
def test_archive_of_a_missing_input_in_a_folder_with_a_quote_in_its_name(
    tmp_path, monkeypatch, capsys, folder, option
):
    for name in ("home", "work"):
        (tmp_path / name).mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path / "work")
    missing = tmp_path / "opt" / folder / "nosuch.in"
    given = [] if option == "--map" else ["--map", str(EXAMPLE_MAP)]
    status = main(["analyze", *given, option, str(missing), "--diag-archive", "diag.zip"])
    assert status == EXIT_USAGE
    assert str(missing) in capsys.readouterr().err
    _, entries, text = read_archive(tmp_path / "work" / "diag.zip")
    [error] = entries["errors.json"]["errors"]
    assert "<abs>/nosuch.in" in error["message"]
    assert folder not in text and str(tmp_path) not in text


def test_run_from_a_removed_working_directory_writes_the_archive(
    tmp_path, monkeypatch, quelmark_command
):
    # The directory the run started in is removed first; every path given is absolute,
    # and none lies below home.
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    # The installed command runs under this interpreter: in a checkout whose path holds
    # white space its launcher is a shell script, and the shell itself complains about
    # the missing directory.
    odd = tmp_path / "jane,doe" / "proj"
    odd.mkdir(parents=True)
    (odd / "fw.map").write_bytes(EXAMPLE_MAP.read_bytes())
    (tmp_path / "gone").mkdir()
    args = ["analyze", "--map", f"{odd}/fw.map", "--json-out", f"{tmp_path}/r.json",
            "--diag-archive", f"{tmp_path}/d.zip"]  # fmt: skip
    proc = subprocess.run(
        ["sh", "-c", 'cd "$0" && rmdir "$0" && exec "$@"', tmp_path / "gone", sys.executable,
         quelmark_command, *args],
        capture_output=True, text=True, check=False,
    )  # fmt: skip
    assert (proc.returncode, proc.stderr) == (0, "")
    _, entries, text = read_archive(tmp_path / "d.zip")
    assert entries["input_metadata.json"]["map_path"] == "<abs>/fw.map"
    assert entries["parser_diagnostics.json"]["payload"]["map"]["path"] == "<abs>/fw.map"
    assert str(tmp_path) not in text and "jane" not in text


def test_archive_that_cannot_be_written_is_an_error(tmp_path, capsys):
    (tmp_path / "taken").write_text("a file where a directory is needed")
    status = main(["analyze", "--map", str(EXAMPLE_MAP), "--diag-archive", "taken/diag.zip"])
    err = capsys.readouterr().err
    assert status == EXIT_USAGE
    assert err.startswith("quelmark: error: cannot write diagnostics archive 'taken/diag.zip'")


def telemetry_config(tmp_path, endpoint):
    config = tmp_path / "telemetry.toml"
    config.write_text(f'[telemetry]\nenabled = true\nendpoint = "{endpoint}"\n')
    return config


def test_analyze_and_diff_each_send_one_usage_event(tmp_path, receiver, capsys):
    server = receiver()
    config = str(telemetry_config(tmp_path, server.url))
    current = tmp_path / "current.json"
    assert main(["analyze", "--map", str(EXAMPLE_MAP), "--config", config,
                 "--json-out", str(current)]) == EXIT_OK  # fmt: skip
    assert main(["analyze", "--map", "gone.map", "--config", config]) == EXIT_USAGE
    assert main(["diff", str(current), str(current), "--config", config]) == EXIT_OK
    events = [json.loads(request[3]) for request in server.requests]
    assert [request[0] for request in server.requests] == ["POST"] * 3
    assert [(e["event"], e["payload"]["command"], e["payload"]["exit_code"]) for e in events] == [
        ("analyze", "analyze", 0), ("analyze", "analyze", 2), ("diff", "diff", 0)
    ]  # fmt: skip
    for event in events:
        assert list(event["payload"]) == ["version", "command", "runtime_ms", "exit_code"]
        assert isinstance(event["payload"]["runtime_ms"], int)


def test_no_usage_event_without_opt_in(tmp_path, receiver):
    server = receiver()
    config = tmp_path / "quelmark.toml"
    config.write_text(f'[telemetry]\nendpoint = "{server.url}"\n')
    assert main(["analyze", "--map", str(EXAMPLE_MAP), "--config", str(config)]) == EXIT_OK
    assert server.requests == []


def test_unreachable_receiver_does_not_change_the_run(tmp_path, no_proxies, capsys):
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    config = telemetry_config(tmp_path, f"http://127.0.0.1:{port}/e")
    assert main(["analyze", "--map", str(EXAMPLE_MAP), "--config", str(config)]) == EXIT_OK
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("command", ["analyze", "diff"])
@pytest.mark.parametrize(
    "behaviour",
    [
        "dribble",
        "endless_headers",
        "slow_redirect",
        "redirect_longer_than_memory",
        "redirect_longer_than_any_index",
        "redirect_to_a_huge_port",
    ],
)
def test_slow_or_odd_receiver_changes_nothing_and_holds_the_run_for_about_a_second(
    tmp_path, odd_receiver, capsys, command, behaviour
):
    """The first three would hold the run for 9 s to 50 s if the post's timeout
    applied to each step, the others end it with an error of their numbers; the
    bound is loose for a busy machine."""
    current, baseline = write_reports(tmp_path)
    capsys.readouterr()
    server = odd_receiver(behaviour)
    config = str(telemetry_config(tmp_path, server.url()))
    if command == "analyze":
        args = ["analyze", "--map", str(EXAMPLE_MAP), "--config", config]
    else:
        args = ["diff", str(current), str(baseline), "--config", config]
    started = time.monotonic()
    assert main(args) == EXIT_OK
    assert time.monotonic() - started < 5.0
    captured = capsys.readouterr()
    assert captured.err == ""
    assert captured.out.startswith("Quelmark Diff Summary" if command == "diff" else "Quelmark")
    assert server.requests and server.requests[0].startswith(b"POST /v1/events ")


def _link_to_nothing(path):
    path.symlink_to("moved.toml")


def _link_loop(path):
    path.symlink_to(path.name)


DEFAULT_CONFIG_UNREADABLE = [
    pytest.param(_link_to_nothing, "No such file or directory", id="link_to_nothing"),
    pytest.param(_link_loop, "Too many levels of symbolic links", id="link_loop"),
    pytest.param(Path.mkdir, "Is a directory", id="directory"),
]


@pytest.mark.parametrize(("make", "reason"), DEFAULT_CONFIG_UNREADABLE)
def test_default_config_that_cannot_be_read_stops_analyze(tmp_path, capsys, make, reason):
    """Its budgets and policies were meant to apply: the run stops as for an
    unreadable --config, and an earlier report stays as it was."""
    make(tmp_path / "quelmark.toml")
    earlier = tmp_path / "quelmark-report.json"
    earlier.write_text('{"earlier": true}')
    assert main(["analyze", "--map", str(EXAMPLE_MAP)]) == EXIT_USAGE
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == (
        f"quelmark: error: quelmark.toml: cannot read configuration file: {reason}\n"
    )
    assert earlier.read_text() == '{"earlier": true}'


def test_diff_warns_of_a_default_config_that_links_to_nothing(tmp_path, capsys):
    current, baseline = write_reports(tmp_path)
    capsys.readouterr()
    _link_to_nothing(tmp_path / "quelmark.toml")
    assert main(["diff", str(current), str(baseline)]) == EXIT_OK
    captured = capsys.readouterr()
    assert captured.out.startswith("Quelmark Diff Summary")
    assert captured.err == (
        "quelmark: warning: quelmark.toml: cannot read configuration file: "
        "No such file or directory (no usage event is sent)\n"
    )


def test_diff_never_writes_through_a_default_config_that_links_to_nothing(tmp_path, capsys):
    current, baseline = write_reports(tmp_path)
    capsys.readouterr()
    _link_to_nothing(tmp_path / "quelmark.toml")
    args = ["diff", str(current), str(baseline), "--json-out", "quelmark.toml"]
    assert main(args) == EXIT_USAGE
    assert capsys.readouterr().err == (
        "quelmark: error: --json-out 'quelmark.toml' is the configuration file "
        "'quelmark.toml': an output never replaces an input\n"
    )
    assert not (tmp_path / "moved.toml").exists()


def test_diff_with_a_broken_config_still_compares(tmp_path, capsys):
    current, baseline = write_reports(tmp_path)
    capsys.readouterr()
    (tmp_path / "quelmark.toml").write_text("[telemetry]\nenabled = 'yes'\n")
    assert main(["diff", str(current), str(baseline)]) == EXIT_OK
    captured = capsys.readouterr()
    assert captured.out.startswith("Quelmark Diff Summary")
    assert "telemetry.enabled" in captured.err and "no usage event is sent" in captured.err


def test_report_carries_the_memory_view_and_the_baseline_comparison(tmp_path, capsys):
    _, baseline = write_reports(tmp_path)
    config = ROOT / "examples" / "quelmark.toml"
    out = tmp_path / "with-baseline.json"
    assert (
        main(
            [
                "analyze",
                "--map",
                str(EXAMPLE_MAP),
                "--config",
                str(config),
                "--json-out",
                str(out),
                "--baseline",
                str(baseline),
            ]
        )
        == EXIT_OK
    )
    assert "Baseline Diff: ok" in capsys.readouterr().out
    report = read_json(out)
    view = report["visualization"]
    assert list(view)[:1] == ["address_format"] and len(view) == 13
    assert view["features"] == {"relationship_graph_enabled": True, "sankey_enabled": True}
    assert set(view["relationships"]) == {"sankey", "graph"}
    assert [z["name"] for z in view["zone_contracts"]] == ["dma"]
    assert report["diff"]["status"] == "ok" and report["diff"]["ram_delta_bytes"] == 8192
    assert report["diff"]["regions"]["RAM"]["delta"] == 0.0625
    assert view["diff"]["status"] == "ok" and view["diff"]["top_growth"][0]["name"] == "RAM"
    assert report["inputs"]["baseline_json"] == str(baseline)


@pytest.mark.parametrize(
    ("content", "status"),
    [
        (None, "not_requested"),
        ("missing", "baseline_unreadable"),
        ("{not json", "baseline_unreadable"),
        ("[1]", "baseline_unreadable"),
        ('{"metadata": {"schema_version": "0"}}', "schema_mismatch"),
        ('{"metadata": {"schema_version": "1"}, "summary": 3}', "baseline_invalid"),
    ],
)
def test_baseline_that_cannot_be_compared_is_a_note(tmp_path, capsys, content, status):
    args = ["analyze", "--map", str(EXAMPLE_MAP), "--json-out", str(tmp_path / "r.json")]
    if content is not None:
        baseline = tmp_path / "baseline.json"
        if content != "missing":
            baseline.write_text(content)
        args += ["--baseline", str(baseline)]
    assert main(args) == EXIT_OK
    output = capsys.readouterr().out
    report = read_json(tmp_path / "r.json")
    assert report["diff"] == {"status": status}
    assert report["visualization"]["diff"]["status"] == status
    notes = [line for line in output.splitlines() if line.startswith("Note: baseline")]
    assert len(notes) == (0 if status == "not_requested" else 1)


# The digit limit of the host's integer texts, and the largest integer within it.
LIMIT = sys.get_int_max_str_digits()
BIG = 10**LIMIT - 1


def set_summary(key, value):
    return lambda report: report["summary"].update({key: value})


BASELINE_NUMBERS = {
    "total_whose_change_passes_the_digit_limit": (
        set_summary("total_flash", -BIG),
        f"summary.total_flash: its difference from this build has more than {LIMIT} digits",
    ),
    "ratio_whose_change_in_percent_overflows": (
        lambda report: report["summary"]["utilization_by_region"].update(RAM=1e308),
        "summary.utilization_by_region.RAM: its difference from this build is too large "
        "to write as a percentage",
    ),
    "section_sizes_summed_past_the_digit_limit": (
        lambda report: report.update(sections=[{"name": ".text", "size": BIG}] * 2),
        f"sections[1].size: its difference from this build has more than {LIMIT} digits",
    ),
    "total_past_the_digit_limit": (
        lambda report: report["summary"].update(total_ram="@"),
        f"summary.total_ram: an integer of more than {LIMIT} digits",
    ),
    "symbol_size_nan": (
        lambda report: report["symbols_summary"]["symbols"][0].update(size=float("nan")),
        "symbols_summary.symbols[0].size: expected an integer, got a number",
    ),
}


@pytest.mark.parametrize(("change", "note"), BASELINE_NUMBERS.values(), ids=BASELINE_NUMBERS.keys())
def test_baseline_whose_numbers_no_output_can_hold_is_invalid(tmp_path, capsys, change, note):
    _, baseline = write_reports(tmp_path)
    payload = read_json(baseline)
    change(payload)
    # "@" stands for an integer literal the host cannot read.
    baseline.write_text(json.dumps(payload).replace('"@"', "9" * (LIMIT + 1)))
    out = tmp_path / "r.json"
    capsys.readouterr()
    args = ["analyze", "--map", str(EXAMPLE_MAP), "--json-out", str(out), "--baseline"]
    assert main([*args, str(baseline)]) == EXIT_OK
    lines = capsys.readouterr().out.splitlines()
    assert "Baseline Diff: baseline_invalid" in lines
    assert [line for line in lines if line.startswith("Note: baseline")] == [
        f"Note: baseline not compared: report '{baseline}': {note}"
    ]
    report = read_json(out)
    assert report["diff"] == {"status": "baseline_invalid"}
    assert report["visualization"]["diff"]["status"] == "baseline_invalid"


def write_config(path, text):
    path.write_text(text)
    return str(path)


def write_with_version(path, version):
    path.write_text(json.dumps({"metadata": {"schema_version": version}}))
    return str(path)


def analyze_against_version(version):
    def args(tmp):
        return ["analyze", "--map", str(EXAMPLE_MAP), "--baseline",
                write_with_version(tmp / "b.json", version)]  # fmt: skip

    return args


def diff_of_versions(version):
    def args(tmp):
        return ["diff", *(write_with_version(tmp / name, version) for name in ("c.json", "b.json"))]

    return args


# Values shown to the user in words, never in the host's own notation.
MESSAGES = {
    "baseline_that_is_no_report": (
        analyze_against_version(None),
        "out",
        "Note: baseline not compared: report '{tmp}/b.json' has no schema version, "
        "this build '1'",
    ),
    "baseline_with_a_boolean_version": (
        analyze_against_version(True),
        "out",
        "Note: baseline not compared: report '{tmp}/b.json' has schema version true, "
        "this build '1'",
    ),
    "diff_of_versions_that_are_nan": (
        diff_of_versions(float("nan")),
        "out",
        "Schema error: report schema versions differ or are missing "
        "(current: NaN, baseline: NaN): the reports are not compared",
    ),
    "diff_of_versions_that_are_booleans": (
        diff_of_versions(True), "out", "Current schema: unknown"
    ),
    "config_value_that_is_an_array": (
        lambda tmp: ["analyze", "--map", str(EXAMPLE_MAP), "--config",
                     write_config(tmp / "q.toml", '[groups]\nApp = [["a", 1]]\n')],
        "err",
        "quelmark: error: {tmp}/q.toml: groups.App[0]: expected a string, got array ['a', 1]",
    ),
}  # fmt: skip


@pytest.mark.parametrize(("make_args", "stream", "line"), MESSAGES.values(), ids=MESSAGES.keys())
def test_messages_show_values_in_words(tmp_path, capsys, make_args, stream, line):
    main([*make_args(tmp_path)])
    captured = capsys.readouterr()
    assert line.format(tmp=tmp_path) in getattr(captured, stream).splitlines()


def test_baseline_with_a_region_and_sections_this_build_lacks(tmp_path, capsys):
    _, baseline = write_reports(tmp_path)
    payload = read_json(baseline)
    payload["summary"]["utilization_by_region"] = {"OLD_RAM": 0.5}
    payload["sections"] = [1, {"name": ".gone", "size": 64}]
    baseline.write_text(json.dumps(payload))
    out = tmp_path / "r.json"
    args = ["analyze", "--map", str(EXAMPLE_MAP), "--json-out", str(out), "--baseline"]
    assert main([*args, str(baseline)]) == EXIT_OK
    diff = read_json(out)["diff"]
    assert diff["status"] == "ok"
    assert diff["regions"]["RAM"]["baseline"] == 0.0
    assert diff["regions"]["OLD_RAM"] == {"current": 0.0, "baseline": 0.5, "delta": -0.5}
    assert diff["sections"][".gone"] == {"delta_bytes": -64}


def test_report_may_not_overwrite_its_baseline(tmp_path, capsys):
    _, baseline = write_reports(tmp_path)
    before = baseline.read_bytes()
    args = ["analyze", "--map", str(EXAMPLE_MAP), "--baseline", str(baseline), "--json-out"]
    assert main([*args, str(baseline)]) == EXIT_USAGE
    assert baseline.read_bytes() == before


def test_icf_elf_and_dwarf_warnings_reach_the_console(tmp_path, capsys):
    icf = tmp_path / "firmware.icf"
    icf.write_text(
        "define symbol RAM_START = 0x20000000;\n"
        "define region RAM_region = mem:[from RAM_START size 0x20000];\n"
        "define region BAD = mem:[from 0 size 256K];\n"
    )
    elf = tmp_path / "firmware.elf"
    elf.write_bytes(b"\x7fELF\x01\x01")
    dwarf = tmp_path / "firmware.debug"
    dwarf.write_bytes(b"")
    status = main(
        [
            "analyze",
            "--map",
            str(EXAMPLE_MAP),
            "--linker",
            str(icf),
            "--elf",
            str(elf),
            "--dwarf",
            str(dwarf),
        ]
    )
    out = capsys.readouterr().out.splitlines()
    assert status == EXIT_OK
    assert "Toolchain: iar" in out
    assert (
        "Note: linker file: warning iar_icf.invalid_region_expression: Could not evaluate "
        "region BAD: invalid decimal literal (line 3)"
    ) in out
    assert (
        "Note: linker file: warning iar_icf.missing_placements: No placement rules were "
        "detected in IAR ICF script."
    ) in out
    assert (
        f"Note: ELF file: warning elf.truncated_header: ELF file {elf} has a truncated "
        "header (6 bytes). Continuing with partial metadata."
    ) in out
    assert (
        "Note: DWARF file: warning dwarf.not_implemented: DWARF parsing is not implemented "
        "yet; continuing without DWARF symbols."
    ) in out
    payload = read_json(tmp_path / "quelmark-report.json")
    assert "RAM_region" in {r["name"] for r in payload["regions"]}


def test_file_without_elf_magic_is_refused_with_one_line(tmp_path, capsys):
    not_elf = tmp_path / "firmware.bin"
    not_elf.write_bytes(b"ELF\x7f not an image")
    assert main(["analyze", "--map", str(EXAMPLE_MAP), "--elf", str(not_elf)]) == EXIT_USAGE
    err = capsys.readouterr().err.splitlines()
    assert err == [
        (
            f"quelmark: error: cannot read ELF file '{not_elf}': elf.invalid_magic: "
            f"Invalid ELF header in {not_elf}."
        )
    ]


def test_example_elf_is_read(capsys):
    elf = ROOT / "examples" / "firmware.elf"
    assert main(["analyze", "--map", str(EXAMPLE_MAP), "--elf", str(elf)]) == EXIT_OK
    out = capsys.readouterr().out
    assert "Note: ELF file" not in out  # a whole image: nothing to warn about
