"""Tests for the text enumerations of the shared records."""

import enum

import pytest

import quelmark._enums as defined
from quelmark.domain import IssueCategory, IssueSeverity, MemoryRegionCategory, RegionSourceOrigin
from quelmark.parsers.models import ArtifactType, DiagnosticSeverity, ToolchainKind

ENUMS = {
    ToolchainKind: {
        "UNKNOWN": "unknown",
        "GNU": "gnu",
        "CLANG_LLD": "clang_lld",
        "KEIL": "keil",
        "IAR": "iar",
    },
    ArtifactType: {"MAP": "map", "LINKER": "linker", "ELF": "elf", "DWARF": "dwarf"},
    DiagnosticSeverity: {"WARNING": "warning", "ERROR": "error"},
    MemoryRegionCategory: {
        "FLASH": "flash",
        "RAM": "ram",
        "TCM": "tcm",
        "RETENTION": "retention",
        "EXTERNAL_FLASH": "external_flash",
        "EXTERNAL_RAM": "external_ram",
        "CUSTOM": "custom",
    },
    RegionSourceOrigin: {"LINKER": "linker", "INFERRED": "inferred"},
    IssueSeverity: {"ERROR": "error", "WARNING": "warning", "INFO": "info"},
    IssueCategory: {
        "OVERFLOW": "overflow",
        "POLICY": "policy",
        "RESERVED": "reserved",
        "PLACEMENT": "placement",
    },
}

with_enums = pytest.mark.parametrize("cls", list(ENUMS), ids=lambda cls: cls.__name__)


@with_enums
def test_members_and_text_values(cls):
    # Iteration order is definition order, and there are no other members.
    assert [(member.name, member.value) for member in cls] == list(ENUMS[cls].items())
    assert issubclass(cls, enum.StrEnum)
    assert getattr(defined, cls.__name__) is cls


@with_enums
def test_members_are_their_text(cls):
    for name, text in ENUMS[cls].items():
        member = cls[name]
        assert str(member) == text
        assert f"{member}" == text
        assert member == text and hash(member) == hash(text)
        assert cls(text) is member


@with_enums
def test_unknown_text_is_rejected(cls):
    with pytest.raises(ValueError):
        cls("no-such-value")
    first_name = next(iter(ENUMS[cls]))
    with pytest.raises(ValueError):
        cls(first_name)  # the upper-case member name is not a value


def test_issue_category_lookups():
    assert IssueCategory("policy") is IssueCategory.POLICY
    assert IssueCategory["RESERVED"] is IssueCategory.RESERVED
    by_category = {category: [] for category in IssueCategory}
    assert set(by_category) == {
        IssueCategory.OVERFLOW,
        IssueCategory.POLICY,
        IssueCategory.RESERVED,
        IssueCategory.PLACEMENT,
    }
    assert by_category["policy"] == [] and "placement" in by_category
    assert "policy" in {c.value for c in IssueCategory}
    assert sorted(IssueCategory) == ["overflow", "placement", "policy", "reserved"]
