"""What the ``quelmark`` command does with input it cannot use: one line on stderr,
an exit status CI can trust (1 is a blocking verdict and nothing else), no
traceback, and no file it was given replaced."""

import contextlib
import errno
import fcntl
import io
import json
import os
import pty
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import zipfile
from pathlib import Path

import pytest
from child_signals import stop_signals_as_by_default
from hypothesis import given, settings
from hypothesis import strategies as st
from reader_reference import corpus_files
from strict_json import read_json

from quelmark.cli import EXIT_BLOCKING, EXIT_INTERNAL, EXIT_OK, EXIT_USAGE, main
from quelmark.process import Terminated

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE_MAP = ROOT / "examples" / "firmware.map"
BASELINE_MAP = ROOT / "examples" / "baseline" / "firmware.map"
BLOCKING_MAP = ROOT / "tests" / "fixtures" / "overflowing_ram.map"


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    """The report payloads of the example build and of its previous release."""
    out = tmp_path_factory.mktemp("reports")
    payloads = []
    for map_path in (EXAMPLE_MAP, BASELINE_MAP):
        report = out / f"{len(payloads)}.json"
        assert main(["analyze", "--map", str(map_path), "--json-out", str(report)]) == EXIT_OK
        payloads.append(read_json(report))
    return payloads


@pytest.fixture(autouse=True)
def in_tmp_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def given_map():
    Path("fw.map").write_bytes(EXAMPLE_MAP.read_bytes())
    return ["analyze", "--map", "fw.map"]


def with_config(text):
    Path("q.toml").write_text(text)
    return [*given_map(), "--config", "q.toml"]


def diff_of(reports, change=None, text=None, change_baseline=None):
    """diff of current.json and baseline.json, the current one changed by `change`
    or replaced by `text`, the baseline changed by `change_baseline`."""
    current, baseline = json.loads(json.dumps(reports[0])), json.loads(json.dumps(reports[1]))
    for payload, edit in ((current, change), (baseline, change_baseline)):
        if edit is not None:
            edit(payload)
    Path("current.json").write_text(json.dumps(current) if text is None else text)
    Path("baseline.json").write_text(json.dumps(baseline))
    return ["diff", "current.json", "baseline.json"]


def set_ratio(value):
    return lambda r: r["summary"]["utilization_by_region"].update(RAM=value)


def set_size(value, name=None):
    def change(report):
        report["symbols_summary"]["symbols"][0].update(size=value)
        if name is not None:
            report["symbols_summary"]["symbols"][0].update(name=name)

    return change


def set_total(key, value):
    return lambda r: r["summary"].update({key: value})


# The digit limit of the host's integer texts, and the largest integer within it.
LIMIT = sys.get_int_max_str_digits()
BIG = 10**LIMIT - 1


def outputs(report, archive):
    return [*given_map(), "--json-out", report, "--diag-archive", archive]


def previous(name):
    Path(name).write_text("previous")
    return name


def read_only(name):
    Path(name).write_text("previous")
    Path(name).chmod(0o444)
    return name


def linked(kind, target, link):
    (os.symlink if kind == "symlink" else os.link)(target, link)
    return link


