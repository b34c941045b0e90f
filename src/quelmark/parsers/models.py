"""Parse records and enumerations: what every artifact reader returns."""

from quelmark._enums import ArtifactType, DiagnosticSeverity, ToolchainKind
from quelmark._records import (
    ArtifactParseResult,
    MemoryRegionRecord,
    ParsedArtifactSet,
    ParseDiagnostic,
    SectionRecord,
    SymbolRecord,
)

__all__ = [
    "ArtifactParseResult",
    "ArtifactType",
    "DiagnosticSeverity",
    "MemoryRegionRecord",
    "ParseDiagnostic",
    "ParsedArtifactSet",
    "SectionRecord",
    "SymbolRecord",
    "ToolchainKind",
]
