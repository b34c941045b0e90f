"""Tests for the shared records: construction, fields, equality, hashing, text
form, copies and garbage collection, checked record by record against a
reference dataclass built from the same field table."""

import dataclasses
import gc
import subprocess
import sys
import weakref
from dataclasses import dataclass
from typing import Any

import pytest

import quelmark._records as native_records
from quelmark.domain import (
    AnalysisReport,
    BuildArtifactSet,
    ComponentGroup,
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
from quelmark.parsers.errors import ParserError
from quelmark.parsers.models import (
    ArtifactParseResult,
    ArtifactType,
    DiagnosticSeverity,
    MemoryRegionRecord,
    ParsedArtifactSet,
    ParseDiagnostic,
    SectionRecord,
    SymbolRecord,
    ToolchainKind,
)
from quelmark.rules.base import RuleContext, RuleEvaluation
from quelmark.toolchains.base import NormalizedBuildModel, copy_with

REQUIRED = object()  # a field without a default
FRESH_LIST = object()  # default: a new [] per record
FRESH_DICT = object()  # default: a new {} per record


@dataclass(frozen=True)
class RecordCase:
    cls: type
    frozen: bool
    # (name, default) in field order; default is REQUIRED, FRESH_LIST, FRESH_DICT or a value.
    fields: tuple[tuple[str, Any], ...]
    # One value per field, all hashable for frozen records.
    sample: dict[str, Any]
    kw_only: tuple[str, ...] = ()

    @property
    def names(self) -> list[str]:
        return [name for name, _ in self.fields]

    @property
    def positional(self) -> list[str]:
        return [name for name in self.names if name not in self.kw_only]

    @property
    def required(self) -> list[str]:
        return [name for name, default in self.fields if default is REQUIRED]


def _fields(text: str, **defaults: Any) -> tuple[tuple[str, Any], ...]:
    return tuple((name, defaults.get(name, REQUIRED)) for name in text.split())


RECORDS = [
    RecordCase(
        ParseDiagnostic,
        True,
        _fields("code severity message source_path line", line=None),
        dict(
            code="MAP-UNTERMINATED",
            severity=DiagnosticSeverity.WARNING,
            message="section .bss has no size",
            source_path="build/app.map",
            line=42,
        ),
    ),
    RecordCase(
        MemoryRegionRecord,
        True,
        _fields("name start_address size attributes source line"),
        dict(
            name="FLASH",
            start_address=0x08000000,
            size=0x80000,
            attributes="xr",
            source="linker",
            line=7,
        ),
    ),
    RecordCase(
        SectionRecord,
        True,
        _fields("name vma lma size execution_region load_region line", line=None),
        dict(
            name=".data",
            vma=0x20000000,
            lma=0x080006D4,
            size=0x10,
            execution_region="RAM",
            load_region="FLASH",
            line=31,
        ),
    ),
    RecordCase(
        SymbolRecord,
        True,
        _fields(
            "name address section_name line size object_file",
            line=None,
            size=0,
            object_file=None,
        ),
        dict(
            name="Reset_Handler",
            address=0x080000DC,
            section_name=".text",
            line=58,
            size=4,
            object_file="startup.o",
        ),
    ),
    RecordCase(
        ArtifactParseResult,
        True,
        _fields(
            "artifact_type path toolchain memory_regions sections symbols diagnostics raw_tree",
            memory_regions=FRESH_LIST,
            sections=FRESH_LIST,
            symbols=FRESH_LIST,
            diagnostics=FRESH_LIST,
            raw_tree=FRESH_DICT,
        ),
        dict(
            artifact_type=ArtifactType.MAP,
            path="build/app.map",
            toolchain=ToolchainKind.GNU,
            memory_regions=("FLASH", "RAM"),
            sections=(".text",),
            symbols=("main",),
            diagnostics=(),
            raw_tree=(("format", "gnu"),),
        ),
    ),
    RecordCase(
        ParsedArtifactSet,
        False,
        _fields(
            "linker map elf assumptions unresolved_ambiguities toolchain_detected",
            linker=None,
            map=None,
            elf=None,
            assumptions=(),
            unresolved_ambiguities=(),
            toolchain_detected=ToolchainKind.UNKNOWN,
        ),
        dict(
            linker="linker result",
            map="map result",
            elf="elf result",
            assumptions=("region RAM inferred",),
            unresolved_ambiguities=("two .data",),
            toolchain_detected=ToolchainKind.GNU,
        ),
    ),
    RecordCase(
        NormalizedBuildModel,
        False,
        _fields(
            "toolchain memory_regions sections symbols stack_heap_hints core_assignments"
            " parse_assumptions unresolved_ambiguities",
            memory_regions=FRESH_LIST,
            sections=FRESH_LIST,
            symbols=FRESH_LIST,
            stack_heap_hints=FRESH_DICT,
            core_assignments=FRESH_DICT,
            parse_assumptions=(),
            unresolved_ambiguities=(),
        ),
        dict(
            toolchain=ToolchainKind.CLANG_LLD,
            memory_regions=["FLASH"],
            sections=[".text"],
            symbols=["main"],
            stack_heap_hints={"stack": 0x400},
            core_assignments={".text": "cm4"},
            parse_assumptions=("no ELF",),
            unresolved_ambiguities=("overlay",),
        ),
    ),
    RecordCase(AttributeSet, True, _fields("values", values=()), dict(values=("r", "x"))),
    RecordCase(
        MemoryRegion,
        True,
        _fields("name category start_address end_address size attributes source_origin"),
        dict(
            name="RAM",
            category=MemoryRegionCategory.RAM,
            start_address=0x20000000,
            end_address=0x20020000,
            size=0x20000,
            attributes=AttributeSet(("r", "w")),
            source_origin=RegionSourceOrigin.LINKER,
        ),
    ),
    RecordCase(
        SectionPlacement,
        True,
        _fields(
            "name execution_region load_region vma lma size input_contributors"
            " padding_before padding_after core_id",
            padding_before=0,
            padding_after=0,
            core_id=None,
        ),
        dict(
            name=".data",
            execution_region="RAM",
            load_region="FLASH",
            vma=0x20000000,
            lma=0x080006D4,
            size=0x10,
            input_contributors=("main.o", "uart.o"),
            padding_before=4,
            padding_after=2,
            core_id="cm7",
        ),
    ),
    RecordCase(
        SymbolEntry,
        True,
        _fields(
            "name symbol_type section_name address size object_file demangled_name archive"
            " compilation_unit source_file",
            demangled_name=None,
            archive=None,
            compilation_unit=None,
            source_file=None,
        ),
        dict(
            name="_Z9uart_initv",
            symbol_type="FUNC",
            section_name=".text",
            address=0x08000190,
            size=0x2C,
            object_file="uart.o",
            demangled_name="uart_init()",
            archive="libdrivers.a",
            compilation_unit="uart.cpp",
            source_file="drivers/uart.cpp",
        ),
    ),
    RecordCase(
        ComponentGroup,
        False,
        _fields(
            "name matching_rules symbols objects total_ram total_flash",
            symbols=(),
            objects=(),
            total_ram=0,
            total_flash=0,
        ),
        dict(
            name="Drivers",
            matching_rules=("*drivers*",),
            symbols=("uart_init",),
            objects=("uart.o",),
            total_ram=128,
            total_flash=2048,
        ),
    ),
    RecordCase(
        Issue,
        True,
        _fields(
            "id severity category title description affected_entities remediation_hint",
            affected_entities=(),
        ),
        dict(
            id="overflow.RAM",
            severity=IssueSeverity.ERROR,
            category=IssueCategory.OVERFLOW,
            title="RAM overflows",
            description="RAM is 512 bytes over its size",
            affected_entities=("RAM",),
            remediation_hint="move buffers to external RAM",
        ),
        kw_only=("remediation_hint",),
    ),
    RecordCase(
        ReportMetadata,
        False,
        _fields(
            "target_name toolchain_detected tool_version schema_version",
            target_name=None,
            toolchain_detected=None,
            tool_version=None,
            schema_version=None,
        ),
        dict(
            target_name="board-a",
            toolchain_detected=ToolchainKind.IAR,
            tool_version="1.2",
            schema_version="1",
        ),
    ),
    RecordCase(
        ReportSummary,
        False,
        _fields(
            "total_flash total_ram issue_counts utilization_by_region extra",
            total_flash=0,
            total_ram=0,
            issue_counts=FRESH_DICT,
            utilization_by_region=FRESH_DICT,
            extra=FRESH_DICT,
        ),
        dict(
            total_flash=4096,
            total_ram=1024,
            issue_counts={"error": 1},
            utilization_by_region={"RAM": 0.5},
            extra={"note": "x"},
        ),
    ),
    RecordCase(
        AnalysisReport,
        False,
        _fields(
            "metadata summary regions sections symbols components issues regressions trends"
            " diagnostics",
            regions=FRESH_LIST,
            sections=FRESH_LIST,
            symbols=FRESH_LIST,
            components=FRESH_LIST,
            issues=FRESH_LIST,
            regressions=FRESH_DICT,
            trends=FRESH_DICT,
            diagnostics=FRESH_DICT,
        ),
        dict(
            metadata=ReportMetadata("board-a"),
            summary=ReportSummary(1, 2),
            regions=["RAM"],
            sections=[".data"],
            symbols=["main"],
            components=["Drivers"],
            issues=["overflow.RAM"],
            regressions={"RAM": 12},
            trends={"RAM": [1, 2]},
            diagnostics={"map": []},
        ),
    ),
    RecordCase(
        BuildArtifactSet,
        True,
        _fields(
            "target_name toolchain_hint elf_path map_path linker_path",
            target_name=None,
            toolchain_hint=None,
            elf_path=None,
            map_path=None,
            linker_path=None,
        ),
        dict(
            target_name="board-a",
            toolchain_hint="gnu",
            elf_path="app.elf",
            map_path="app.map",
            linker_path="app.ld",
        ),
    ),
    RecordCase(
        RuleContext,
        True,
        _fields("model report config"),
        dict(model="model", report="report", config="config"),
    ),
    RecordCase(
        RuleEvaluation,
        True,
        _fields("rule_id issues notes", issues=(), notes=()),
        dict(rule_id="ram-overflow", issues=("overflow.RAM",), notes=("checked 3 regions",)),
    ),
]


def over(cases):
    # Parametrized by class, the case looked up in the fixture: a parameter
    # lives as long as the session, and the samples hold records.
    return pytest.mark.parametrize(
        "case", [c.cls for c in cases], indirect=True, ids=lambda cls: cls.__name__
    )


with_records = over(RECORDS)
with_frozen = over([case for case in RECORDS if case.frozen])
with_mutable = over([case for case in RECORDS if not case.frozen])


@pytest.fixture
def case(request) -> RecordCase:
    return case_for(request.param)


def reference_dataclass(case: RecordCase) -> type:
    """The slotted dataclass with the record's name and field table."""
    table = []
    for name, default in case.fields:
        if default is FRESH_LIST:
            field = dataclasses.field(default_factory=list)
        elif default is FRESH_DICT:
            field = dataclasses.field(default_factory=dict)
        elif default is REQUIRED:
            field = dataclasses.field(kw_only=name in case.kw_only)
        else:
            field = dataclasses.field(default=default, kw_only=name in case.kw_only)
        table.append((name, Any, field))
    return dataclasses.make_dataclass(case.cls.__name__, table, slots=True, frozen=case.frozen)


def field_values(record, case: RecordCase) -> tuple:
    return tuple(getattr(record, name) for name in case.names)


def case_for(cls) -> RecordCase:
    return next(case for case in RECORDS if case.cls is cls)


def test_public_paths_re_export_the_one_bound_class():
    import quelmark.rules

    for cls in {case.cls for case in RECORDS}:
        assert getattr(native_records, cls.__name__) is cls
    assert quelmark.rules.RuleContext is RuleContext
    assert quelmark.rules.RuleEvaluation is RuleEvaluation


# ---- construction, against the reference dataclass ----


def call_shapes(case: RecordCase):
    """(label, args, kwargs) for good and bad calls; the reference decides which is which."""
    sample = case.sample
    pos_values = tuple(sample[name] for name in case.positional)
    kw_values = {name: sample[name] for name in case.kw_only}
    required_kw = {name: sample[name] for name in case.required}
    first = case.names[0]
    shapes = [
        ("keywords", (), dict(sample)),
        ("positional in field order", pos_values, kw_values),
        ("positional then keywords", pos_values[:1], without(sample, first)),
        ("required only", (), required_kw),
        ("no arguments", (), {}),
        ("positional without keyword-only", pos_values, {}),
        ("unexpected keyword", (), {**sample, "colour": 1}),
        ("unexpected non-ascii keyword", (), {**sample, "größe": 1}),
        ("unexpected lone-surrogate keyword", (), {**sample, "\ud800": 1}),
        ("unexpected keyword only", (), {"colour": 1}),
        ("multiple values", pos_values[:1], dict(sample)),
        ("one too many positional", (*pos_values, "extra"), kw_values),
        ("two too many positional", (*pos_values, "extra", "more"), kw_values),
        ("too many positional, no keywords", (*pos_values, "extra"), {}),
        ("too many positional and unexpected keyword", (*pos_values, "extra"), {"colour": 1}),
        ("too many positional and repeated keyword", (*pos_values, "extra"), {first: 1}),
        # Keywords are checked in the order given.
        ("repeated, then unexpected keyword", pos_values[:1], {first: 1, "colour": 1}),
        ("unexpected, then repeated keyword", pos_values[:1], {"colour": 1, first: 1}),
    ]
    for missing in case.required:
        shapes.append((f"missing {missing}", (), without(required_kw, missing)))
    return shapes


def without(kwargs: dict, name: str) -> dict:
    return {key: value for key, value in kwargs.items() if key != name}


def outcome(cls, args, kwargs):
    try:
        record = cls(*args, **kwargs)
    except Exception as exc:
        return type(exc), str(exc)
    return "built", repr(record)


@with_records
def test_calls_behave_as_the_reference_dataclass(case):
    reference = reference_dataclass(case)
    mismatches = []
    for label, args, kwargs in call_shapes(case):
        got, want = outcome(case.cls, args, kwargs), outcome(reference, args, kwargs)
        if got != want:
            mismatches.append(f"{label}:\n    record:    {got!r}\n    dataclass: {want!r}")
    assert not mismatches, "\n".join(mismatches)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (
            lambda: SectionRecord(),
            "SectionRecord.__init__() missing 6 required positional "
            "arguments: 'name', 'vma', 'lma', 'size', 'execution_region', and 'load_region'",
        ),
        (
            lambda: SectionRecord(".text", 0, 0, 4, "FLASH"),
            "SectionRecord.__init__() missing 1 required positional argument: 'load_region'",
        ),
        (
            lambda: RuleContext(config=1),
            "RuleContext.__init__() missing 2 required positional arguments: 'model' and 'report'",
        ),
        (
            lambda: SectionRecord(".text", 0, 0, 4, "FLASH", "FLASH", 1, 2),
            "SectionRecord.__init__() takes from 7 to 8 positional arguments but 9 were given",
        ),
        (
            lambda: RuleContext(1, 2, 3, 4),
            "RuleContext.__init__() takes 4 positional arguments but 5 were given",
        ),
        (
            lambda: AttributeSet((), ()),
            "AttributeSet.__init__() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda: ReportMetadata(x=1),
            "ReportMetadata.__init__() got an unexpected keyword argument 'x'",
        ),
        (
            lambda: RuleEvaluation("r", rule_id="r"),
            "RuleEvaluation.__init__() got multiple values for argument 'rule_id'",
        ),
        (
            lambda: Issue("i", "error", "overflow", "t", "d"),
            "Issue.__init__() missing 1 required keyword-only argument: 'remediation_hint'",
        ),
        (
            lambda: Issue("i", "error", "overflow", "t", "d", (), "h"),
            "Issue.__init__() takes from 6 to 7 positional arguments but 8 were given",
        ),
        (
            lambda: Issue("i", "error", "overflow", "t", "d", (), "h", remediation_hint="h"),
            "Issue.__init__() takes from 6 to 7 positional arguments but 8 positional arguments"
            " (and 1 keyword-only argument) were given",
        ),
    ],
    ids=[
        "missing-all",
        "missing-last",
        "missing-two",
        "too-many-with-default",
        "too-many-all-required",
        "too-many-all-defaulted",
        "unexpected",
        "multiple-values",
        "missing-keyword-only",
        "too-many-keyword-only-not-given",
        "too-many-keyword-only-given",
    ],
)
def test_argument_error_messages(make, message):
    with pytest.raises(TypeError) as raised:
        make()
    assert str(raised.value) == message