CASES = {
    # An output that is one of the run's inputs is refused before anything is read.
    "json_out_is_the_map": (
        lambda r: [*given_map(), "--json-out", "fw.map"],
        "--json-out 'fw.map' is the map file 'fw.map'",
    ),
    "json_out_links_to_the_map": (
        lambda r: [*given_map(), "--json-out", linked("symlink", "fw.map", "out.json")],
        "--json-out 'out.json' is the map file 'fw.map'",
    ),
    "json_out_is_a_hard_link_of_the_map": (
        lambda r: [*given_map(), "--json-out", linked("hard", "fw.map", "out.json")],
        "--json-out 'out.json' is the map file 'fw.map'",
    ),
    "json_out_is_the_config": (
        lambda r: [*with_config(""), "--json-out", "q.toml"],
        "--json-out 'q.toml' is the configuration file 'q.toml'",
    ),
    "json_out_is_the_config_found_in_the_directory": (
        lambda r: [*given_map(), "--json-out", linked("symlink", "fw.map", "quelmark.toml")],
        "--json-out 'quelmark.toml' is the map file 'fw.map'",
    ),
    # The shell's `>` refuses a file its owner made read-only; a run as root too.
    "json_out_read_only": (
        lambda r: [*given_map(), "--json-out", read_only("report.json")],
        "cannot write JSON report 'report.json': Permission denied",
    ),
    "diag_archive_read_only": (
        lambda r: [*given_map(), "--diag-archive", read_only("d.zip")],
        "cannot write diagnostics archive 'd.zip': Permission denied",
    ),
    "diff_json_out_read_only": (
        lambda r: [*diff_of(r), "--json-out", read_only("d.json")],
        "cannot write diff 'd.json': Permission denied",
    ),
    "diag_archive_is_the_config": (
        lambda r: [*with_config(""), "--diag-archive", "q.toml"],
        "--diag-archive 'q.toml' is the configuration file 'q.toml'",
    ),
    "diff_json_out_is_the_current_report": (
        lambda r: [*diff_of(r), "--json-out", "current.json"],
        "--json-out 'current.json' is the current report 'current.json'",
    ),
    "diff_json_out_links_to_the_baseline": (
        lambda r: [*diff_of(r), "--json-out", linked("symlink", "baseline.json", "d.json")],
        "--json-out 'd.json' is the baseline report 'baseline.json'",
    ),
    # Outputs that cannot all be written are refused before anything is read or
    # written: a map that is not there is not even looked at.
    "archive_is_the_report": (
        lambda r: ["analyze", "--map", "gone.map", "--json-out", "p", "--diag-archive", "p"],
        "--diag-archive 'p' is the file of --json-out 'p': each output needs a file of its own",
    ),
    "archive_links_to_the_report": (
        lambda r: outputs("out.json", linked("symlink", "out.json", "d.zip")),
        "--diag-archive 'd.zip' is the file of --json-out 'out.json'",
    ),
    "archive_is_a_hard_link_of_the_report": (
        lambda r: outputs(previous("out.json"), linked("hard", "out.json", "d.zip")),
        "--diag-archive 'd.zip' is the file of --json-out 'out.json'",
    ),
    "archive_is_a_directory": (
        lambda r: outputs(previous("out.json"), "."),
        "cannot write diagnostics archive '.': Is a directory",
    ),
    "report_under_a_file": (
        lambda r: outputs("fw.map/sub/r.json", "d.zip"),
        "cannot write JSON report 'fw.map/sub/r.json': Not a directory",
    ),
    "diff_json_out_is_a_directory": (
        lambda r: [*diff_of(r), "--json-out", "."],
        "cannot write diff '.': Is a directory",
    ),
    # One output inside the other: writing one would make the other impossible.
    "archive_inside_the_report_not_made_yet": (
        lambda r: outputs("new/r.json", "new/r.json/d.zip"),
        "--diag-archive 'new/r.json/d.zip' lies inside --json-out 'new/r.json': "
        "one output cannot be the directory of another",
    ),
    "report_inside_the_archive_not_made_yet": (
        lambda r: outputs("new/a/r.json", "new/a"),
        "--json-out 'new/a/r.json' lies inside --diag-archive 'new/a'",
    ),
    "archive_inside_the_report": (
        lambda r: outputs("out.json", "out.json/d.zip"),
        "--diag-archive 'out.json/d.zip' lies inside --json-out 'out.json'",
    ),
    "archive_inside_the_previous_report": (
        lambda r: outputs(previous("out.json"), "out.json/d.zip"),
        "cannot write diagnostics archive 'out.json/d.zip': Not a directory",
    ),
    # A path written as a directory names one, for every output.
    "report_with_a_trailing_slash": (
        lambda r: [*given_map(), "--json-out", "x/"],
        "cannot write JSON report 'x/': Is a directory",
    ),
    "archive_with_a_trailing_slash": (
        lambda r: outputs("out.json", "x/"),
        "cannot write diagnostics archive 'x/': Is a directory",
    ),
    "diff_json_out_with_a_trailing_slash": (
        lambda r: [*diff_of(r), "--json-out", "x/"],
        "cannot write diff 'x/': Is a directory",
    ),
    # What the host's parsers refuse in a configuration.
    "config_integer_past_the_digit_limit": (
        lambda r: with_config("[policies]\nota_slot_a_max_bytes = " + "1" * 4400 + "\n"),
        "q.toml: invalid TOML: an integer of more than 4300 digits",
    ),
    "config_arrays_nested_500_deep": (
        lambda r: with_config("[groups]\nx = " + "[" * 500 + "]" * 500 + "\n"),
        "q.toml: invalid TOML: arrays or tables nested too deeply",
    ),
    "config_table_path_2000_deep": (
        lambda r: with_config("[groups" + ".a" * 2000 + "]\n"),
        "q.toml: groups.a: expected an array of strings, got table {a = {a = {a = {a = {a = {a = "
        "{a = {a...",
    ),
    # Reports that cannot be read or compared.
    "report_nested_100000_deep": (
        lambda r: diff_of(r, text="[" * 100_000 + "]" * 100_000),
        "report 'current.json' is nested too deeply",
    ),
    "report_integer_of_5000_digits": (
        lambda r: diff_of(r, text='{"a": ' + "9" * 5000 + "}"),
        "report 'current.json': a: an integer of more than 4300 digits",
    ),
    "report_total_of_5000_digits": (
        lambda r: diff_of(
            r, text=json.dumps(r[0]).replace('"total_ram": 37248', '"total_ram": 9' + "0" * 4999)
        ),
        "report 'current.json': summary.total_ram: an integer of more than 4300 digits",
    ),
    # Numbers each report holds, whose changes no output can hold.
    "symbol_sizes_differing_past_the_digit_limit": (
        lambda r: diff_of(r, set_size(BIG, "big"), change_baseline=set_size(-BIG, "big")),
        "report 'current.json': symbols_summary.symbols[0].size: its difference from report "
        f"'baseline.json' has more than {LIMIT} digits",
    ),
    "totals_differing_past_the_digit_limit": (
        lambda r: diff_of(r, change_baseline=set_total("total_flash", -BIG)),
        "report 'baseline.json': summary.total_flash: its difference from report "
        f"'current.json' has more than {LIMIT} digits",
    ),
    "ratios_differing_by_infinity": (
        lambda r: diff_of(r, set_ratio(1.7e308), change_baseline=set_ratio(-1.7e308)),
        "report 'current.json': summary.utilization_by_region.RAM: its difference from report "
        "'baseline.json' is too large to write as a number",
    ),
    "region_named_with_a_line_break_and_no_ratio": (
        lambda r: diff_of(
            r, lambda p: p["summary"]["utilization_by_region"].update({"R\nAM": None})
        ),
        'summary.utilization_by_region."R\\nAM": expected a number, got null',
    ),
    "ratio_of_10_to_the_400": (
        lambda r: diff_of(r, set_ratio(10**400)),
        "summary.utilization_by_region.RAM: expected a finite ratio, got an integer of 401 digits",
    ),
    "ratio_1e400": (
        lambda r: diff_of(r, text=json.dumps(r[0]).replace('"RAM": 0.', '"RAM": 1e400, "X": 0.')),
        "summary.utilization_by_region.RAM: expected a finite ratio, got Infinity",
    ),
    "symbol_size_infinity": (
        lambda r: diff_of(r, set_size(float("inf"))),
        "symbols_summary.symbols[0].size: expected an integer, got a number",
    ),
    "symbol_size_nan": (
        lambda r: diff_of(r, set_size(float("nan"))),
        "symbols_summary.symbols[0].size: expected an integer, got a number",
    ),
    "summary_a_text": (
        lambda r: diff_of(r, lambda p: p.update(summary="x")),
        "report 'current.json': summary: expected an object, got a text",
    ),
    "summary_missing": (
        lambda r: diff_of(r, lambda p: p.pop("summary")),
        "report 'current.json': summary: missing",
    ),
}


def snapshot(directory):
    """Everything below `directory`: each file's bytes and inode, which a file
    replaced by renaming changes, each directory and link."""
    return {
        path: (path.read_bytes() if path.is_file() else None, path.lstat().st_ino)
        for path in sorted(directory.rglob("*"))
    }


@pytest.mark.parametrize(("make_args", "message"), CASES.values(), ids=CASES.keys())
def test_bad_input_is_one_line_and_status_2(tmp_path, capsys, reports, make_args, message):
    args = make_args(reports)
    given = snapshot(tmp_path)
    capsys.readouterr()
    status = main(args)
    captured = capsys.readouterr()
    assert status == EXIT_USAGE
    assert captured.err.startswith("quelmark: error: ") and captured.err.count("\n") == 1
    assert message in captured.err
    assert "Traceback" not in captured.err + captured.out
    assert snapshot(tmp_path) == given


# A tmpfs mounted in a mount namespace of the command's own ("$1"), given a file
# and a file its owner made read-only while writable, then mounted read-only:
# the system sees no mount, and it goes with the process.
READ_ONLY_MOUNT = """
dir=$1; shift
mount -t tmpfs -o size=1m tmpfs "$dir" && echo previous > "$dir/r.json" &&
  echo previous > "$dir/locked.json" && chmod 444 "$dir/locked.json" &&
  mount -o remount,ro "$dir" || exit 90
exec "$@"
"""


@pytest.fixture(scope="module")
def read_only_mount_runs(tmp_path_factory):
    """Skips where no file system can be mounted in a namespace of its own."""
    probe = tmp_path_factory.mktemp("probe")
    if shutil.which("unshare") is None:
        pytest.skip("no unshare command")
    proc = subprocess.run(
        ["unshare", "--mount", "sh", "-c", READ_ONLY_MOUNT, "sh", str(probe), "true"],
        capture_output=True, check=False,
    )  # fmt: skip
    if proc.returncode != 0:
        pytest.skip("no file system can be mounted here")


