"""What the reader tests share: the real files of ../shared/corpus beside the
repository, the bound on numbers, the records a plain-Python reading of a reader
builds, and the field-by-field comparison of a reader's result with it."""

from pathlib import Path

from quelmark.parsers.models import (
    ArtifactParseResult,
    DiagnosticSeverity,
    ParseDiagnostic,
    ToolchainKind,
)

__all__ = [
    "NUMBER_BOUND",
    "assert_same_result",
    "corpus_dir",
    "corpus_files",
    "ref_result",
    "ref_warning",
]

# Rows holding a number of this size or more are not read.
NUMBER_BOUND = 2**128


def corpus_dir(kind):
    """The corpus folder of one kind of artifact, beside the repository root."""
    return Path(__file__).resolve().parents[1].parent / "shared" / "corpus" / kind


def corpus_files(kind, pattern="*"):
    """The corpus files of one kind, sorted; none where the corpus is not there."""
    folder = corpus_dir(kind)
    return sorted(p for p in folder.glob(pattern) if p.is_file()) if folder.is_dir() else []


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
