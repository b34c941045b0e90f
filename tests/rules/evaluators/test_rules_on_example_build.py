"""Every policy rule through the policy engine on the example firmware: the
real build with a configuration that makes each configurable rule fire, and a
variant of the same map (its flash renamed to a reserved TCM, its stack and
heap sections renamed) for the three rules without settings. Then how the
rules meet in the engine: ids already reported, suppressions, the verdict."""

import re
from pathlib import Path

import pytest
from rule_support import make_issue

from quelmark.analysis.component_groups import group_symbols_by_component
from quelmark.analysis.policy_runner import evaluate_policies
from quelmark.analysis.region_usage_calc import compute_region_usage
from quelmark.config import load_config
from quelmark.domain import AnalysisReport, IssueSeverity, ReportMetadata, ReportSummary
from quelmark.parsers.map.gnu_map_reader import GNUMapParser
from quelmark.parsers.models import ParsedArtifactSet, ToolchainKind
from quelmark.rules.registry import default_rule_registry
from quelmark.toolchains.gnu_adapter import GNUToolchainAdapter

EXAMPLE_MAP = Path(__file__).resolve().parents[3] / "examples" / "firmware.map"

# RAM holds .data (16 B), .bss, .heap and ._stack (37,248 B of 128 KiB); FLASH
# holds 1,748 B. Each setting below is chosen to be broken by that build.
CONFIG = """
[groups]
Kernel = ["main", "ticks_ms", "boot_count"]
Uart = ["uart_*", "USART*"]

[budgets.ram]
RAM = 0.25

[policies]
dma_section_patterns = [".bss"]
retention_section_patterns = [".DATA"]
cacheable_section_patterns = [".text*"]
ota_warn_ratio = 0.9
ota_slot_a_max_bytes = 1024
ota_slot_b_max_bytes = 1900
ota_source_regions = ["FLASH", "EXTFLASH"]

[policies.forbidden_component_regions]
Kernel = ["RAM"]
Uart = ["FLASH"]

[policies.partition_max_bytes]
FLASH = 1024
RAM = 40000
"""

CONFIGURED_IDS = [
    "budget.RAM",
    "forbidden_component_placement.Kernel.RAM",
    "forbidden_component_placement.Uart.FLASH",
    "memory_policy.dma..bss.RAM",
    "memory_policy.retention..data.RAM",
    "partition_fit.FLASH",
    "partition_near_capacity.RAM",
    "ota_source_region.EXTFLASH",
    "ota_fit.slot_a",
    "ota_near_capacity.slot_b",
]

VARIANT_IDS = [
    "reserved_region.RSV_ITCM..isr_vector",
    "reserved_region.RSV_ITCM..text",
    "reserved_region.RSV_ITCM..rodata",
    "placement.text_in_ram..isr_vector",
    "placement.text_in_ram..text",
    "placement.text_in_ram..rodata",
    "missing_stack_definition",
    "missing_heap_definition",
]


@pytest.fixture
def config(tmp_path):
    path = tmp_path / "quelmark.toml"
    path.write_text(CONFIG, encoding="utf-8")
    return load_config(path)


def variant_map(tmp_path):
    """The example map with its code in a reserved TCM and no stack or heap section."""
    text = EXAMPLE_MAP.read_text(encoding="utf-8")
    text = text.replace("\nFLASH            0x08000000", "\nRSV_ITCM         0x08000000")
    text = re.sub(r"\.heap\b", ".pool", text)
    text = re.sub(r"\._stack\b", "._main_sp", text)
    path = tmp_path / "variant.map"
    path.write_text(text, encoding="utf-8")
    return path