@with_records
def test_keyword_and_positional_construction_keep_the_given_objects(case):
    by_keyword = case.cls(**case.sample)
    by_position = case.cls(
        *(case.sample[n] for n in case.positional), **{n: case.sample[n] for n in case.kw_only}
    )
    for record in (by_keyword, by_position):
        for name in case.names:
            assert getattr(record, name) is case.sample[name], name
    assert type(by_keyword) is case.cls
    assert by_keyword == by_position


@with_records
def test_defaults(case):
    required = {name: case.sample[name] for name in case.required}
    first, second = case.cls(**required), case.cls(**required)
    for name, default in case.fields:
        value = getattr(first, name)
        if default is REQUIRED:
            assert value is case.sample[name]
        elif default is FRESH_LIST or default is FRESH_DICT:
            assert type(value) is (list if default is FRESH_LIST else dict)
            assert value == type(value)()
            assert value is not getattr(second, name), f"{name} is shared between records"
        else:
            assert type(value) is type(default) and value == default, name


def test_fresh_default_containers_are_independent():
    first = ArtifactParseResult(ArtifactType.MAP, "a.map", ToolchainKind.GNU)
    second = ArtifactParseResult(ArtifactType.MAP, "b.map", ToolchainKind.GNU)
    first.sections.append(".text")
    first.raw_tree["k"] = 1
    assert second.sections == [] and second.raw_tree == {}
    assert ParsedArtifactSet().toolchain_detected is ToolchainKind.UNKNOWN


