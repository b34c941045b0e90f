"""The console text of an analysis run: the issue listing, the largest components
and the detailed listing."""

from pathlib import Path

import pytest

from quelmark.config import QuelmarkConfig, load_config
from quelmark.domain import BuildArtifactSet, ComponentGroup
from quelmark.outputs.console_listing import (
    render_analysis_console,
    render_component_lines,
    render_details,
)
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


OVERFLOWING_MAP = ROOT / "tests" / "fixtures" / "overflowing_ram.map"
DECLARED_REGIONS = [
    "Memory regions (2):",
    "  region  category  start        size  used   free  overflow   used%",
    "  FLASH   flash     0x08000000  4,096   512  3,584         0   12.5%",
    "  RAM     ram       0x20000000    256   384      0       128  150.0%",
]


@pytest.mark.parametrize(
    ("icf_text", "expected"),
    [
        pytest.param(None, DECLARED_REGIONS, id="map_alone"),
        pytest.param(
            # Placements into regions the map does not declare: their sections
            # name them, with no size to show.
            "place in ROM_region { readonly };\nplace in RAM_region { readwrite };\n",
            [
                *DECLARED_REGIONS,
                "Regions named by sections, size unknown (2):",
                "  region      used",
                "  ROM_region     0",
                "  RAM_region     0",
            ],
            id="icf_placements_into_regions_the_map_lacks",
        ),
    ],
)
def test_each_region_heading_counts_the_rows_under_it(tmp_path, icf_text, expected):
    linker = None
    if icf_text is not None:
        linker = tmp_path / "placements.icf"
        linker.write_text(icf_text)
    artifacts = BuildArtifactSet(map_path=OVERFLOWING_MAP, linker_path=linker)
    lines = render_details(analyze(artifacts, QuelmarkConfig())).splitlines()
    start = lines.index("Memory regions (2):")
    end = next(index for index, line in enumerate(lines) if line.startswith("Sections ("))
    assert lines[start:end] == expected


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


def test_example_run_lists_its_configured_components(example_run):
    lines = render_analysis_console(example_run).splitlines()
    start = lines.index("Largest components in flash (4 components):")
    assert lines[start + 1 : start + 3] == [
        "  component    flash  RAM  symbols  objects",
        "  Application      0    0        3        0",
    ]
    assert "Largest components in RAM (4 components):" in lines


def group(name, flash=0, ram=0, symbols=("s",), objects=()):
    return ComponentGroup(
        name=name,
        matching_rules=("*",),
        symbols=symbols,
        objects=objects,
        total_ram=ram,
        total_flash=flash,
    )


def test_components_ranked_by_flash_then_by_ram():
    groups = [
        group("Drivers", flash=4096, ram=12, symbols=("a", "b"), objects=("uart.o",)),
        group("Net", flash=100, ram=9_000),
        group("Boot", flash=100, ram=0),
        group("Unassigned", symbols=()),
    ]
    assert render_component_lines(groups) == [
        "Largest components in flash (3 components):",
        "  component  flash    RAM  symbols  objects",
        "  Drivers    4,096     12        2        1",
        "  Boot         100      0        1        0",
        "  Net          100  9,000        1        0",
        "Largest components in RAM (3 components):",
        "  component  flash    RAM  symbols  objects",
        "  Net          100  9,000        1        0",
        "  Drivers    4,096     12        2        1",
        "  Boot         100      0        1        0",
    ]


def test_components_list_is_cut_and_empty_groups_say_none():
    lines = render_component_lines([group(f"G{i}", flash=i) for i in range(8)])
    assert lines[0] == "Largest components in flash (8 components):"
    assert [line.split()[0] for line in lines[2:7]] == ["G7", "G6", "G5", "G4", "G3"]
    assert render_component_lines([group("Unassigned", symbols=())]) == ["Components: none"]
