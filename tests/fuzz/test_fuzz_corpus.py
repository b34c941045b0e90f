"""Replays every seed corpus through its fuzz harness as part of the ordinary suite.

A harness tests/fuzz/fuzz_<module>.py defines fuzz_one(data: bytes) and keeps its
seeds in tests/fuzz/corpus/<module>/.
"""

import importlib.machinery
import types
from pathlib import Path

import pytest

FUZZ_DIR = Path(__file__).resolve().parent
HARNESSES = sorted(FUZZ_DIR.glob("fuzz_*.py"))


def load_harness(path):
    """Imports a harness by file path; tests/fuzz is no package."""
    name = f"quelmark_fuzz_{path.stem}"
    module = types.ModuleType(name)
    module.__file__ = str(path)
    importlib.machinery.SourceFileLoader(name, str(path)).exec_module(module)
    return module


def seed_cases():
    cases = []
    for harness in HARNESSES:
        corpus = FUZZ_DIR / "corpus" / harness.stem.removeprefix("fuzz_")
        seeds = sorted(p for p in corpus.glob("*") if p.is_file())
        cases += [pytest.param(harness, seed, id=f"{corpus.name}/{seed.name}") for seed in seeds]
    return cases


@pytest.fixture(scope="module")
def harnesses():
    loaded = {}

    def get(path):
        if path not in loaded:
            loaded[path] = load_harness(path)
        return loaded[path]

    return get


@pytest.mark.parametrize("harness_path", HARNESSES, ids=[p.stem for p in HARNESSES])
def test_harness_has_fuzz_one_and_seeds(harnesses, harness_path):
    assert callable(getattr(harnesses(harness_path), "fuzz_one", None))
    corpus = FUZZ_DIR / "corpus" / harness_path.stem.removeprefix("fuzz_")
    assert any(p.is_file() for p in corpus.glob("*")), f"no seeds in {corpus}"


@pytest.mark.parametrize(("harness_path", "seed"), seed_cases())
def test_seed_replays_cleanly(harnesses, harness_path, seed):
    harnesses(harness_path).fuzz_one(seed.read_bytes())
