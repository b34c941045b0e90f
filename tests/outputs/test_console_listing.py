"""The console text of an analysis run: the issue listing and the detailed listing."""

from pathlib import Path

import pytest

from quelmark.config import load_config
from quelmark.domain import BuildArtifactSet
from quelmark.outputs.console_listing import render_analysis_console, render_details
from quelmark.pipeline import analyze

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE_MAP = ROOT / "examples" / "firmware.map"


@pytest.fixture(scope="module")
def example_run():
    artifacts = BuildArtifactSet(target_name="demo", map_path=EXAMPLE_MAP)
    return analyze(artifacts, load_config(ROOT / "examples" / "quelmark.toml"))


def test_details_list_regions_sections_and_symbols(example_run):
    lines = render_details(example_run).splitlines()
    assert lines[0] == "Details of demo (toolchain gnu)"
    assert "Memory regions (2):" in lines
    # FLASH holds the code, the constants and the .data image; RAM .data, .bss, heap, stack.
    assert "  FLASH   flash     0x08000000  524,288   1,748  522,540         0   0.3%" in lines
    assert "  RAM     ram       0x20000000  131,072  37,248   93,824         0  28.4%" in lines
    data_row = next(line for line in lines if line.startswith("  .data "))
    assert data_row.split()[-2:] == ["RAM", "FLASH"]  # runs in RAM, loads from FLASH
    assert "Symbols: 29" in lines
    assert "Stack sections: ._stack" in lines and "Heap sections: .heap" in lines
    assert "Assumptions: section_sizes_may_be_partial_for_linker_only_rules" in lines


@pytest.mark.parametrize("details", [False, True], ids=["summary_only", "with_details"])
def test_console_text_orders_summary_issues_details_notes(example_run, details):
    example_run.notes.append("a note")
    try:
        text = render_analysis_console(
            example_run, output_paths={"json": Path("r.json")}, details=details
        )
    finally:
        example_run.notes.pop()
    lines = text.splitlines()
    issues = lines.index("Issues (2 active, 0 suppressed; verdict: not blocking):")
    assert lines[0] == "Quelmark Analysis Summary" and "- json: r.json" in lines[:issues]
    assert lines[issues + 1 : issues + 3] == [
        "  warning budget.RAM: Region budget threshold exceeded",
        "  warning near_capacity.RAM: Region near capacity",
    ]
    assert ("Details of demo (toolchain gnu)" in lines) is details
    assert lines[-1] == "Note: a note"
