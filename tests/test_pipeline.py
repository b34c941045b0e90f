"""The analysis run: the adapter it picks for the detected toolchain and the
components it puts into the report."""

from pathlib import Path
from types import SimpleNamespace

import pytest

from quelmark.analysis import component_groups
from quelmark.config import QuelmarkConfig, load_config
from quelmark.domain import BuildArtifactSet, MemoryRegionCategory
from quelmark.parsers.models import ToolchainKind
from quelmark.pipeline import analyze, section_categories

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE_MAP = ROOT / "examples" / "firmware.map"


@pytest.mark.parametrize(
    ("hint", "toolchain", "assumption"),
    [
        (None, ToolchainKind.GNU, None),
        ("gnu", ToolchainKind.GNU, None),
        ("clang_lld", ToolchainKind.CLANG_LLD, "clang_lld_compatibility_mode"),
        ("keil", ToolchainKind.KEIL, "keil_compatibility_mode"),
        ("iar", ToolchainKind.IAR, "iar_compatibility_mode"),
    ],
)
def test_adapter_follows_the_detected_toolchain(hint, toolchain, assumption):
    artifacts = BuildArtifactSet(map_path=EXAMPLE_MAP, toolchain_hint=hint)
    run = analyze(artifacts, QuelmarkConfig())
    assert run.model.toolchain is toolchain
    assert run.report.metadata.toolchain_detected is toolchain
    modes = [a for a in run.model.parse_assumptions if a.endswith("_compatibility_mode")]
    assert modes == ([assumption] if assumption else [])


def test_report_components_come_from_the_grouping():
    config = load_config(ROOT / "examples" / "quelmark.toml")
    run = analyze(BuildArtifactSet(map_path=EXAMPLE_MAP), config)
    categories = section_categories(run.model)
    expected = component_groups.group_symbols_by_component(run.model.symbols, config, categories)
    assert run.report.components == expected
    assert [g.name for g in expected] == [
        "Application",
        "RingBuffer",
        "Startup",
        "UART",
        "Unassigned",
    ]


def test_section_categories_name_each_sections_region_category():
    model = SimpleNamespace(
        memory_regions=[
            SimpleNamespace(name="FLASH", category=MemoryRegionCategory.FLASH),
            SimpleNamespace(name="DTCM", category=MemoryRegionCategory.TCM),
        ],
        sections=[
            SimpleNamespace(name=".text", execution_region="FLASH"),
            SimpleNamespace(name=".bss", execution_region="DTCM"),
            SimpleNamespace(name=".orphan", execution_region=None),
            SimpleNamespace(name=".elsewhere", execution_region="SDRAM"),
        ],
    )
    assert section_categories(model) == {
        ".text": MemoryRegionCategory.FLASH,
        ".bss": MemoryRegionCategory.TCM,
    }
