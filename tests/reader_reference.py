"""What the reader tests share: the records a plain-Python reading of a reader
builds, and the field-by-field comparison of a reader's result with it."""

from quelmark.parsers.models import (
    ArtifactParseResult,
    DiagnosticSeverity,
    ParseDiagnostic,
    ToolchainKind,
)

__all__ = ["assert_same_result", "ref_result", "ref_warning"]


def ref_warning(path, code, message, line=None):
    return ParseDiagnostic(
        code=code,
        severity=DiagnosticSeverity.WARNING,
        message=message,
        source_path=path,
        line=line,
    )


def ref_result(artifact_type, path, toolchain, own_toolchain, raw_tree, **records):
    """The reader's result: `own_toolchain` unless the caller named another one."""
    return ArtifactParseResult(
        artifact_type=artifact_type,
        path=path,
        toolchain=own_toolchain if toolchain == ToolchainKind.UNKNOWN else toolchain,
        raw_tree=raw_tree,
        **records,
    )


def assert_same_result(got, want):
    """Field by field first, so a failure names the part that differs; the
    statistics in their order too."""
    assert got.memory_regions == want.memory_regions
    assert got.sections == want.sections
    assert got.symbols == want.symbols
    assert got.diagnostics == want.diagnostics
    assert list(got.raw_tree.items()) == list(want.raw_tree.items())
    assert got == want
    return got
