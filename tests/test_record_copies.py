"""Copies and pickles of the records: every record class the package binds, found
by walking its modules (a new record is covered as soon as it is bound), and the
records of a real run over the example build, in this process and in a fresh one."""

import copy
import dataclasses
import math
import pickle
import subprocess
import sys
from enum import Enum
from pathlib import Path, PurePath

import pytest
from record_classes import RECORD_CLASSES, with_classes
from record_classes import field_names as _field_names
from record_classes import is_mutable as _is_mutable

from quelmark.config import load_config
from quelmark.domain import BuildArtifactSet, ComponentGroup, Issue, IssueCategory, IssueSeverity
from quelmark.parsers.models import ToolchainKind
from quelmark.pipeline import analyze

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def _pickled(protocol: int):
    def round_trip(obj):
        return pickle.loads(pickle.dumps(obj, protocol))

    return round_trip


# Ways to copy that copy the values inside as well.
DEEP_WAYS = [
    pytest.param(copy.deepcopy, id="deepcopy"),
    *(pytest.param(_pickled(protocol), id=f"pickle-{protocol}") for protocol in PROTOCOLS),
]


def _value(cls: type, name: str, tag: str = "set") -> list:
    """A field value no default has: a list (so copies show whether it is shared)
    holding a text, a text enumeration member, a path and a wide integer."""
    return [f"{cls.__qualname__}.{name}.{tag}", ToolchainKind.KEIL, Path("build") / name, 2**70]


def _sample(cls: type):
    """A record with a value no default has in every field; a mutable record
    gets its values after construction."""
    names = _field_names(cls)
    if not _is_mutable(cls):
        return cls(**{name: _value(cls, name) for name in names}), names
    record = cls(**{name: _value(cls, name, "built") for name in names})
    for name in names:
        setattr(record, name, _value(cls, name))
    return record, names


def test_every_shared_record_is_found():
    names = {cls.__name__ for cls in RECORD_CLASSES}
    assert {
        "ArtifactParseResult",
        "ParsedArtifactSet",
        "NormalizedBuildModel",
        "AnalysisReport",
        "Issue",
        "MemoryRegion",
        "SectionPlacement",
        "SymbolEntry",
        "PolicyEvaluationResult",
        "RuleEvaluation",
        "RuleContext",
        "ComponentGroup",
        "RegionUsageResult",
        "ParseDiagnostic",
        "AttributeSet",
        "BuildArtifactSet",
    } <= names


# ---- every record class ----


@with_classes
def test_copy_is_an_equal_record_sharing_the_field_values(cls):
    record, names = _sample(cls)
    twin = copy.copy(record)
    assert type(twin) is cls and twin == record
    for name in names:
        assert getattr(twin, name) is getattr(record, name), name
    if _is_mutable(cls):
        assert twin is not record
        twin_value = getattr(twin, names[0])
        setattr(twin, names[0], "changed")
        assert getattr(record, names[0]) is twin_value


@with_classes
@pytest.mark.parametrize("way", DEEP_WAYS)
def test_deep_copy_and_pickle_give_an_equal_record_of_new_values(cls, way):
    record, names = _sample(cls)
    twin = way(record)
    assert type(twin) is cls and twin == record and twin is not record
    for name in names:
        value, original = getattr(twin, name), getattr(record, name)
        assert value == original and value is not original, name
        assert value[0].endswith(".set"), "a value set after construction is kept"
        assert value[1] is ToolchainKind.KEIL and type(value[2]) is type(original[2])


@with_classes
@pytest.mark.parametrize("way", DEEP_WAYS)
def test_deep_copy_and_pickle_keep_shared_values_shared_and_cycles_closed(cls, way):
    names = _field_names(cls)
    values = {name: _value(cls, name) for name in names}
    shared = values[names[-1]] = values[names[0]]
    record = cls(**values)
    shared.append(record)
    twin = way(record)
    copied = getattr(twin, names[0])
    assert copied is not shared and getattr(twin, names[-1]) is copied
    assert copied[-1] is twin
    assert copied[:-1] == shared[:-1]


# ---- what __setstate__ accepts ----


def _issue():
    return Issue(
        "overflow.RAM",
        IssueSeverity.ERROR,
        IssueCategory.OVERFLOW,
        "RAM overflows",
        "by 4 bytes",
        remediation_hint="move a buffer",
    )


def _blank(cls):
    return cls.__new__(cls)


@pytest.mark.parametrize(
    ("target", "state", "message"),
    [
        pytest.param(_issue, {}, "Issue object is already initialized", id="frozen-record"),
        pytest.param(
            lambda: ComponentGroup("g", ()),
            {"name": "h", "matching_rules": ()},
            "ComponentGroup object is already initialized",
            id="mutable-record",
        ),
        pytest.param(
            lambda: _blank(Issue),
            ("overflow.RAM",),
            "Issue.__setstate__() argument must be a dict, not tuple",
            id="not-a-mapping",
        ),
        pytest.param(
            lambda: _blank(ComponentGroup),
            {"name": "g", "matching_rules": (), "colour": "red"},
            "ComponentGroup.__setstate__() got an unexpected keyword argument 'colour'",
            id="unknown-field",
        ),
        pytest.param(
            lambda: _blank(ComponentGroup),
            {"name": "g"},
            "ComponentGroup.__setstate__() missing 1 required positional argument: "
            "'matching_rules'",
            id="missing-field",
        ),
    ],
)
def test_setstate_fills_only_a_blank_record_with_its_fields(target, state, message):
    record = target()
    live = message.endswith("already initialized")
    before = repr(record) if live else None
    with pytest.raises(TypeError) as raised:
        record.__setstate__(state)
    assert str(raised.value) == message
    if live:
        assert repr(record) == before
    else:
        with pytest.raises(TypeError, match="not initialized"):
            copy.copy(record)


