"""Reader choice: map files by content, linker files by extension, then by content."""

from pathlib import Path

import pytest
from reader_reference import corpus_files

from quelmark.parsers import selection
from quelmark.parsers.models import ToolchainKind

REPO_ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize(
    ("kind", "expected"),
    [("gnu_map", selection.GNU_MAP), ("keil_map", selection.KEIL_MAP)],
)
def test_corpus_maps_choose_their_reader(kind, expected):
    files = corpus_files(kind)
    if not files:
        pytest.skip("shared corpus not available")
    assert {selection.choose_map_reader(p) for p in files} == {expected}
    assert selection.choose_map_reader(REPO_ROOT / "examples" / "firmware.map") is selection.GNU_MAP


@pytest.mark.parametrize(
    ("kind", "expected"),
    [
        ("ld_script", selection.GNU_LD_SCRIPT),
        ("scatter", selection.KEIL_SCATTER),
        ("icf", selection.IAR_ICF),
    ],
)
def test_corpus_linker_files_choose_their_reader_by_content_alone(tmp_path, kind, expected):
    files = corpus_files(kind)
    if not files:
        pytest.skip("shared corpus not available")
    for path in files:
        assert selection.choose_linker_reader(path) is expected
        # Without a telling extension, the content decides the same way.
        renamed = tmp_path / (path.stem + ".txt")
        renamed.write_bytes(path.read_bytes())
        assert selection.choose_linker_reader(renamed) is expected, path.name


@pytest.mark.parametrize(
    ("name", "content", "expected"),
    [
        ("a.LD", "", selection.GNU_LD_SCRIPT),
        ("a.lds", "", selection.GNU_LD_SCRIPT),
        ("a.x", "LR 0 1 {\n", selection.GNU_LD_SCRIPT),
        ("a.SCT", "", selection.KEIL_SCATTER),
        ("a.scf", "MEMORY\n", selection.KEIL_SCATTER),
        ("a.icf", "", selection.IAR_ICF),
        ("linker.cmd", "ENTRY(Reset_Handler)\n", selection.GNU_LD_SCRIPT),
        ("linker.cmd", "LR_IROM1 0x08000000 0x10000 {\n", selection.KEIL_SCATTER),
        ("linker.cmd", "define symbol __ICFEDIT_x = 0;\n", selection.IAR_ICF),
        ("linker.cmd", "nothing telling\n", selection.GNU_LD_SCRIPT),
        ("noext", "\n" * 100_000 + "\t" * 50_000, selection.GNU_LD_SCRIPT),
    ],
    ids=[
        "ld_upper_case",
        "lds",
        "x_extension_wins_over_content",
        "sct_upper_case",
        "scf_extension_wins_over_content",
        "icf",
        "cmd_with_entry",
        "cmd_with_region_header",
        "cmd_with_icf_define",
        "unknown_content_defaults_to_ld",
        "blank_runs_stay_fast",
    ],
)
def test_linker_choice(tmp_path, name, content, expected):
    path = tmp_path / name
    path.write_text(content)
    assert selection.choose_linker_reader(path) is expected


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        ("Component: ARM Compiler 5.06 update 7 (build 960) Tool: armlink [4d3601]\n", "KEIL_MAP"),
        ("\n    Execution Region ER_IROM1 (Exec base: 0x00000000, Size: 0x10)\n", "KEIL_MAP"),
        ("Memory Configuration\n\nName Origin Length Attributes\n", "GNU_MAP"),
        ("", "GNU_MAP"),
        (b"\xff\xfe\x00garbage", "GNU_MAP"),
    ],
    ids=["armlink_banner", "execution_region_heading", "gnu_heading", "empty", "binary"],
)
def test_map_choice_by_content(tmp_path, content, expected):
    path = tmp_path / "firmware.map"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    assert selection.choose_map_reader(path) is getattr(selection, expected)


def test_choices_name_their_toolchain_and_load_lazily():
    assert selection.KEIL_MAP.toolchain is ToolchainKind.KEIL
    assert selection.KEIL_SCATTER.toolchain is ToolchainKind.KEIL
    assert selection.GNU_LD_SCRIPT.toolchain is ToolchainKind.GNU
    assert selection.IAR_ICF.toolchain is ToolchainKind.IAR
    assert selection.KEIL_MAP.load().__name__ == "KeilMapParser"
    missing = selection.ReaderChoice(
        "test", "quelmark.parsers.no_such_reader", "X", ToolchainKind.UNKNOWN
    )
    with pytest.raises(selection.ReaderUnavailable, match="test reader is not available"):
        missing.load()


def test_unreadable_file_raises_the_host_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        selection.choose_map_reader(tmp_path / "absent.map")
    with pytest.raises(IsADirectoryError):
        selection.choose_linker_reader(tmp_path)