# ---- fields ----


@with_frozen
def test_frozen_fields_are_read_only(case):
    record = case.cls(**case.sample)
    for name in case.names:
        with pytest.raises(AttributeError):
            setattr(record, name, "changed")
        with pytest.raises(AttributeError):
            delattr(record, name)
        assert getattr(record, name) is case.sample[name]


@with_mutable
def test_mutable_fields_can_be_assigned(case):
    record = case.cls(**case.sample)
    for name in case.names:
        marker = object()
        setattr(record, name, marker)
        assert getattr(record, name) is marker
    assert field_values(record, case) != field_values(case.cls(**case.sample), case)


@with_records
def test_no_attributes_beyond_the_fields(case):
    record = case.cls(**case.sample)
    with pytest.raises(AttributeError):
        record.colour = "red"
    with pytest.raises(AttributeError):
        record.colour  # noqa: B018
    assert not hasattr(record, "__dict__")


# ---- hashing and equality ----


@with_frozen
def test_frozen_records_hash_as_their_field_tuple(case):
    record = case.cls(**case.sample)
    twin = case.cls(**case.sample)
    assert hash(record) == hash(field_values(record, case))
    assert {record: "value"}[twin] == "value"
    assert len({record, twin}) == 1


def test_frozen_record_with_an_unhashable_field_is_unhashable():
    result = ArtifactParseResult(ArtifactType.MAP, "app.map", ToolchainKind.GNU)
    with pytest.raises(TypeError):
        hash(result)


