"""JSON-ready forms of the report's records and the report's canonical copy."""

import json
import sys
from pathlib import PurePosixPath

import pytest

from quelmark.config import load_config
from quelmark.domain import (
    AnalysisReport,
    BuildArtifactSet,
    ComponentGroup,
    Issue,
    IssueCategory,
    IssueSeverity,
    MemoryRegion,
    MemoryRegionCategory,
    RegionSourceOrigin,
    ReportMetadata,
    ReportSummary,
    SectionPlacement,
    SymbolEntry,
)
from quelmark.domain.serialization import to_json_dict
from quelmark.domain.value_objects import AttributeSet
from quelmark.parsers.models import ToolchainKind


def symbol(name, address, size=0):
    return SymbolEntry(
        name=name,
        symbol_type="map_symbol",
        section_name=".text",
        address=address,
        size=size,
        object_file="main.o",
    )


def section(name, vma):
    return SectionPlacement(
        name=name,
        execution_region="FLASH",
        load_region="FLASH",
        vma=vma,
        lma=vma,
        size=4,
        input_contributors=("map", "linker"),
    )


def region(name, start):
    return MemoryRegion(
        name=name,
        category=MemoryRegionCategory.FLASH,
        start_address=start,
        end_address=start + 9,
        size=10,
        attributes=AttributeSet.from_iterable({"x", "r"}),
        source_origin=RegionSourceOrigin.LINKER,
    )


def issue(id_, severity):
    return Issue(
        id=id_,
        severity=severity,
        category=IssueCategory.POLICY,
        title="t",
        description="d",
        affected_entities=("RAM",),
        remediation_hint="h",
    )


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        pytest.param(
            lambda: region("FLASH", 0x100),
            {
                "name": "FLASH",
                "category": "flash",
                "start_address": 0x100,
                "end_address": 0x109,
                "size": 10,
                "attributes": ["r", "x"],
                "source_origin": "linker",
            },
            id="region_enums_and_attribute_set",
        ),
        pytest.param(
            lambda: section(".text", 8),
            {
                "name": ".text",
                "execution_region": "FLASH",
                "load_region": "FLASH",
                "vma": 8,
                "lma": 8,
                "size": 4,
                "input_contributors": ["map", "linker"],
                "padding_before": 0,
                "padding_after": 0,
                "core_id": None,
            },
            id="section_tuple_to_list",
        ),
        pytest.param(
            lambda: symbol("main", 0x10, 12),
            {
                "name": "main",
                "symbol_type": "map_symbol",
                "section_name": ".text",
                "address": 0x10,
                "size": 12,
                "object_file": "main.o",
                "demangled_name": None,
                "archive": None,
                "compilation_unit": None,
                "source_file": None,
            },
            id="symbol_carries_name_size_section_object",
        ),
        pytest.param(
            lambda: issue("budget.RAM", IssueSeverity.WARNING),
            {
                "id": "budget.RAM",
                "severity": "warning",
                "category": "policy",
                "title": "t",
                "description": "d",
                "affected_entities": ["RAM"],
                "remediation_hint": "h",
            },
            id="issue",
        ),
        pytest.param(
            lambda: ComponentGroup(name="App", matching_rules=("app_*",)),
            {
                "name": "App",
                "matching_rules": ["app_*"],
                "symbols": [],
                "objects": [],
                "total_ram": 0,
                "total_flash": 0,
            },
            id="component",
        ),
        pytest.param(
            lambda: ReportMetadata(
                target_name="board",
                toolchain_detected=ToolchainKind.GNU,
                tool_version="0.1.0",
                schema_version="1",
            ),
            {
                "target_name": "board",
                "toolchain_detected": "gnu",
                "tool_version": "0.1.0",
                "schema_version": "1",
            },
            id="metadata",
        ),
        pytest.param(
            lambda: ReportSummary(
                utilization_by_region={"RAM": 0.5}, extra={"multicore": {"cores": ["cm4", "cm7"]}}
            ),
            {
                "total_flash": 0,
                "total_ram": 0,
                "issue_counts": {},
                "utilization_by_region": {"RAM": 0.5},
                "extra": {"multicore": {"cores": ["cm4", "cm7"]}},
            },
            id="summary",
        ),
        pytest.param(
            lambda: BuildArtifactSet(map_path=PurePosixPath("out/fw.map"), target_name="fw"),
            {
                "target_name": "fw",
                "toolchain_hint": None,
                "elf_path": None,
                "map_path": "out/fw.map",
                "linker_path": None,
            },
            id="artifacts_path_text",
        ),
    ],
)
def test_record_forms_are_json_ready(make, expected):
    form = to_json_dict(make())
    assert form == expected
    assert list(form) == list(expected)  # field order
    assert json.loads(json.dumps(form)) == expected