@pytest.mark.parametrize("name", ["r.json", "locked.json", "new.json", "new/r.json"])
def test_output_on_a_read_only_mount_gives_the_systems_reason(
    tmp_path, quelmark_command, read_only_mount_runs, name
):
    # The file system is told before permissions, as the system does.
    report = tmp_path / name
    proc = subprocess.run(
        ["unshare", "--mount", "sh", "-c", READ_ONLY_MOUNT, "sh", str(tmp_path),
         quelmark_command, "analyze", "--map", str(EXAMPLE_MAP), "--json-out", str(report)],
        capture_output=True, text=True, check=False,
    )  # fmt: skip
    assert (proc.returncode, proc.stderr) == (
        EXIT_USAGE,
        f"quelmark: error: cannot write JSON report '{report}': Read-only file system\n",
    )
    assert proc.stdout == ""


# ---- a map that yields nothing ----

# armlink's own listing, in brief: its banner, a load and an execution region
# heading, a section table and the symbol table.
ARMLINK_LISTING = """\
Component: ARM Compiler 5.06 update 7 (build 960) Tool: armlink [4d3601]

==============================================================================

Memory Map of the image

  Image Entry point : 0x080000c1

  Load Region LR_IROM1 (Base: 0x08000000, Size: 0x000000d0, Max: 0x00010000, ABSOLUTE)

    Execution Region ER_IROM1 (Exec base: 0x08000000, Load base: 0x08000000, \
Size: 0x000000d0, Max: 0x00010000, ABSOLUTE)

    Exec Addr    Load Addr    Size         Type   Attr      Idx    E Section Name        Object

    0x08000000   0x08000000   0x000000c0   Data   RO            3    RESET               startup.o
    0x080000c0   0x080000c0   0x00000010   Code   RO           12    i.main              main.o

==============================================================================

Image Symbol Table

    Global Symbols

    Symbol Name                              Value     Ov Type        Size  Object(Section)

    main                                     0x080000c1   Thumb Code    16  main.o(i.main)
"""
ARMLINK_BANNER = "Component: ARM Compiler 5.06 update 7 (build 960) Tool: armlink [4d3601]\n\n"
NOTHING_READ = "(no memory region, section or symbol)"


def holds_nothing(path):
    return f"map file '{path}' holds nothing the map readers read {NOTHING_READ}"


def armlink_listing(path):
    return f"map file '{path}' is armlink's own listing, whose form is not read {NOTHING_READ}"


def elf_image(path):
    return f"map file '{path}' is an ELF image, not a map: give it with --elf"


def written(name, content):
    def write(reports):
        Path(name).write_bytes(content.encode() if isinstance(content, str) else content)
        return name

    return write


def existing(path):
    return lambda reports: str(path)


def report_text(reports):
    # As the command writes its reports: sorted keys, an indent of 2.
    return written("report.json", json.dumps(reports[0], indent=2, sort_keys=True))(reports)


# How each map file is made, and the error it gets.
EMPTY_MAPS = {
    "random_bytes": (written("random.bin", random.Random(0).randbytes(4096)), holds_nothing),
    "empty_file": (written("empty.map", b""), holds_nothing),
    "dev_null": (existing(os.devnull), holds_nothing),
    "elf_image": (existing(ROOT / "examples" / "firmware.elf"), elf_image),
    "linker_script": (existing(ROOT / "examples" / "firmware.ld"), holds_nothing),
    "json_report": (report_text, holds_nothing),
    "armlink_listing": (written("listing.map", ARMLINK_LISTING), armlink_listing),
    # The Keil reader is chosen by the banner; the magic still tells the image.
    "elf_image_with_the_armlink_banner": (
        written("fw.axf", b"\x7fELF\x01\x01\x01" + bytes(8) + b"\n" + ARMLINK_BANNER.encode()),
        elf_image,
    ),
    **{
        f"corpus_{path.parent.name}_{path.stem}": (existing(path), expected)
        for kind, expected in (("keil_map", armlink_listing), ("elf", elf_image))
        for path in corpus_files(kind)
    },
}


@pytest.mark.parametrize(("make_map", "message"), EMPTY_MAPS.values(), ids=EMPTY_MAPS.keys())
def test_map_that_yields_nothing_is_an_input_error(tmp_path, capsys, reports, make_map, message):
    map_path = make_map(reports)
    previous("out.json")
    given_files = snapshot(tmp_path)
    capsys.readouterr()
    # With budgets configured, as a CI gate runs it: 0 B would pass them all.
    config = ROOT / "examples" / "quelmark.toml"
    status = main(["analyze", "--map", map_path, "--config", str(config), "--json-out", "out.json"])
    captured = capsys.readouterr()
    assert status == EXIT_USAGE
    assert captured.err == f"quelmark: error: {message(map_path)}\n"
    assert captured.out == ""
    assert snapshot(tmp_path) == given_files  # the previous report untouched, no other


# A map that yields anything runs: its file, the regions and sections of the
# report, and the reader's note on what it lacks.
YIELDING_MAPS = {
    "gnu_regions_alone": (
        "Memory Configuration\n\nName             Origin             Length             "
        "Attributes\nFLASH            0x08000000         0x00001000         xr\n",
        ["FLASH"],
        [],
        "gnu_map.missing_sections",
    ),
    "gnu_sections_alone": (
        ".text           0x08000000      0x200\n",
        [],
        [".text"],
        "gnu_map.missing_memory_regions",
    ),
    "keil_regions_alone": (
        ARMLINK_BANNER + "ER_IROM1 0x08000000 0x00010000\n",
        ["ER_IROM1"],
        [],
        "keil_map.missing_sections",
    ),
}


@pytest.mark.parametrize(
    ("text", "regions", "sections", "note"), YIELDING_MAPS.values(), ids=YIELDING_MAPS.keys()
)
def test_map_that_yields_regions_or_sections_alone_still_runs(
    capsys, text, regions, sections, note
):
    Path("fw.map").write_text(text)
    status = main(["analyze", "--map", "fw.map", "--json-out", "out.json"])
    captured = capsys.readouterr()
    assert status == EXIT_OK and captured.err == ""
    assert any(
        line.startswith(f"Note: map file: warning {note}: ") for line in captured.out.splitlines()
    )
    payload = read_json("out.json")
    assert [r["name"] for r in payload["regions"]] == regions
    assert [s["name"] for s in payload["sections"]] == sections


# A map of sections the image does not load, as GNU ld lists them at address 0.
COMMENT_MAP = (
    ".comment        0x0000000000000000       0x12\n"
    " .comment       0x0000000000000000       0x12 build/main.o\n"
)
# An ELF header with no program or section header: an image of no region.
BARE_ELF = (
    b"\x7fELF\x01\x01\x01" + bytes(9)
    + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, 0, 0, 0, 0, 52, 32, 0, 40, 0, 0)
)  # fmt: skip


def build_files(map_text, linker_text=None, elf_bytes=None, linker_name="fw.ld"):
    """The command's arguments over fw.map, and the linker file (fw.ld unless
    named) and fw.elf where given."""
    Path("fw.map").write_text(map_text)
    args = ["analyze", "--map", "fw.map"]
    if linker_text is not None:
        Path(linker_name).write_text(linker_text)
        args += ["--linker", linker_name]
    if elf_bytes is not None:
        Path("fw.elf").write_bytes(elf_bytes)
        args += ["--elf", "fw.elf"]
    return args