@with_mutable
def test_mutable_records_are_unhashable(case):
    record = case.cls(**case.sample)
    assert case.cls.__hash__ is None
    with pytest.raises(TypeError):
        hash(record)
    with pytest.raises(TypeError):
        {record}  # noqa: B018


@with_records
def test_equality_is_over_the_fields_of_the_same_class(case):
    record = case.cls(**case.sample)
    assert record == case.cls(**case.sample)
    assert not record != case.cls(**case.sample)
    for name in case.names:
        other = case.cls(**{**case.sample, name: object()})
        assert record != other, name
        assert not record == other, name
    # Same name, same fields, another class.
    look_alike = reference_dataclass(case)(**case.sample)
    assert record != look_alike and look_alike != record
    assert record != field_values(record, case)
    assert record.__eq__(field_values(record, case)) is NotImplemented


def test_equality_uses_identity_first_then_field_equality():
    nan = float("nan")
    assert SymbolRecord("a", nan, ".text") == SymbolRecord("a", nan, ".text")
    assert SymbolRecord("a", nan, ".text") != SymbolRecord("a", float("nan"), ".text")
    assert SymbolRecord("a", 1, ".text") == SymbolRecord("a", 1.0, ".text")


def test_equality_propagates_a_failing_field_comparison():
    class Refuses:
        def __eq__(self, other):
            raise LookupError("no comparison")

    with pytest.raises(LookupError):
        SymbolRecord("a", Refuses(), ".text") == SymbolRecord("a", Refuses(), ".text")  # noqa: B015


