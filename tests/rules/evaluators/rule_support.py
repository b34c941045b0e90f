"""Small builders of the records the policy rules read: regions, sections,
symbols, models, reports and rule contexts with real configuration records."""

from quelmark.config import QuelmarkConfig
from quelmark.config.loader import PoliciesConfig
from quelmark.domain import (
    AnalysisReport,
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
from quelmark.domain.value_objects import AttributeSet
from quelmark.parsers.models import ToolchainKind
from quelmark.rules.base import RuleContext
from quelmark.toolchains.base import NormalizedBuildModel


def make_issue(issue_id, severity=IssueSeverity.INFO, category=IssueCategory.POLICY):
    return Issue(
        id=issue_id,
        severity=severity,
        category=category,
        title="t",
        description="d",
        remediation_hint="h",
    )


def make_region(name, category=MemoryRegionCategory.RAM, attributes=(), size=0x1000, start=0):
    return MemoryRegion(
        name=name,
        category=category,
        start_address=start,
        end_address=start + size - 1,
        size=size,
        attributes=AttributeSet.from_iterable(set(attributes)),
        source_origin=RegionSourceOrigin.LINKER,
    )


def make_section(name, region, size=0x10, vma=0):
    return SectionPlacement(
        name=name,
        execution_region=region,
        load_region=region,
        vma=vma,
        lma=vma,
        size=size,
        input_contributors=("map",),
    )


def make_symbol(name, section, size=4):
    return SymbolEntry(
        name=name,
        symbol_type="map_symbol",
        section_name=section,
        address=0,
        size=size,
        object_file=None,
    )


def make_model(regions=(), sections=(), symbols=(), hints=None):
    return NormalizedBuildModel(
        toolchain=ToolchainKind.GNU,
        memory_regions=list(regions),
        sections=list(sections),
        symbols=list(symbols),
        stack_heap_hints={} if hints is None else hints,
    )


def make_report(existing=(), components=()):
    return AnalysisReport(
        metadata=ReportMetadata(),
        summary=ReportSummary(),
        components=list(components),
        issues=[make_issue(issue_id) for issue_id in existing],
    )


def make_context(model=None, existing=(), components=(), **policies):
    """A rule context of real records; `policies` are PoliciesConfig keywords."""
    return RuleContext(
        model=make_model() if model is None else model,
        report=make_report(existing, components),
        config=QuelmarkConfig(policies=PoliciesConfig(**policies)),
    )


def ids_of(evaluation):
    return [issue.id for issue in evaluation.issues]