# Inputs whose build model holds no memory region and no section, though the map
# yields a section: (map, linker file, ELF image, how the message names them).
NOTHING_TO_ANALYSE = {
    "comment_section_alone": (COMMENT_MAP, None, None, "map file 'fw.map'"),
    "attribute_and_debug_sections_alone": (
        ".riscv.attributes\n                0x0000000000000000       0x4a\n"
        ".debug_info     0x0000000000000000     0x1200 build/start.o\n",
        None,
        None,
        "map file 'fw.map'",
    ),
    "script_of_no_region_or_section": (
        COMMENT_MAP,
        "ENTRY(reset_handler)\n",
        None,
        "map file 'fw.map' and linker file 'fw.ld'",
    ),
    "script_and_image_of_no_region": (
        COMMENT_MAP,
        "ENTRY(reset_handler)\n",
        BARE_ELF,
        "map file 'fw.map', linker file 'fw.ld' and ELF file 'fw.elf'",
    ),
}


@pytest.mark.parametrize(
    ("map_text", "linker_text", "elf_bytes", "named"),
    NOTHING_TO_ANALYSE.values(),
    ids=NOTHING_TO_ANALYSE.keys(),
)
def test_inputs_that_give_nothing_to_analyse_are_an_input_error(
    tmp_path, capsys, map_text, linker_text, elf_bytes, named
):
    args = build_files(map_text, linker_text, elf_bytes)
    assert_nothing_to_analyse(tmp_path, capsys, args, named)


def assert_nothing_to_analyse(tmp_path, capsys, args, named):
    """The run over `args` stops with one line naming `named`, prints nothing
    else and leaves every file as it was, an earlier report included."""
    Path("out.json").write_bytes(b'{"previous": true}\n')
    given_files = snapshot(tmp_path)
    # With budgets configured, as a CI gate runs it: 0 B would pass them all.
    config = ROOT / "examples" / "quelmark.toml"
    status = main([*args, "--config", str(config), "--json-out", "out.json"])
    captured = capsys.readouterr()
    assert status == EXIT_USAGE
    assert captured.err == (
        f"quelmark: error: nothing to analyse in {named}: no memory region and no loaded section\n"
    )
    assert captured.out == ""
    assert snapshot(tmp_path) == given_files  # the previous report untouched, no other


# Linker files that place sections but give no memory region: (name, text). A
# placement tells where sections would run, not that the build loaded any.
PLACEMENTS_ALONE = {
    "gnu_ld_script": ("fw.ld", "SECTIONS\n{\n  .text : { *(.text) } > FLASH\n}\n"),
    "scatter_file": ("fw.sct", "LR_1 0x0 {\n  ER_1 +0 {\n    .ANY (+RO)\n  }\n}\n"),
    "icf_file": (
        "fw.icf",
        "define region ROM = mem:[from 0x0 to 0xFFFF];\nplace in ROM { readonly };\n",
    ),
}


@pytest.mark.parametrize(
    ("linker_name", "linker_text"), PLACEMENTS_ALONE.values(), ids=PLACEMENTS_ALONE.keys()
)
def test_linker_placements_alone_give_nothing_to_analyse(
    tmp_path, capsys, linker_name, linker_text
):
    args = build_files(COMMENT_MAP, linker_text, linker_name=linker_name)
    named = f"map file 'fw.map' and linker file '{linker_name}'"
    assert_nothing_to_analyse(tmp_path, capsys, args, named)


# The map's sections are not loaded, but the linker file gives regions (alone, or
# with placements into them): the build is analysed.
LINKER_YIELDS = {
    "regions_alone": (
        "MEMORY\n{\n  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64K\n}\n",
        ["FLASH"],
        [],
    ),
    "regions_and_placements": (
        "MEMORY\n{\n  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64K\n}\n"
        "SECTIONS\n{\n  .text : { *(.text) } > FLASH\n}\n",
        ["FLASH"],
        [".text"],
    ),
}


@pytest.mark.parametrize(
    ("linker_text", "regions", "sections"), LINKER_YIELDS.values(), ids=LINKER_YIELDS.keys()
)
def test_linker_file_that_yields_regions_or_sections_alone_still_runs(
    capsys, linker_text, regions, sections
):
    args = build_files(COMMENT_MAP, linker_text)
    assert main([*args, "--json-out", "out.json"]) == EXIT_OK
    assert capsys.readouterr().err == ""
    payload = read_json("out.json")
    assert [r["name"] for r in payload["regions"]] == regions
    assert [s["name"] for s in payload["sections"]] == sections


# Every path argument, given empty: (what precedes it, how the message names it).
EMPTY_PATHS = [
    (["analyze", "--map"], "--map"),
    *[(["analyze", "--map", "fw.map", option], option)
      for option in ("--linker", "--elf", "--dwarf", "--config", "--baseline", "--json-out",
                     "--diag-archive")],
    (["diff"], "CURRENT.json"),
    (["diff", "current.json"], "BASELINE.json"),
    *[(["diff", "current.json", "baseline.json", option], option)
      for option in ("--json-out", "--config")],
]  # fmt: skip


@pytest.mark.parametrize(
    ("before", "name"), EMPTY_PATHS, ids=[f"{before[0]}_{name}" for before, name in EMPTY_PATHS]
)
def test_empty_path_is_named_as_such_before_anything_is_read(tmp_path, capsys, before, name):
    # Read as a path, "" would be "." (the working directory).
    Path("fw.map").write_bytes(EXAMPLE_MAP.read_bytes())
    args = [*before, ""] + (["baseline.json"] if before == ["diff"] else [])
    given = snapshot(tmp_path)
    assert main(args) == EXIT_USAGE
    assert capsys.readouterr() == ("", f"quelmark: error: {name}: the path is empty\n")
    assert snapshot(tmp_path) == given


# Number literals a report may hold: within and past the host's digit limit,
# past the float range, and the non-finite ones the host's reader accepts.
NUMBER_LITERALS = st.one_of(
    st.sampled_from(
        [str(BIG), str(-BIG), "9" * (LIMIT + 1), "-1" + "0" * LIMIT, "NaN", "Infinity",
         "-Infinity", "1e400", "1.7e308", "-1.7e308", "1e308", "1.7e306", "-0.0", "true"]
    ),
    st.integers(min_value=-BIG, max_value=BIG).map(str),
    st.floats().map(json.dumps),
)  # fmt: skip
NUMBER_KEYS = st.sampled_from(
    [
        ("summary", "total_flash"),
        ("summary", "total_ram"),
        ("summary", "utilization_by_region", "RAM"),
        ("summary", "utilization_by_region", "FLASH"),
        ("symbols_summary", "symbols", 0, "size"),
        ("symbols_summary", "symbols", 1, "size"),
        ("metadata", "schema_version"),
        ("sections", 0, "size"),
    ]
)


def with_literals(report, changes):
    """The JSON text of `report` with each (key path, literal) change written in."""
    report = json.loads(json.dumps(report))
    for index, (path, _) in enumerate(changes):
        *parents, last = path
        target = report
        for part in parents:
            target = target[part]
        target[last] = f"@{index}@"
    text = json.dumps(report)
    for index, (_, literal) in enumerate(changes):
        text = text.replace(f'"@{index}@"', literal)
    return text


