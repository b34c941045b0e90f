"""The Keil, IAR and Clang/LLD adapters: each normalises through a GNU adapter
of its own, appends its assumption once and relabels the toolchain."""

from pathlib import Path
from types import SimpleNamespace

import pytest

from quelmark.parsers.models import (
    ArtifactParseResult,
    ArtifactType,
    MemoryRegionRecord,
    ParsedArtifactSet,
    ToolchainKind,
)
from quelmark.toolchains import gnu_adapter, iar_adapter, keil_adapter, lld_adapter

GNUToolchainAdapter = gnu_adapter.GNUToolchainAdapter

K = ToolchainKind

ADAPTERS = {
    "lld": (lld_adapter, "ClangLLDToolchainAdapter", "clang_lld_compatibility_mode"),
    "keil": (keil_adapter, "KeilToolchainAdapter", "keil_compatibility_mode"),
    "iar": (iar_adapter, "IARToolchainAdapter", "iar_compatibility_mode"),
}


def parsed(toolchain=K.GNU, assumptions=()):
    linker = ArtifactParseResult(
        artifact_type=ArtifactType.LINKER,
        path=Path("build/firmware.ld"),
        toolchain=K.GNU,
        memory_regions=[
            MemoryRegionRecord(
                name="FLASH",
                start_address=0x0800_0000,
                size=0x1000,
                attributes=("r", "x"),
                source="linker",
                line=3,
            )
        ],
    )
    return ParsedArtifactSet(
        linker=linker, assumptions=tuple(assumptions), toolchain_detected=toolchain
    )


def adapter(key):
    module, name, _ = ADAPTERS[key]
    return getattr(module, name)()


@pytest.mark.parametrize(
    ("key", "detected", "expected"),
    [
        ("lld", K.GNU, K.CLANG_LLD),
        ("lld", K.UNKNOWN, K.CLANG_LLD),
        ("lld", K.CLANG_LLD, K.CLANG_LLD),
        ("lld", K.KEIL, K.KEIL),
        ("lld", K.IAR, K.IAR),
        ("keil", K.GNU, K.KEIL),
        ("keil", K.CLANG_LLD, K.KEIL),
        ("keil", K.IAR, K.KEIL),
        ("iar", K.UNKNOWN, K.IAR),
        ("iar", K.CLANG_LLD, K.IAR),
        ("iar", K.KEIL, K.IAR),
    ],
)
def test_toolchain_of_the_model(key, detected, expected):
    model = adapter(key).normalize(parsed(detected))
    assert model.toolchain is expected


@pytest.mark.parametrize("key", ADAPTERS)
def test_model_is_the_gnu_adapters_with_the_assumption_appended(key):
    source = parsed(K.GNU, assumptions=("from_reader", "from_reader", "other"))
    model = adapter(key).normalize(source)
    expected = GNUToolchainAdapter().normalize(source)
    assert model.parse_assumptions == ("from_reader", "other", ADAPTERS[key][2])
    assert model.memory_regions == expected.memory_regions
    assert model.sections == expected.sections and model.symbols == expected.symbols


@pytest.mark.parametrize("key", ADAPTERS)
def test_assumption_already_present_keeps_its_place(key):
    text = ADAPTERS[key][2]
    model = adapter(key).normalize(parsed(K.GNU, assumptions=("a", text, "b")))
    assert model.parse_assumptions == ("a", text, "b")


@pytest.mark.parametrize("key", ADAPTERS)
def test_two_calls_give_independent_models(key):
    a = adapter(key)
    first = a.normalize(parsed(K.GNU))
    second = a.normalize(parsed(K.IAR))
    assert first is not second
    assert first.parse_assumptions == (ADAPTERS[key][2],)
    assert second.parse_assumptions == (ADAPTERS[key][2],)


@pytest.mark.parametrize("key", ADAPTERS)
def test_holds_its_own_gnu_adapter_without_inheriting(key):
    module = ADAPTERS[key][0]
    a, b = adapter(key), adapter(key)
    assert isinstance(a._gnu, GNUToolchainAdapter) and a._gnu is not b._gnu
    assert not isinstance(a, GNUToolchainAdapter)
    assert module.GNUToolchainAdapter is GNUToolchainAdapter
    assert {"ParsedArtifactSet", "ToolchainKind", "NormalizedBuildModel"} <= set(dir(module))


@pytest.mark.parametrize("key", ADAPTERS)
def test_uses_the_gnu_adapter_bound_on_the_module(key, monkeypatch):
    """The class is looked up on the module when an adapter is made, and the
    model it returns is changed in place and handed back."""
    calls = []
    model = SimpleNamespace(parse_assumptions=["x"], toolchain=K.GNU)

    class FakeGNU:
        def normalize(self, parsed):
            calls.append(parsed)
            return model

    module = ADAPTERS[key][0]
    monkeypatch.setattr(module, "GNUToolchainAdapter", FakeGNU)
    source = object()
    assert adapter(key).normalize(source) is model
    assert calls == [source]
    assert model.parse_assumptions == ("x", ADAPTERS[key][2])


@pytest.mark.parametrize("key", ADAPTERS)
def test_gnu_adapter_errors_pass_through(key):
    with pytest.raises(AttributeError):
        adapter(key).normalize(object())
