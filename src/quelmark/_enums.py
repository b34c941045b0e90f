"""The enumerations of the shared records, defined once.

They are text enumerations with lower-case values: the reports, the console and
the configuration read their text. The host modules re-export each one at its
public path (``quelmark.parsers.models``, ``quelmark.domain``).
"""

from enum import StrEnum

__all__ = [
    "ArtifactType",
    "DiagnosticSeverity",
    "IssueCategory",
    "IssueSeverity",
    "MemoryRegionCategory",
    "RegionSourceOrigin",
    "ToolchainKind",
]


class ToolchainKind(StrEnum):
    UNKNOWN = "unknown"
    GNU = "gnu"
    CLANG_LLD = "clang_lld"
    KEIL = "keil"
    IAR = "iar"


class ArtifactType(StrEnum):
    MAP = "map"
    LINKER = "linker"
    ELF = "elf"
    DWARF = "dwarf"


class DiagnosticSeverity(StrEnum):
    WARNING = "warning"
    ERROR = "error"


class MemoryRegionCategory(StrEnum):
    FLASH = "flash"
    RAM = "ram"
    TCM = "tcm"
    RETENTION = "retention"
    EXTERNAL_FLASH = "external_flash"
    EXTERNAL_RAM = "external_ram"
    CUSTOM = "custom"


class RegionSourceOrigin(StrEnum):
    LINKER = "linker"
    INFERRED = "inferred"


class IssueSeverity(StrEnum):
    ERROR = "error"
    WARNING = "warning"
    INFO = "info"


class IssueCategory(StrEnum):
    OVERFLOW = "overflow"
    POLICY = "policy"
    RESERVED = "reserved"
    PLACEMENT = "placement"