def run_quietly(args):
    """The status, standard output and standard error of one command."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = main(args)
    return status, out.getvalue(), err.getvalue()


@settings(max_examples=60, deadline=None)
@given(
    current_changes=st.lists(st.tuples(NUMBER_KEYS, NUMBER_LITERALS), max_size=3),
    baseline_changes=st.lists(st.tuples(NUMBER_KEYS, NUMBER_LITERALS), max_size=3),
)
def test_report_numbers_never_make_a_fault_or_an_output_json_lacks(
    reports, current_changes, baseline_changes
):
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        current, baseline = work / "current.json", work / "baseline.json"
        current.write_text(with_literals(reports[0], current_changes))
        baseline.write_text(with_literals(reports[1], baseline_changes))
        config = work / "q.toml"
        config.write_text("")
        diff_out, report_out = work / "diff.json", work / "report.json"
        runs = [
            ("diff", {EXIT_OK, EXIT_USAGE},
             ["diff", str(current), str(baseline), "--json-out", str(diff_out)]),
            ("analyze", {EXIT_OK},
             ["analyze", "--map", str(EXAMPLE_MAP), "--config", str(config),
              "--json-out", str(report_out), "--baseline", str(baseline)]),
        ]  # fmt: skip
        for command, statuses, args in runs:
            status, _, err = run_quietly(args)
            assert status in statuses, (command, err)
            assert err == "" or (err.startswith("quelmark: error: ") and err.count("\n") == 1)
        if diff_out.exists():
            read_json(diff_out)
        report = read_json(report_out)
        assert report["diff"]["status"] in {"ok", "schema_mismatch", "baseline_invalid"}


def test_symbol_name_with_a_lone_surrogate_is_printed_escaped(capsys, reports):
    def renamed(payload):
        payload["symbols_summary"]["symbols"].append(
            {"name": "bad\ud800name", "size": 4096, "section_name": None, "object_file": None}
        )

    status = main([*diff_of(reports, renamed), "--json-out", "diff.json"])
    captured = capsys.readouterr()
    assert status == EXIT_OK and captured.err == ""
    assert "- symbol:bad\\ud800name delta=4096" in captured.out.splitlines()
    assert "bad\ud800name" in {s["name"] for s in read_json("diff.json")["symbols"]}


@pytest.mark.parametrize(
    ("args", "line"),
    [
        pytest.param(["analyze", "--map", "no\nsuch.map"],
                     "quelmark: error: cannot read map file 'no\\nsuch.map': No such file or "
                     "directory", id="missing_map"),
        pytest.param(["analyze", "--map", "no\r\nsuch.map", "--diag-archive", "d\u2028.zip"],
                     "quelmark: error: cannot read map file 'no\\r\\nsuch.map': No such file or "
                     "directory (diagnostics archive: d\\u2028.zip)", id="archive_of_the_failure"),
        pytest.param(["analyze", "--map", str(EXAMPLE_MAP), "--json-out", "out\n/r.json",
                      "--diag-archive", "out\n"],
                     "quelmark: error: --json-out 'out\\n/r.json' lies inside --diag-archive "
                     "'out\\n': one output cannot be the directory of another",
                     id="output_inside_output"),
        pytest.param(["diff", "a\x85.json", "b.json"],
                     "quelmark: error: cannot read report 'a\\x85.json': No such file or "
                     "directory", id="diff_report"),
    ],
)  # fmt: skip
def test_a_line_break_in_a_name_keeps_the_failure_one_line(capsys, args, line):
    assert main(args) == EXIT_USAGE
    assert capsys.readouterr().err == line + "\n"


def test_a_configuration_named_with_a_line_break_is_told_in_one_line(capsys):
    Path("bad\vq.toml").write_text("[budgets\n")
    assert main([*given_map(), "--config", "bad\vq.toml"]) == EXIT_USAGE
    [line] = capsys.readouterr().err.splitlines()
    assert line.startswith("quelmark: error: bad\\x0bq.toml: invalid TOML")


@pytest.fixture
def sigterm_by_default():
    """SIGTERM left to its default, as the command's caller usually leaves it; a
    test run started with it ignored (`trap '' TERM`) does not."""
    previous = signal.signal(signal.SIGTERM, signal.SIG_DFL)
    yield
    signal.signal(signal.SIGTERM, previous)


def _raised_from(error, cause):
    error.__cause__ = cause
    return error


@pytest.mark.parametrize(
    ("error", "status", "line"),
    [
        pytest.param(
            RuntimeError("broken\ninvariant"),
            EXIT_INTERNAL,
            "quelmark: internal error: RuntimeError: broken invariant\n",
            id="fault_of_its_own",
        ),
        pytest.param(
            MemoryError(),
            EXIT_USAGE,
            "quelmark: error: out of memory while processing the input\n",
            id="memory_exhausted_by_an_input",
        ),
        pytest.param(KeyboardInterrupt(), 130, "quelmark: interrupted\n", id="ctrl_c"),
        pytest.param(Terminated(), 143, "", id="sigterm"),
        # A native module stopped while it loads.
        pytest.param(_raised_from(ImportError("loading"), KeyboardInterrupt()), 130,
                     "quelmark: interrupted\n", id="ctrl_c_while_a_module_loads"),
        pytest.param(_raised_from(ImportError("loading"), Terminated()), 143, "",
                     id="sigterm_while_a_module_loads"),
    ],
)  # fmt: skip
def test_unexpected_failure_is_one_line_and_never_status_1(
    monkeypatch, capsys, sigterm_by_default, error, status, line
):
    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr("quelmark.cli.analyze", fail)
    assert main(given_map()) == status
    assert capsys.readouterr().err == line
    # A caller's process gets its own signal handling back.
    assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL


@pytest.mark.parametrize(
    ("stop", "status", "line"),
    [(KeyboardInterrupt, 130, "quelmark: interrupted\n"), (Terminated, 143, "")],
)
@pytest.mark.parametrize("archive", [None, "diag.zip"], ids=["without_archive", "with_archive"])
def test_signal_while_a_reader_loads_mid_run_stops_it(
    monkeypatch, capsys, sigterm_by_default, stop, status, line, archive
):
    """A reader's native module is loaded once the run needs it; stopped while it
    loads, it raises an ImportError from the signal: a stopped run, which writes
    no archive, not a fault of its own."""

    def load(self):
        raise ImportError("loading") from stop()

    monkeypatch.setattr("quelmark.parsers.selection.ReaderChoice.load", load)
    args = given_map() if archive is None else [*given_map(), "--diag-archive", archive]
    assert main(args) == status
    assert capsys.readouterr().err == line
    assert not Path("diag.zip").exists()


@pytest.mark.parametrize("command", ["analyze", "diff"])
def test_failed_write_keeps_the_previous_output_whole(monkeypatch, capsys, reports, command):
    def write_half(file, *args, **kwargs):
        file.write(b"{")
        raise OSError(errno.ENOSPC, "No space left on device")

    if command == "analyze":
        monkeypatch.setattr("quelmark.pipeline._write_report", write_half)
        args = given_map()
    else:
        monkeypatch.setattr("quelmark.pipeline.write_diff_json", write_half)
        args = diff_of(reports)
    Path("out").mkdir()
    Path("out/previous.json").write_text("previous")
    status = main([*args, "--json-out", "out/previous.json"])
    assert status == EXIT_USAGE
    assert capsys.readouterr().err.endswith("'out/previous.json': No space left on device\n")
    assert [p.name for p in Path("out").iterdir()] == ["previous.json"]
    assert Path("out/previous.json").read_text() == "previous"


# The limit is set once the package is loaded, so it bounds only what the run writes.
LIMITED_RUN = """
import resource, signal, sys
from quelmark.cli import main
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
sys.exit(main(sys.argv[1:]))
"""


def test_report_past_the_file_size_limit_leaves_the_previous_one(tmp_path):
    previous = tmp_path / "report.json"
    previous.write_text("previous")
    proc = subprocess.run(
        [sys.executable, "-c", LIMITED_RUN, "analyze", "--map", str(EXAMPLE_MAP),
         "--json-out", str(previous)],
        capture_output=True,
        text=True,
        check=False,
    )  # fmt: skip
    assert proc.returncode == EXIT_USAGE
    assert proc.stderr.startswith("quelmark: error: cannot write JSON report")
    assert proc.stderr.count("\n") == 1
    assert [p.name for p in tmp_path.iterdir()] == ["report.json"]
    assert previous.read_text() == "previous"


def test_console_reader_gone_is_an_output_error(quelmark_command):
    proc = subprocess.Popen(
        [quelmark_command, "analyze", "--map", str(EXAMPLE_MAP), "--json-out", os.devnull],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    proc.stdout.close()  # as `| head` does, before the summary is printed
    err = proc.stderr.read()
    assert proc.wait() == EXIT_USAGE
    assert err == "quelmark: error: cannot write the console output: Broken pipe\n"


NO_STDOUT = "quelmark: error: cannot write the console output: Bad file descriptor\n"
FULL_STDOUT = "quelmark: error: cannot write the console output: No space left on device\n"
UNSEEN = None  # standard error cannot be read back

# The console's streams as a shell sets them, the map, the status, what stderr says.
CONSOLE_CASES = {
    "stdout_closed": (">&-", EXAMPLE_MAP, EXIT_USAGE, NO_STDOUT),
    "stdout_full": (">/dev/full", EXAMPLE_MAP, EXIT_USAGE, FULL_STDOUT),
    "stdout_full_over_a_blocking_verdict": (">/dev/full", BLOCKING_MAP, EXIT_USAGE, FULL_STDOUT),
    "stdout_closed_with_an_input_error": (">&-", "gone.map", EXIT_USAGE, "quelmark: error: "),
    "stderr_full_with_an_input_error": ("2>/dev/full", "gone.map", EXIT_USAGE, UNSEEN),
    "stderr_closed_with_an_input_error": ("2>&-", "gone.map", EXIT_USAGE, UNSEEN),
    "stderr_full_keeps_a_blocking_verdict": ("2>/dev/full", BLOCKING_MAP, EXIT_BLOCKING, UNSEEN),
    "stderr_full_keeps_success": ("2>/dev/full", EXAMPLE_MAP, EXIT_OK, UNSEEN),
    "all_closed": ("<&- >&- 2>&-", EXAMPLE_MAP, EXIT_USAGE, UNSEEN),
    "all_closed_with_an_input_error": ("<&- >&- 2>&-", "gone.map", EXIT_USAGE, UNSEEN),
    "stdout_and_stderr_full": (">/dev/full 2>/dev/full", BLOCKING_MAP, EXIT_USAGE, UNSEEN),
    "stdout_and_stderr_full_with_an_input_error": (
        ">/dev/full 2>/dev/full",
        "gone.map",
        EXIT_USAGE,
        UNSEEN,
    ),
}


@pytest.mark.parametrize(
    ("streams", "map_path", "status", "err"), CONSOLE_CASES.values(), ids=CONSOLE_CASES.keys()
)
def test_console_that_cannot_be_written_keeps_the_earned_status(
    quelmark_command, tmp_path, streams, map_path, status, err
):
    report = tmp_path / "report.json"
    proc = subprocess.run(
        ["sh", "-c", f'exec "$@" {streams}', "sh", quelmark_command,
         "analyze", "--map", str(map_path), "--json-out", str(report)],
        capture_output=True,
        text=True,
        check=False,
    )  # fmt: skip
    assert proc.returncode == status
    if err is not None:
        assert proc.stderr.startswith(err) and proc.stderr.count("\n") == 1
    assert "Traceback" not in proc.stderr
    if map_path != "gone.map":  # the report is whole, written where it was asked
        assert json.loads(report.read_text())["inputs"]["map_path"] == str(map_path)


def test_diff_to_a_full_console_is_an_output_error(quelmark_command, tmp_path, reports):
    paths = []
    for payload in reports:
        paths.append(tmp_path / f"{len(paths)}.json")
        paths[-1].write_text(json.dumps(payload))
    with open("/dev/full", "w") as full:
        proc = subprocess.run(
            [quelmark_command, "diff", *map(str, paths)],
            stdout=full,
            stderr=subprocess.PIPE,
            text=True,
            check=False,
        )
    assert proc.returncode == EXIT_USAGE
    assert proc.stderr == FULL_STDOUT


@pytest.mark.parametrize(
    ("args", "status", "err"),
    [
        (["--help"], EXIT_USAGE, FULL_STDOUT),
        (["diff", "--help"], EXIT_USAGE, FULL_STDOUT),
        # A usage error prints on standard error only: the full console is never tried.
        (["analyze"], EXIT_USAGE, "quelmark analyze: error: the following arguments"),
    ],
    ids=["help", "command_help", "usage_error"],
)
def test_help_to_a_full_console_is_an_output_error(quelmark_command, args, status, err):
    with open("/dev/full", "w") as full:
        proc = subprocess.run(
            [quelmark_command, *args], stdout=full, stderr=subprocess.PIPE, text=True
        )
    assert proc.returncode == status
    assert proc.stderr.splitlines()[-1].startswith(err.strip())
    assert "Traceback" not in proc.stderr


HEADER = b"HEADER\n"


def pieces(data):
    """What `data` holds, in order: H the header line, R a JSON report, A a zip
    archive, S the console summary (which ends it); ? for anything else."""
    found, at = "", 0
    while at < len(data):
        rest = data[at:]
        if rest.startswith(HEADER):
            found, at = found + "H", at + len(HEADER)
        elif rest.startswith(b"{"):
            report, end = json.JSONDecoder().raw_decode(rest.decode("latin-1"))
            found, at = found + ("R" if "inputs" in report else "?"), at + end
        elif rest.startswith(b"PK\x03\x04"):
            end = rest.index(b"PK\x05\x06") + 22  # the archive's last record, no comment
            with zipfile.ZipFile(io.BytesIO(rest[:end])) as archive:
                found += "A" if archive.testzip() is None else "?"
            at += end
        else:
            return found + ("S" if rest.startswith(b"Quelmark Analysis Summary") else "?")
    return found


def run_in_shell(quelmark_command, directory, streams, args):
    """The command run by a shell in `directory` with the redirections `streams`."""
    return subprocess.run(
        ["sh", "-c", f'exec "$@" {streams}', "sh", quelmark_command, *args],
        cwd=directory,
        capture_output=True,
        check=False,
    )


# The shell's redirections, the outputs, then what `log` (first line HEADER)
# and the pipe on standard output hold afterwards (see `pieces`).
IN_PLACE_CASES = {
    "stdout_appended_to_the_log": (">> log", ["--json-out", "/dev/stdout"], "HRS", ""),
    "stderr_appended_to_the_log": ("2>> log", ["--json-out", "/dev/stderr"], "HR", "S"),
    "descriptor_9_appended": ("9>> log", ["--json-out", "/dev/fd/9"], "HR", "S"),
    "descriptor_9_through_proc": ("9>> log", ["--json-out", "/proc/self/fd/9"], "HR", "S"),
    "stdout_a_pipe": ("", ["--json-out", "/dev/stdout"], "H", "RS"),
    "both_outputs_into_stdout": (
        ">> log",
        ["--json-out", "/dev/stdout", "--diag-archive", "/dev/stdout"],
        "HRAS",
        "",
    ),
    "stdout_and_stderr_into_the_log": (
        ">> log 2>&1",
        ["--json-out", "/dev/stdout", "--diag-archive", "/dev/stderr"],
        "HRAS",
        "",
    ),
    # Standard error at an offset of its own takes nothing when all goes well.
    "stdout_and_stderr_opened_twice": ("1<> log 2<> log", ["--json-out", "/dev/stdout"], "RS", ""),
    # Two offsets into one file, but each write lands at its end.
    "stdout_and_stderr_each_appending_to_the_log": (
        ">> log 2>> log",
        ["--json-out", "/dev/stdout", "--diag-archive", "/dev/stderr"],
        "HRAS",
        "",
    ),
}


@pytest.mark.skipif(not Path("/proc/self/fd").is_dir(), reason="no /proc file system")
@pytest.mark.parametrize(
    ("streams", "args", "log", "stdout"), IN_PLACE_CASES.values(), ids=IN_PLACE_CASES.keys()
)
def test_output_into_a_descriptor_is_written_where_it_stands(
    quelmark_command, tmp_path, streams, args, log, stdout
):
    # Never reopened: the log keeps its first line, and the console text
    # follows the output as the run wrote them.
    (tmp_path / "log").write_bytes(HEADER)
    proc = run_in_shell(
        quelmark_command, tmp_path, streams, ["analyze", "--map", str(EXAMPLE_MAP), *args]
    )
    assert (proc.returncode, proc.stderr) == (EXIT_OK, b"")
    assert pieces((tmp_path / "log").read_bytes()) == log
    assert pieces(proc.stdout) == stdout


BAD_DESCRIPTOR = "': Bad file descriptor\n"

# The shell's redirections, the outputs, the end of the one line on stderr.
DESCRIPTOR_REFUSALS = {
    "stdout_closed": (">&-", ["--json-out", "/dev/stdout"], BAD_DESCRIPTOR),
    "descriptor_not_open": ("", ["--json-out", "/dev/fd/9"], BAD_DESCRIPTOR),
    "descriptor_open_for_reading": ("9< log", ["--diag-archive", "/dev/fd/9"], BAD_DESCRIPTOR),
    "stdout_the_map": (
        ">> fw.map",
        ["--json-out", "/dev/stdout"],
        "--json-out '/dev/stdout' is the map file 'fw.map': an output never replaces an input\n",
    ),
    "archive_over_the_file_of_stdout": (
        ">> log",
        ["--json-out", "/dev/stdout", "--diag-archive", "log"],
        "--diag-archive 'log' is the file of --json-out '/dev/stdout': "
        "each output needs a file of its own\n",
    ),
    # Replacing the file would leave the console text in one nobody can open.
    "report_over_the_file_of_stdout": (
        ">> log",
        ["--json-out", "log"],
        "--json-out 'log' is the file of standard output: each output needs a file of its own\n",
    ),
    "archive_over_the_file_of_stderr": (
        "2>> log",
        ["--diag-archive", "log"],
        "--diag-archive 'log' is the file of standard error: each output needs a file of its own\n",
    ),
    # One file opened twice, each with its own offset: the second output would
    # overwrite the first (`>f 2>f`).
    "two_outputs_into_one_file_opened_twice": (
        "8<> log 9<> log",
        ["--json-out", "/dev/fd/8", "--diag-archive", "/dev/fd/9"],
        "--diag-archive '/dev/fd/9' is the file of --json-out '/dev/fd/8': "
        "each output needs a file of its own\n",
    ),
    "output_into_the_file_of_stdout_at_another_offset": (
        ">> log 9<> log",
        ["--json-out", "/dev/fd/9"],
        "--json-out '/dev/fd/9' is the file of standard output: "
        "each output needs a file of its own\n",
    ),
}


@pytest.mark.skipif(not Path("/proc/self/fd").is_dir(), reason="no /proc file system")
@pytest.mark.parametrize(
    ("streams", "args", "err"), DESCRIPTOR_REFUSALS.values(), ids=DESCRIPTOR_REFUSALS.keys()
)
def test_output_into_a_descriptor_refused_before_anything_is_read(
    quelmark_command, tmp_path, streams, args, err
):
    (tmp_path / "log").write_bytes(HEADER)
    (tmp_path / "fw.map").write_bytes(EXAMPLE_MAP.read_bytes())
    given = snapshot(tmp_path)
    proc = run_in_shell(quelmark_command, tmp_path, streams, ["analyze", "--map", "fw.map", *args])
    said = proc.stderr
    if "2>> log" in streams:  # the line went into the log, after what it held
        said = (tmp_path / "log").read_bytes().removeprefix(HEADER)
        (tmp_path / "log").write_bytes(HEADER)
    assert proc.returncode == EXIT_USAGE
    assert said.startswith(b"quelmark: error: ") and said.count(b"\n") == 1
    assert said.endswith(err.encode())
    assert snapshot(tmp_path) == given


@pytest.mark.parametrize(
    ("command", "shown", "absent"),
    [
        pytest.param(
            "analyze",
            ["1  the policy verdict is blocking", "2  usage or input error", "3  internal error"],
            [],
            id="analyze",
        ),
        pytest.param(
            "diff",
            ["0  the two reports were compared", "2  usage or input error", "3  internal error"],
            ["1  the policy verdict", "0  the analysis ran"],
            id="diff",
        ),
    ],
)
def test_help_lists_the_command_s_own_statuses(capsys, command, shown, absent):
    with pytest.raises(SystemExit) as done:
        main([command, "--help"])
    out = capsys.readouterr().out
    assert done.value.code == 0
    assert all(line in out for line in shown)
    assert not any(line in out for line in absent)


# ---- standard streams a runner left non-blocking, no usable temporary directory ----


@pytest.fixture(scope="module")
def sections_map(tmp_path_factory):
    """A map whose --details text is larger than the smallest pipe."""
    path = tmp_path_factory.mktemp("sections") / "firmware.map"
    subprocess.run(
        [sys.executable, str(ROOT / "bench" / "gen_gnu_map.py"), str(path),
         "--symbols", "3000", "--sections", "600"],
        check=True,
        capture_output=True,
    )  # fmt: skip
    return path


def slow_non_blocking_pipe(non_blocking=True):
    """A pipe as small as the system allows, its write end non-blocking (the flag
    every process holding it shares) unless asked otherwise; (read end, write end)."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    if non_blocking:
        flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    return read_end, write_end