# ---- text form ----


@with_records
def test_repr_matches_the_reference_dataclass(case):
    assert repr(case.cls(**case.sample)) == repr(reference_dataclass(case)(**case.sample))


def test_repr_of_a_record_that_holds_itself():
    group = ComponentGroup("Drivers", ())
    group.symbols = [group]
    reference = reference_dataclass(case_for(ComponentGroup))
    twin = reference("Drivers", ())
    twin.symbols = [twin]
    assert repr(group) == repr(twin)
    assert repr(group) == (
        "ComponentGroup(name='Drivers', matching_rules=(), symbols=[...], objects=(),"
        " total_ram=0, total_flash=0)"
    )


def test_repr_of_nested_records():
    report = AnalysisReport(ReportMetadata("board"), ReportSummary())
    assert repr(report).startswith(
        "AnalysisReport(metadata=ReportMetadata(target_name='board', toolchain_detected=None,"
        " tool_version=None, schema_version=None), summary=ReportSummary(total_flash=0,"
        " total_ram=0, issue_counts={},"
    )


# ---- copies and patterns ----


@with_records
def test_replace_keeps_every_other_field_object(case):
    record = case.cls(**case.sample)
    for name in case.names:
        marker = object()
        copy = record.__replace__(**{name: marker})
        assert type(copy) is case.cls and copy is not record
        assert getattr(copy, name) is marker
        for other in case.names:
            if other != name:
                assert getattr(copy, other) is getattr(record, other), other
        assert getattr(record, name) is case.sample[name]
    unchanged = record.__replace__()
    assert unchanged == record and unchanged is not record
    with pytest.raises(TypeError):
        record.__replace__(colour=1)


