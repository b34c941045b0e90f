"""Domain records and enumerations shared by the analysis, rules and reports."""

from quelmark._enums import (
    IssueCategory,
    IssueSeverity,
    MemoryRegionCategory,
    RegionSourceOrigin,
)
from quelmark._records import (
    AnalysisReport,
    BuildArtifactSet,
    ComponentGroup,
    Issue,
    MemoryRegion,
    ReportMetadata,
    ReportSummary,
    SectionPlacement,
    SymbolEntry,
)

__all__ = [
    "AnalysisReport",
    "BuildArtifactSet",
    "ComponentGroup",
    "Issue",
    "IssueCategory",
    "IssueSeverity",
    "MemoryRegion",
    "MemoryRegionCategory",
    "RegionSourceOrigin",
    "ReportMetadata",
    "ReportSummary",
    "SectionPlacement",
    "SymbolEntry",
]