def read_all(fd):
    data = b""
    while chunk := os.read(fd, 1 << 16):
        data += chunk
    return data


# The stream that is the pipe, the outputs, what the pipe then holds (see `pieces`).
NON_BLOCKING_CASES = {
    "report_into_stdout": ("stdout", ["--json-out", "/dev/stdout"], "RS"),
    "console_details": ("stdout", ["--json-out", os.devnull, "--details"], "S"),
    "report_into_stderr": ("stderr", ["--json-out", "/dev/stderr"], "R"),
}


@pytest.mark.skipif(not hasattr(fcntl, "F_SETPIPE_SZ"), reason="pipe size cannot be set")
@pytest.mark.parametrize(
    ("stream", "args", "held"), NON_BLOCKING_CASES.values(), ids=NON_BLOCKING_CASES.keys()
)
def test_non_blocking_stream_with_a_slow_reader_gets_everything(
    quelmark_command, sections_map, stream, args, held
):
    read_end, write_end = slow_non_blocking_pipe()
    try:
        proc = subprocess.Popen(
            [quelmark_command, "analyze", "--map", str(sections_map), *args],
            stdout=write_end if stream == "stdout" else subprocess.DEVNULL,
            stderr=write_end if stream == "stderr" else subprocess.PIPE,
        )
        os.close(write_end)
        time.sleep(1)  # the run fills the pipe meanwhile
        data = read_all(read_end)
        err = b"" if proc.stderr is None else proc.stderr.read()
        assert (proc.wait(), err) == (EXIT_OK, b"")
    finally:
        os.close(read_end)
    assert len(data) > 4096 and pieces(data) == held