@with_records
def test_match_args_follow_the_reference(case):
    assert case.cls.__match_args__ == reference_dataclass(case).__match_args__
    record = case.cls(**case.sample)
    cls = case.cls
    match record:
        case cls(first):
            assert first is case.sample[case.names[0]]
        case _:
            pytest.fail("the record does not match its own class pattern")


def test_match_statement_destructures_positionally():
    section = SectionRecord(".data", 0x20000000, 0x080006D4, 0x10, "RAM", "FLASH")
    match section:
        case SectionRecord(name, vma, lma, size, "RAM", load):
            assert (name, vma, lma, size, load) == (".data", 0x20000000, 0x080006D4, 0x10, "FLASH")
        case _:
            pytest.fail("no match")
    issue = Issue("i", IssueSeverity.INFO, IssueCategory.POLICY, "t", "d", remediation_hint="h")
    match issue:
        case Issue(_, IssueSeverity.ERROR):
            pytest.fail("matched the wrong severity")
        case Issue(issue_id, IssueSeverity.INFO, remediation_hint=hint):
            assert (issue_id, hint) == ("i", "h")


# ---- garbage collection ----


def _count(cls) -> int:
    return sum(1 for obj in gc.get_objects() if type(obj) is cls)


def test_records_are_tracked_by_the_collector():
    assert gc.is_tracked(ComponentGroup("Drivers", ()))
    assert gc.is_tracked(SectionRecord(".text", 0, 0, 4, "FLASH", "FLASH"))


def test_cycle_through_a_mutable_record_is_collected():
    gc.collect()
    before = _count(ComponentGroup)
    group = ComponentGroup("Drivers", ())
    group.symbols = [group]
    assert _count(ComponentGroup) == before + 1
    del group
    assert gc.collect() > 0
    assert _count(ComponentGroup) == before


def test_cycle_through_a_frozen_record_is_collected():
    gc.collect()
    before = _count(ArtifactParseResult)
    result = ArtifactParseResult(ArtifactType.MAP, "app.map", ToolchainKind.GNU)
    result.raw_tree["self"] = result
    result.sections.append(SectionRecord(".text", 0, 0, 4, result, "FLASH"))
    del result
    assert gc.collect() > 0
    assert _count(ArtifactParseResult) == before


def test_cycle_between_two_records_is_collected():
    gc.collect()
    before = _count(AnalysisReport)
    report = AnalysisReport(ReportMetadata(), ReportSummary())
    report.summary.extra["report"] = report
    report.metadata.target_name = report
    del report
    gc.collect()
    assert _count(AnalysisReport) == before


class _Sentinel:
    """A plain object put in a cycle: its weak reference shows when the cycle is freed."""


@pytest.mark.parametrize(
    "make",
    [
        lambda value: RuleContext("model", "report", value),
        lambda value: RuleContext("model", "report", None).__replace__(config=value),
        lambda value: SymbolRecord("main", 0, ".text").__replace__(object_file=value),
        lambda value: ComponentGroup("Drivers", ()).__replace__(total_ram=value),
    ],
    ids=["built", "frozen-replaced", "frozen-replaced-many-fields", "mutable-replaced"],
)
def test_cycle_through_a_dict_held_by_a_record_is_collected(make):
    # An empty dict is not tracked by the collector until a container goes in;
    # the record holding it must stay tracked all the same.
    holder = {}
    record = make(holder)
    sentinel = _Sentinel()
    alive = weakref.ref(sentinel)
    holder["record"] = record
    holder["sentinel"] = sentinel
    del record, holder, sentinel
    gc.collect()
    assert alive() is None


# ---- instances without fields ----