def test_setstate_refuses_an_instance_of_another_class():
    with pytest.raises(TypeError, match="'ComponentGroup' objects doesn't apply to a 'Issue'"):
        ComponentGroup.__setstate__(_blank(Issue), {"name": "g", "matching_rules": ()})


def test_missing_defaulted_fields_take_their_defaults():
    group = _blank(ComponentGroup)
    group.__setstate__({"name": "g", "matching_rules": ("*",)})
    assert group == ComponentGroup("g", ("*",))


# ---- a real run ----


@pytest.fixture(scope="module")
def example_run():
    artifacts = BuildArtifactSet(
        target_name="example-cortex-m4",
        map_path=EXAMPLES / "firmware.map",
        linker_path=EXAMPLES / "firmware.ld",
        elf_path=EXAMPLES / "firmware.elf",
    )
    run = analyze(artifacts, load_config(EXAMPLES / "quelmark.toml"))
    assert run.policy.issues and run.report.symbols and run.parsed.map.sections
    return run


REAL_RECORDS = {
    "map-parse-result": lambda run: run.parsed.map,
    "parsed-artifact-set": lambda run: run.parsed,
    "build-model": lambda run: run.model,
    "report": lambda run: run.report,
    "policy-result": lambda run: run.policy,
}
REAL_OBJECTS = {
    **REAL_RECORDS,
    "region-usage": lambda run: run.usage,
    # Together, so what the steps share (the issues of the policy result and of
    # the report, say) is seen shared in the copy.
    "every-step": lambda run: (run.parsed, run.model, run.usage, run.report, run.policy),
}

ATOMS = (str, bytes, int, float, type(None), Enum, PurePath, type)


def _assert_mirrors(original, copied, seen: dict) -> None:
    """`copied` holds what `original` holds with every container copied once:
    what the original shares the copy shares, and no list, mapping or mutable
    record of the copy is the original's."""
    if isinstance(original, ATOMS):
        assert type(copied) is type(original)
        assert copied == original or (math.isnan(copied) and math.isnan(original))
        return
    if id(original) in seen:
        assert seen[id(original)][1] is copied
        return
    seen[id(original)] = (original, copied)  # kept alive, so no id is reused
    assert type(copied) is type(original)
    if isinstance(original, (list, dict, set)) or type(original).__hash__ is None:
        assert copied is not original
    if isinstance(original, (list, tuple)):
        assert len(copied) == len(original)
        pairs = zip(original, copied, strict=True)
    elif isinstance(original, dict):
        assert list(copied) == list(original)
        pairs = zip(original.values(), copied.values(), strict=True)
    elif isinstance(original, (set, frozenset)):
        assert copied == original
        pairs = ()
    elif dataclasses.is_dataclass(original):
        pairs = (
            (getattr(original, f.name), getattr(copied, f.name))
            for f in dataclasses.fields(original)
        )
    else:
        assert type(original) in RECORD_CLASSES, type(original)
        fields = _field_names(type(original))
        pairs = ((getattr(original, name), getattr(copied, name)) for name in fields)
    for inner_original, inner_copied in pairs:
        _assert_mirrors(inner_original, inner_copied, seen)


@pytest.mark.parametrize("part", REAL_RECORDS.values(), ids=REAL_RECORDS.keys())
def test_copy_of_a_real_record_shares_its_field_values(example_run, part):
    record = part(example_run)
    twin = copy.copy(record)
    assert type(twin) is type(record) and twin == record
    for name in _field_names(type(record)):
        assert getattr(twin, name) is getattr(record, name), name


@pytest.mark.parametrize("part", REAL_OBJECTS.values(), ids=REAL_OBJECTS.keys())
@pytest.mark.parametrize("way", DEEP_WAYS)
def test_deep_copy_and_pickle_of_a_real_run_mirror_it(example_run, part, way):
    original = part(example_run)
    twin = way(original)
    assert twin == original
    _assert_mirrors(original, twin, {})


# ---- in a fresh process ----

RELOAD = """
import pickle, sys
blobs = pickle.load(sys.stdin.buffer)
loaded = [pickle.loads(blob) for blob in blobs]
pickle.dump(loaded, sys.stdout.buffer, protocol=pickle.HIGHEST_PROTOCOL)
"""


def test_pickles_load_in_a_fresh_process(example_run, tmp_path):
    """Pickles of every protocol, loaded by a process that has not imported the
    package, come back equal; and that process reports no leaked record."""
    labelled = [(f"{cls.__module__}.{cls.__qualname__}", _sample(cls)[0]) for cls in RECORD_CLASSES]
    labelled += [(label, part(example_run)) for label, part in REAL_OBJECTS.items()]
    cases = [(label, protocol, obj) for label, obj in labelled for protocol in PROTOCOLS]
    blobs = [pickle.dumps(obj, protocol) for _, protocol, obj in cases]
    done = subprocess.run(
        [sys.executable, "-c", RELOAD],
        input=pickle.dumps(blobs),
        capture_output=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert done.returncode == 0 and done.stderr == b"", done.stderr.decode(errors="replace")
    loaded = pickle.loads(done.stdout)
    assert len(loaded) == len(cases)
    for (label, protocol, obj), back in zip(cases, loaded, strict=True):
        assert type(back) is type(obj) and back == obj, f"{label} at protocol {protocol}"