# Outputs into a descriptor with no temporary directory to be had (none usable,
# as in a container whose /tmp is read-only).
NO_TEMPORARY_RUN = """
import sys, tempfile
tempfile.tempdir = sys.argv.pop(1)
from quelmark.command import run
run()
"""


def in_the_background(read, fd):
    """What `read` reads from `fd` until the writers are gone, read meanwhile."""
    got = []
    reader = threading.Thread(target=lambda: got.append(read(fd)), daemon=True)
    reader.start()
    return lambda: (reader.join(60), got[0])[1]


def read_terminal(fd):
    data = b""
    with contextlib.suppress(OSError):  # EIO once the last writer is gone
        while chunk := os.read(fd, 1 << 16):
            data += chunk
    return data


# Each gives the descriptor the command gets as standard output, and what reads
# back what it holds once the command is done; the test's copy is closed.
def through_a_pipe(tmp_path, keep):
    read_end, write_end = keep(*os.pipe())
    return write_end, in_the_background(read_all, read_end)


def through_a_socket(tmp_path, keep):
    mine, theirs = (keep(end.detach()) for end in socket.socketpair())
    return theirs, in_the_background(read_all, mine)


def through_a_terminal(tmp_path, keep):
    controller, terminal = keep(*pty.openpty())
    tty.setraw(terminal)  # the bytes as they were written, no line discipline
    return terminal, in_the_background(read_terminal, controller)