BLANK_PROBE = """
import copy
import pickle
import sys
import quelmark._records as records
failures = []
for name in sys.argv[1:]:
    cls = getattr(records, name)
    blank = cls.__new__(cls)
    for label, op in [("repr", repr), ("hash", hash), ("==", lambda r: r == r),
                      ("__replace__", lambda r: r.__replace__()), ("copy", copy.copy),
                      ("deepcopy", copy.deepcopy), ("pickle", pickle.dumps)]:
        try:
            op(blank)
        except TypeError:
            continue
        failures.append(f"{name} {label}")
blank = records.SectionRecord.__new__(records.SectionRecord)
blank.__init__(".text", 0, 0, 4, "FLASH", "FLASH")
assert blank == records.SectionRecord(".text", 0, 0, 4, "FLASH", "FLASH")
print(failures)
"""


def test_instance_made_by_new_alone_raises_instead_of_reading_fields():
    # In a child process: reading the unset fields would bring the runner down.
    done = subprocess.run(
        [sys.executable, "-c", BLANK_PROBE, *(case.cls.__name__ for case in RECORDS)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


# ---- host values kept exactly ----


class _Placeholder:
    """Not a number: compares and prints as the host decides."""


EXACT_VALUES = [
    pytest.param(2**200 + 1, id="huge-int"),
    pytest.param(-(2**70), id="huge-negative-int"),
    pytest.param(-5, id="negative-int"),
    pytest.param(10**20, id="int-beyond-64-bits"),
    pytest.param("caf\u00e9 \ud800", id="lone-surrogate"),
    pytest.param(_Placeholder(), id="placeholder"),
    pytest.param(True, id="bool"),
]


@pytest.mark.parametrize("value", EXACT_VALUES)
def test_values_are_kept_as_the_very_same_objects(value):
    by_keyword = SymbolRecord(name=value, address=value, section_name=value, size=value)
    by_position = SymbolRecord(value, value, value, value, value, value)
    replaced = SymbolRecord("x", 0, ".text").__replace__(address=value)
    for record in (by_keyword, by_position):
        assert all(getattr(record, name) is value for name in ("name", "address", "size"))
    assert replaced.address is value
    assert repr(value) in repr(by_keyword)
    assert by_keyword == by_keyword.__replace__()
    if not isinstance(value, _Placeholder):
        assert hash(by_keyword) == hash(field_values(by_keyword, case_for(SymbolRecord)))


# ---- record methods ----

BIG = 2**64
CONTAINS = [
    # start, size, address, inside
    pytest.param(0x08000000, 0x100, 0x08000000, True, id="start-is-inside"),
    pytest.param(0x08000000, 0x100, 0x080000FF, True, id="last-byte-is-inside"),
    pytest.param(0x08000000, 0x100, 0x08000100, False, id="end-is-outside"),
    pytest.param(0x08000000, 0x100, 0x07FFFFFF, False, id="below-start"),
    pytest.param(0, 16, 0, True, id="start-zero"),
    pytest.param(0, 16, -1, False, id="negative-address-below-zero-start"),
    pytest.param(0x1000, 0, 0x1000, False, id="size-zero-holds-nothing"),
    pytest.param(-16, 8, -16, True, id="negative-start"),
    pytest.param(-16, 8, -9, True, id="negative-start-last"),
    pytest.param(-16, 8, -8, False, id="negative-start-end"),
    pytest.param(-16, 32, 0, True, id="straddles-zero"),
    pytest.param(BIG, 16, BIG, True, id="start-beyond-64-bits"),
    pytest.param(BIG, 16, BIG + 16, False, id="end-beyond-64-bits"),
    pytest.param(BIG, 16, BIG - 1, False, id="below-big-start"),
    pytest.param(BIG - 8, 16, BIG + 7, True, id="crosses-2-to-the-64"),
    pytest.param(2**63 - 1, 2, 2**63, True, id="sum-overflows-signed-64"),
    pytest.param(2**63 - 1, 1, 2**63, False, id="end-at-2-to-the-63"),
    pytest.param(-(2**63), 1, -(2**63), True, id="most-negative-64-bit-start"),
    pytest.param(-(2**63), 1, -(2**63) - 1, False, id="below-most-negative"),
    pytest.param(0, BIG * BIG, BIG * 7, True, id="huge-size-small-start"),
    pytest.param(0, 16, BIG, False, id="big-address-small-region"),
    pytest.param(0, 2**63 - 1, 2**63 - 2, True, id="largest-signed-size"),
    pytest.param(0, 16, 10.5, True, id="float-inside"),
    pytest.param(0, 16, 16.0, False, id="float-at-end"),
    pytest.param(0, 16, 15.999, True, id="float-just-below-end"),
    pytest.param(0, 16, float("nan"), False, id="nan"),
    pytest.param(0.5, 1, 1, True, id="float-start"),
    pytest.param(1, 16, True, True, id="bool-address"),
]


@pytest.mark.parametrize(("start", "size", "address", "inside"), CONTAINS)
def test_memory_region_contains(start, size, address, inside):
    region = MemoryRegionRecord("R", start, size, "rwx", "linker", 1)
    assert region.contains(address) is inside
    assert region.contains(address=address) is inside
    assert (start <= address < start + size) is inside  # the table itself is right


def test_contains_with_incomparable_address_raises_the_host_error():
    with pytest.raises(TypeError):
        MemoryRegionRecord("R", 0, 16, "rwx", "linker", 1).contains("0x10")


@pytest.mark.parametrize(
    ("items", "values"),
    [
        ({"x", "r", "w"}, ("r", "w", "x")),
        (["w", "r", "w", "r"], ("r", "w")),
        ((c for c in "xRr"), ("R", "r", "x")),
        ("", ()),
        (iter(["rw"]), ("rw",)),
    ],
    ids=["set", "duplicates", "generator-case-kept", "empty", "iterator"],
)
def test_attribute_set_from_iterable(items, values):
    attributes = AttributeSet.from_iterable(items)
    assert type(attributes) is AttributeSet
    assert attributes.values == values and type(attributes.values) is tuple
    assert attributes == AttributeSet(values)


def test_stack_heap_rule_hints_aliases_stack_heap_hints():
    hints = {"stack": 0x800}
    model = NormalizedBuildModel(ToolchainKind.GNU, stack_heap_hints=hints)
    assert model.stack_heap_rule_hints is hints
    replacement = {"heap": 0x1000}
    model.stack_heap_rule_hints = replacement
    assert model.stack_heap_hints is replacement
    other = {}
    model.stack_heap_hints = other
    assert model.stack_heap_rule_hints is other
    assert "stack_heap_rule_hints" not in repr(model)


def test_copy_with_replaces_only_the_named_fields():
    model = NormalizedBuildModel(
        ToolchainKind.GNU, memory_regions=["FLASH"], sections=[".text"], symbols=["main"]
    )
    sections = [".data"]
    copy = copy_with(model, sections=sections, toolchain=ToolchainKind.KEIL)
    assert copy is not model and type(copy) is NormalizedBuildModel
    assert copy.sections is sections and copy.toolchain is ToolchainKind.KEIL
    for name in (
        "memory_regions",
        "symbols",
        "stack_heap_hints",
        "core_assignments",
        "parse_assumptions",
        "unresolved_ambiguities",
    ):
        assert getattr(copy, name) is getattr(model, name), name
    assert model.sections == [".text"] and model.toolchain is ToolchainKind.GNU
    assert copy_with(model) == model
    with pytest.raises(TypeError):
        copy_with(model, stack_heap_rule_hints={})


def test_parser_error_carries_its_diagnostic():
    diagnostic = ParseDiagnostic("MAP-FORMAT", DiagnosticSeverity.ERROR, "not a map", "a.bin")
    error = ParserError(diagnostic)
    assert isinstance(error, Exception)
    assert error.args == (diagnostic,) and error.args[0] is diagnostic
    assert error.diagnostic is diagnostic
    with pytest.raises(ParserError) as raised:
        raise error
    assert raised.value.diagnostic is diagnostic


# ---- loading ----

PUBLIC_MODULES = [
    "quelmark.parsers.models",
    "quelmark.parsers.errors",
    "quelmark.toolchains.base",
    "quelmark.domain",
    "quelmark.domain.value_objects",
    "quelmark.domain.sorting",
    "quelmark.rules",
    "quelmark.rules.base",
    "quelmark.rules.registry",
    "quelmark.config",
    "quelmark.parsers.map.gnu_map_reader",
]


def test_importing_every_public_module_is_silent():
    # Duplicate type registrations and instance leaks are reported by the
    # native layer on stderr, the latter at exit; so build a few records too.
    code = "\n".join(
        [f"import {name}" for name in PUBLIC_MODULES]
        + [
            "from quelmark.domain import ComponentGroup",
            "from quelmark.parsers.models import ParsedArtifactSet",
            "group = ComponentGroup('g', ())",
            "group.symbols = [group]",
            "kept = ParsedArtifactSet()",
        ]
    )
    done = subprocess.run(
        [sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, timeout=120
    )
    assert done.stderr == ""
    assert done.returncode == 0