def test_nested_values_are_converted_at_every_depth():
    summary = ReportSummary(extra={"zones": ({1: IssueSeverity.INFO}, frozenset({"b", "a"}))})
    assert to_json_dict(summary)["extra"] == {"zones": [{"1": "info"}, ["a", "b"]]}


def test_configuration_has_a_json_form(tmp_path):
    config_file = tmp_path / "quelmark.toml"
    config_file.write_text('[policies]\nsuppress_issue_ids = ["a"]\n[budgets.ram]\nRAM = 0.5\n')
    form = to_json_dict(load_config(config_file))
    assert form["policies"]["suppress_issue_ids"] == ["a"]
    assert form["budgets"] == {"flash": {}, "ram": {"RAM": 0.5}}
    json.dumps(form)


def holding_itself(kind):
    """A record that reaches itself through its fields: by a list, a dict or directly."""
    group = ComponentGroup(name="loop", matching_rules=(), symbols=[])
    if kind == "list":
        group.symbols.append(group.symbols)
    elif kind == "dict":
        group.symbols.append({"again": group.symbols})
    else:
        group.symbols.append(group)
    return group


@pytest.mark.parametrize("kind", ["list", "dict", "record"])
def test_value_holding_itself_is_refused_as_circular(kind):
    with pytest.raises(ValueError, match=r"^Circular reference detected$"):
        to_json_dict(holding_itself(kind))


def test_one_value_met_twice_is_no_cycle():
    shared = [1, (2,)]
    group = ComponentGroup(name="g", matching_rules=(shared,), symbols=[shared, {"a": shared}])
    assert to_json_dict(group)["symbols"] == [[1, [2]], {"a": [1, [2]]}]


@pytest.mark.parametrize("recursion_limit", [None, 1_000_000], ids=["host_limit", "raised_limit"])
def test_deep_nesting_raises_recursion_error(recursion_limit):
    deep = []
    for _ in range(200_000):
        deep = [deep]
    group = ComponentGroup(name="deep", matching_rules=(), symbols=deep)
    limit = sys.getrecursionlimit()
    try:
        # A raised host limit must not let the walk outgrow the C stack.
        sys.setrecursionlimit(recursion_limit or limit)
        with pytest.raises(RecursionError):
            to_json_dict(group)
    finally:
        sys.setrecursionlimit(limit)


def test_non_record_is_rejected():
    with pytest.raises(TypeError):
        to_json_dict(object())


def test_sorted_copy_orders_every_collection_and_leaves_the_report():
    symbols = [symbol("b", 0x20), symbol("a", 0x20), symbol("none", None), symbol("z", 0x10)]
    sections = [section(".b", 8), section(".a", 8), section(".c", 4)]
    regions = [region("RAM", 0x2000), region("FLASH", 0x100), region("BOOT", 0x100)]
    issues = [
        issue("w.b", IssueSeverity.WARNING),
        issue("i.a", IssueSeverity.INFO),
        issue("e.z", IssueSeverity.ERROR),
    ]
    components = [
        ComponentGroup(name="b", matching_rules=()),
        ComponentGroup(name="a", matching_rules=()),
    ]
    report = AnalysisReport(
        metadata=ReportMetadata(),
        summary=ReportSummary(),
        regions=regions,
        sections=sections,
        symbols=symbols,
        components=components,
        issues=issues,
        trends={"k": 1},
    )
    copy = report.sorted_copy()
    assert [s.name for s in copy.symbols] == ["none", "z", "a", "b"]
    assert [s.name for s in copy.sections] == [".c", ".a", ".b"]
    assert [r.name for r in copy.regions] == ["BOOT", "FLASH", "RAM"]
    assert [i.id for i in copy.issues] == ["e.z", "w.b", "i.a"]
    assert [c.name for c in copy.components] == ["a", "b"]
    assert copy.trends == {"k": 1} and copy.trends is not report.trends
    assert copy.metadata is report.metadata and copy.summary is report.summary
    assert [s.name for s in report.symbols] == ["b", "a", "none", "z"]  # untouched