def into_a_log(tmp_path, keep):
    log = tmp_path / "log"
    log.write_bytes(HEADER)
    return keep(os.open(log, os.O_WRONLY | os.O_APPEND)), log.read_bytes


@pytest.mark.skipif(not Path("/proc/self/fd").is_dir(), reason="no /proc file system")
@pytest.mark.parametrize(
    ("open_stdout", "held"),
    [
        (through_a_pipe, "RS"),
        (through_a_socket, "RS"),
        (through_a_terminal, "RS"),
        (into_a_log, "HRS"),
    ],
    ids=["pipe", "socket", "terminal", "file"],
)
def test_output_into_a_descriptor_needs_no_temporary_directory(
    quelmark_command, tmp_path, open_stdout, held
):
    opened = []

    def keep(*fds):
        opened.extend(fds)
        return fds if len(fds) > 1 else fds[0]

    try:
        stdout, read_back = open_stdout(tmp_path, keep)
        proc = subprocess.Popen(
            [Path(quelmark_command).parent / "python", "-c", NO_TEMPORARY_RUN,
             str(tmp_path / "missing"), "analyze", "--map", str(EXAMPLE_MAP),
             "--json-out", "/dev/stdout"],
            stdout=stdout,
            stderr=subprocess.PIPE,
        )  # fmt: skip
        os.close(stdout)
        opened.remove(stdout)
        err = proc.stderr.read()
        assert (proc.wait(timeout=120), err) == (EXIT_OK, b"")
        data = read_back()
    finally:
        for fd in opened:
            os.close(fd)
    assert pieces(data) == held
    assert not (tmp_path / "missing").exists()


@pytest.mark.skipif(not hasattr(fcntl, "F_SETPIPE_SZ"), reason="pipe size cannot be set")
@pytest.mark.parametrize(
    ("args", "signum", "status", "non_blocking"),
    [
        (["--json-out", "/dev/stdout"], signal.SIGINT, 130, True),
        (["--json-out", os.devnull, "--details"], signal.SIGTERM, 143, True),
        # A blocking pipe holds a write in the system: what is left after the
        # signal must not be handed over there, nor at exit.
        (["--json-out", "/dev/stdout"], signal.SIGINT, 130, False),
        (["--json-out", "/dev/stdout"], signal.SIGTERM, 143, False),
        (["--json-out", os.devnull, "--details"], signal.SIGINT, 130, False),
    ],
    ids=[
        "ctrl_c_while_the_report_waits",
        "sigterm_while_the_console_waits",
        "ctrl_c_while_the_report_blocks",
        "sigterm_while_the_report_blocks",
        "ctrl_c_while_the_console_blocks",
    ],
)
def test_signal_stops_a_run_waiting_for_a_reader_that_never_reads(
    quelmark_command, sections_map, args, signum, status, non_blocking
):
    read_end, write_end = slow_non_blocking_pipe(non_blocking)
    proc = subprocess.Popen(
        [quelmark_command, "analyze", "--map", str(sections_map), *args],
        stdout=write_end,
        stderr=subprocess.DEVNULL,
        preexec_fn=stop_signals_as_by_default,
    )
    os.close(write_end)
    try:
        deadline = time.monotonic() + 120
        while int.from_bytes(fcntl.ioctl(read_end, termios.FIONREAD, bytes(4)), "little") < 4096:
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        proc.send_signal(signum)
        # What the console still holds is dropped, not waited for.
        assert proc.wait(timeout=60) == status
    finally:
        os.close(read_end)
        if proc.poll() is None:
            proc.kill()