def evaluate_build(map_path, config, existing=()):
    """Read, normalise, group and evaluate one build as an analysis run does."""
    parsed = GNUMapParser().parse(map_path, toolchain=ToolchainKind.GNU)
    model = GNUToolchainAdapter().normalize(
        ParsedArtifactSet(map=parsed, toolchain_detected=parsed.toolchain)
    )
    usage = compute_region_usage(model)
    report = AnalysisReport(
        metadata=ReportMetadata(),
        summary=ReportSummary(
            utilization_by_region={name: u.utilization_ratio for name, u in usage.items()}
        ),
        components=group_symbols_by_component(model.symbols, config),
        issues=[make_issue(issue_id) for issue_id in existing],
    )
    return evaluate_policies(model, report, config)


def produced(result):
    return {
        row["rule_id"]: row["produced_issue_ids"] for row in result.to_debug_dict()["rule_trace"]
    }


def test_every_rule_fires_on_the_example_builds(config, tmp_path):
    real = evaluate_build(EXAMPLE_MAP, config)
    variant = evaluate_build(variant_map(tmp_path), config)

    real_ids = [issue_id for ids in produced(real).values() for issue_id in ids]
    assert sorted(real_ids) == sorted(CONFIGURED_IDS)
    variant_ids = set().union(*produced(variant).values())
    assert set(VARIANT_IDS) <= variant_ids

    rule_ids = [rule.rule_id for rule in default_rule_registry().rules]
    fired = {
        rule_id for result in (real, variant) for rule_id, ids in produced(result).items() if ids
    }
    assert fired == set(rule_ids)
    assert list(produced(real)) == rule_ids


def test_the_verdict_of_the_example_build(config):
    result = evaluate_build(EXAMPLE_MAP, config)
    errors = [issue.id for issue in result.issues if issue.severity == IssueSeverity.ERROR]
    assert result.blocking is True
    assert list(result.blocking_issue_ids) == errors
    assert set(errors) == {
        "forbidden_component_placement.Kernel.RAM",
        "forbidden_component_placement.Uart.FLASH",
        "memory_policy.dma..bss.RAM",
        "memory_policy.retention..data.RAM",
        "partition_fit.FLASH",
        "ota_fit.slot_a",
    }
    (uart,) = [issue for issue in result.issues if issue.id.endswith("Uart.FLASH")]
    assert uart.description == (
        "Component Uart has symbols mapped to forbidden region FLASH. Examples: "
        "USART1_IRQHandler, USART2_IRQHandler, uart_crc8, uart_get_baud, uart_init, ..."
    )


def test_reported_ids_and_suppressions_meet_the_rules_in_the_engine(config, tmp_path):
    existing = [
        "partition_near_capacity.RAM",
        "missing_heap_definition",
        "memory_policy.dma..bss.RAM",
    ]
    text = CONFIG.replace(
        "[policies]\n",
        '[policies]\nsuppress_categories = ["reserved"]\n'
        'suppress_issue_prefixes = ["placement.", "forbidden_component_placement.Kernel."]\n',
    )
    path = tmp_path / "suppressing.toml"
    path.write_text(text, encoding="utf-8")
    result = evaluate_build(variant_map(tmp_path), load_config(path), existing)

    trace = produced(result)
    # Each rule skips the ids the report already holds.
    assert "missing_heap_definition" not in trace["missing_stack_heap_definition"]
    assert "memory_policy.dma..bss.RAM" not in trace["advanced_memory_policies"]
    assert "partition_near_capacity.RAM" not in trace["ota_partition_fit"]
    assert "memory_policy.retention..data.RAM" in trace["advanced_memory_policies"]
    # The report's own issue wins de-duplication and stays active.
    active = {issue.id: issue for issue in result.issues}
    assert active["missing_heap_definition"].severity == IssueSeverity.INFO
    # Suppressed reserved-region errors and placement warnings never block.
    suppressed = {entry.issue.id for entry in result.suppressed_issues}
    assert {issue_id for issue_id in VARIANT_IDS if not issue_id.startswith("missing_")} <= (
        suppressed
    )
    assert "forbidden_component_placement.Kernel.RAM" in suppressed
    assert not any(
        issue_id.startswith(("reserved_region.", "placement.", "forbidden_")) for issue_id in active
    )
    assert result.blocking_issue_ids == ("memory_policy.retention..data.RAM",)
