"""Region usage: the usage record, the contract's cases as tables, exact
figures past 64 bits, host errors passing through, and a property test that
holds the native function to `reference_usage`, a plain-Python reading of the
same algorithm, over generated models of native records and of stand-ins.
"""

import subprocess
import sys
from types import SimpleNamespace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from region_usage_reference import FIELDS, as_rows, reference_rows, reference_usage

from quelmark.analysis import region_usage_calc as ruc
from quelmark.domain import MemoryRegion, SectionPlacement
from quelmark.parsers.models import ToolchainKind
from quelmark.toolchains.base import NormalizedBuildModel

RegionUsageResult = ruc.RegionUsageResult
compute_region_usage = ruc.compute_region_usage


# ---- building models ----


def native_region(name, size):
    return MemoryRegion(
        name=name,
        category=None,
        start_address=0,
        end_address=0,
        size=size,
        attributes=(),
        source_origin=None,
    )


def native_section(region, size):
    return SectionPlacement(
        name=".sec",
        execution_region=region,
        load_region=None,
        vma=0,
        lma=0,
        size=size,
        input_contributors=(),
    )


def native_model(regions, sections):
    return NormalizedBuildModel(
        toolchain=ToolchainKind.GNU,
        memory_regions=[native_region(n, s) for n, s in regions],
        sections=[native_section(r, s) for r, s in sections],
    )


def stand_in_model(regions, sections):
    """Only the fields the function reads, on plain objects."""
    return SimpleNamespace(
        memory_regions=tuple(SimpleNamespace(name=n, size=s) for n, s in regions),
        sections=tuple(SimpleNamespace(execution_region=r, size=s) for r, s in sections),
    )


MODEL_KINDS = [
    pytest.param(native_model, id="native"),
    pytest.param(stand_in_model, id="stand_in"),
]


# ---- RegionUsageResult ----

SAMPLE = {
    "region_name": "RAM",
    "region_size": 4096,
    "used_bytes": 3072,
    "free_bytes": 1024,
    "utilization_ratio": 0.75,
    "overflow_bytes": 0,
}


def test_record_is_built_by_keyword_with_fields_in_order():
    record = RegionUsageResult(**SAMPLE)
    assert tuple(getattr(record, f) for f in FIELDS) == tuple(SAMPLE.values())
    assert RegionUsageResult.__match_args__ == FIELDS
    assert RegionUsageResult.__module__ == "quelmark.analysis.region_usage_calc"
    assert repr(record) == (
        "RegionUsageResult(region_name='RAM', region_size=4096, used_bytes=3072, "
        "free_bytes=1024, utilization_ratio=0.75, overflow_bytes=0)"
    )


@pytest.mark.parametrize("missing", FIELDS)
def test_record_requires_every_field(missing):
    fields = {k: v for k, v in SAMPLE.items() if k != missing}
    with pytest.raises(TypeError, match=f"missing 1 required positional argument: '{missing}'"):
        RegionUsageResult(**fields)


def test_record_rejects_unknown_keyword():
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        RegionUsageResult(**SAMPLE, extra=1)


def test_record_is_mutable_but_fixed_and_unhashable():
    record = RegionUsageResult(**SAMPLE)
    record.used_bytes = 5120
    record.overflow_bytes = 1024
    assert (record.used_bytes, record.overflow_bytes) == (5120, 1024)
    with pytest.raises(AttributeError):
        record.extra = 1
    assert not hasattr(record, "__dict__")
    with pytest.raises(TypeError, match="unhashable"):
        hash(record)


@pytest.mark.parametrize("field", FIELDS)
def test_record_equality_covers_every_field(field):
    record = RegionUsageResult(**SAMPLE)
    assert record == RegionUsageResult(**SAMPLE)
    other = RegionUsageResult(**{**SAMPLE, field: "different"})
    assert record != other


def test_record_is_not_equal_to_its_values_in_another_type():
    record = RegionUsageResult(**SAMPLE)
    assert record != tuple(SAMPLE.values())
    assert record != SimpleNamespace(**SAMPLE)


def test_second_names_are_the_same_objects():
    assert ruc.RegionUsageCalcResult is ruc.RegionUsageResult
    assert ruc.compute_region_usage_calc is ruc.compute_region_usage


def test_exports_exactly_the_record_and_function_under_both_names():
    public = {name for name in dir(ruc) if not name.startswith("__")}
    assert public == {
        "RegionUsageResult",
        "RegionUsageCalcResult",
        "compute_region_usage",
        "compute_region_usage_calc",
    }


def test_loading_the_module_loads_the_model_module():
    code = (
        "import sys, quelmark.analysis.region_usage_calc; "
        "assert 'quelmark.toolchains.base' in sys.modules"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# ---- compute_region_usage: the cases ----

# (regions [(name, size)], sections [(execution region, size)],
#  expected [(name, region_size, used, free, ratio, overflow)] in order)
USAGE_CASES = [
    pytest.param([], [], [], id="empty_model"),
    pytest.param(
        [("RAM", 4096)], [], [("RAM", 4096, 0, 4096, 0.0, 0)], id="region_without_sections"
    ),
    pytest.param(
        [("RAM", 4096)],
        [("RAM", 1024), ("RAM", 2048)],
        [("RAM", 4096, 3072, 1024, 0.75, 0)],
        id="partly_used",
    ),
    pytest.param(
        [("RAM", 4096)],
        [("RAM", 5120)],
        [("RAM", 4096, 5120, 0, 1.25, 1024)],
        id="overflow_ratio_not_capped",
    ),
    pytest.param(
        [("RAM", 4096)], [("RAM", 4096)], [("RAM", 4096, 4096, 0, 1.0, 0)], id="exactly_full"
    ),
    pytest.param([("RAM", 0)], [("RAM", 100)], [("RAM", 0, 100, 0, 0.0, 100)], id="size_zero"),
    pytest.param([("RAM", None)], [("RAM", 100)], [("RAM", 0, 100, 0, 0.0, 100)], id="size_none"),
    pytest.param([("RAM", -5)], [("RAM", 100)], [("RAM", 0, 100, 0, 0.0, 100)], id="size_negative"),
    pytest.param(
        [("RAM", 100)],
        [("RAM", -50), ("RAM", 30)],
        [("RAM", 100, 30, 70, 0.3, 0)],
        id="negative_section_adds_nothing",
    ),
    pytest.param(
        [("RAM", 100)],
        [("GHOST", 0), ("PHANTOM", -7)],
        [("RAM", 100, 0, 100, 0.0, 0), ("GHOST", 0, 0, 0, 0.0, 0), ("PHANTOM", 0, 0, 0, 0.0, 0)],
        id="unknown_region_of_empty_sections_still_listed",
    ),
    pytest.param(
        [("RAM", 100)],
        [(None, 40), ("", 50), ("RAM", 10)],
        [("RAM", 100, 10, 90, 0.1, 0)],
        id="unmapped_sections_counted_nowhere",
    ),
    pytest.param(
        [("FLASH", 1000), ("RAM", 100)],
        [("B_UNKNOWN", 5), ("RAM", 10), ("A_UNKNOWN", 7), ("B_UNKNOWN", 6)],
        [
            ("FLASH", 1000, 0, 1000, 0.0, 0),
            ("RAM", 100, 10, 90, 0.1, 0),
            ("B_UNKNOWN", 0, 11, 0, 0.0, 0),
            ("A_UNKNOWN", 0, 7, 0, 0.0, 0),
        ],
        id="unknown_regions_after_model_regions_in_first_appearance_order",
    ),
    pytest.param(
        [("RAM", 100), ("FLASH", 1000), ("RAM", 400)],
        [("RAM", 100)],
        [("RAM", 400, 100, 300, 0.25, 0), ("FLASH", 1000, 0, 1000, 0.0, 0)],
        id="repeated_region_first_position_last_size",
    ),
    pytest.param(
        [("RAM", 100), ("RAM", None)],
        [("RAM", 10)],
        [("RAM", 0, 10, 0, 0.0, 10)],
        id="repeated_region_last_size_none",
    ),
    pytest.param(
        [("RAM", 100)],
        [("ram", 10), ("RAM ", 20)],
        [("RAM", 100, 0, 100, 0.0, 0), ("ram", 0, 10, 0, 0.0, 0), ("RAM ", 0, 20, 0, 0.0, 0)],
        id="names_match_exactly_no_case_folding_or_trimming",
    ),
    pytest.param([("RAM", 3)], [("RAM", 1)], [("RAM", 3, 1, 2, 1 / 3, 0)], id="ratio_unrounded"),
]


@pytest.mark.parametrize("make_model", MODEL_KINDS)
@pytest.mark.parametrize(("regions", "sections", "expected"), USAGE_CASES)
def test_compute_region_usage(make_model, regions, sections, expected):
    usage = compute_region_usage(make_model(regions, sections))
    assert type(usage) is dict
    assert [tuple(getattr(r, f) for f in FIELDS) for r in usage.values()] == expected
    assert list(usage) == [row[0] for row in expected]
    for key, record in usage.items():
        assert record.region_name is key
        assert type(record.utilization_ratio) is float


def test_invariants_hold_for_model_regions():
    usage = compute_region_usage(
        native_model([("A", 100), ("B", 50), ("C", 0)], [("A", 60), ("B", 80), ("C", 5)])
    )
    for record in usage.values():
        assert record.free_bytes - record.overflow_bytes == record.region_size - record.used_bytes
        assert record.free_bytes == 0 or record.overflow_bytes == 0


# Past a machine word, and past the 2**53 where a double no longer holds every int.
HUGE_CASES = [
    pytest.param([("R", 2**70)], [("R", 2**69), ("R", 3)], id="size_2_70"),
    pytest.param([("R", 2**64 + 1)], [("R", 2**64 + 2)], id="overflow_by_one_past_64_bits"),
    pytest.param([("R", 2**63)], [("R", 2**62)] * 3, id="sum_crosses_int64"),
    pytest.param([("R", 2**63 - 1)], [("R", 2**63 - 1), ("R", 1)], id="sum_at_int64_edge"),
    pytest.param([("R", -(2**70))], [("R", 2**70)], id="negative_huge_size"),
    pytest.param([("R", 100)], [("R", -(2**80)), ("R", 1)], id="negative_huge_section"),
    pytest.param([("R", 3)], [("R", 2**53 + 1)], id="used_past_2_53_host_division"),
    pytest.param([("R", 2**53 + 5)], [("R", 2**53 + 4)], id="size_past_2_53_host_division"),
    pytest.param([("R", 2**53)], [("R", 2**53 - 1)], id="both_at_2_53"),
    pytest.param([], [("X", 2**70), ("X", 2**70)], id="unknown_region_huge_sum"),
]


@pytest.mark.parametrize("make_model", MODEL_KINDS)
@pytest.mark.parametrize(("regions", "sections"), HUGE_CASES)
def test_huge_counts_are_exact(make_model, regions, sections):
    model = make_model(regions, sections)
    assert as_rows(compute_region_usage(model)) == reference_rows(model)


def test_ratio_past_2_53_is_the_hosts_true_division():
    (record,) = compute_region_usage(native_model([("R", 3)], [("R", 2**53 + 1)])).values()
    # A double division of the rounded operands would give ...330.5.
    assert record.utilization_ratio == (2**53 + 1) / 3 == 3002399751580331.0
    assert record.used_bytes == 2**53 + 1


class Bytes(int):
    """An int subclass: host arithmetic, not machine words, must handle it."""


def test_int_subclass_sizes_follow_host_arithmetic():
    model = stand_in_model([("R", Bytes(10)), ("S", True)], [("R", Bytes(4)), ("S", True)])
    rows = as_rows(compute_region_usage(model))
    assert rows == reference_rows(model)
    # max() keeps the region's own size object when it is positive.
    assert rows[0][2][1] is Bytes and rows[1][2][1] is bool


def test_model_is_not_changed():
    model = native_model([("RAM", 100), ("RAM", 50)], [("RAM", 10), ("X", 5), (None, 1)])
    regions, sections = list(model.memory_regions), list(model.sections)
    region_list, section_list = model.memory_regions, model.sections
    compute_region_usage(model=model)
    assert model.memory_regions is region_list and model.memory_regions == regions
    assert model.sections is section_list and model.sections == sections
    assert model.core_assignments == {} and model.parse_assumptions == ()


def test_results_are_new_per_call():
    model = native_model([("RAM", 100)], [("RAM", 10)])
    first, second = compute_region_usage(model), compute_region_usage(model)
    assert first == second
    assert first is not second and first["RAM"] is not second["RAM"]


def test_regions_given_as_a_one_pass_iterable_are_read_for_both_tables():
    model = SimpleNamespace(
        memory_regions=iter([SimpleNamespace(name="RAM", size=100)]),
        sections=iter([SimpleNamespace(execution_region="RAM", size=25)]),
    )
    (record,) = compute_region_usage(model).values()
    assert (record.region_size, record.used_bytes, record.free_bytes) == (100, 25, 75)


# ---- host errors pass through ----

ERROR_CASES = [
    pytest.param(
        SimpleNamespace(memory_regions=[SimpleNamespace(name="R")], sections=[]),
        AttributeError,
        id="region_without_size",
    ),
    pytest.param(
        SimpleNamespace(memory_regions=[], sections=[SimpleNamespace(execution_region="R")]),
        AttributeError,
        id="section_without_size",
    ),
    pytest.param(SimpleNamespace(memory_regions=[]), AttributeError, id="model_without_sections"),
    pytest.param(
        stand_in_model([], [("R", "12")]), TypeError, id="section_size_not_comparable_with_0"
    ),
    pytest.param(
        stand_in_model([("R", "big")], []), TypeError, id="region_size_not_comparable_with_0"
    ),
    pytest.param(stand_in_model([], [(["R"], 1)]), TypeError, id="unhashable_region_name"),
    pytest.param(
        stand_in_model([("R", 1)], [("R", 2**1100)]), OverflowError, id="ratio_too_large_for_float"
    ),
]


@pytest.mark.parametrize(("model", "error"), ERROR_CASES)
def test_host_errors_pass_through(model, error):
    with pytest.raises(error):
        reference_usage(model)
    with pytest.raises(error):
        compute_region_usage(model)


BLANK_PROBE = """
from types import SimpleNamespace
import warnings
from quelmark.analysis.region_usage_calc import compute_region_usage
from quelmark.domain import MemoryRegion, SectionPlacement
from quelmark.toolchains.base import NormalizedBuildModel
warnings.simplefilter("ignore")
models = {
    "region": SimpleNamespace(memory_regions=[MemoryRegion.__new__(MemoryRegion)], sections=[]),
    "section": SimpleNamespace(
        memory_regions=[], sections=[SectionPlacement.__new__(SectionPlacement)]
    ),
    "model": NormalizedBuildModel.__new__(NormalizedBuildModel),
}
failures = []
for label, model in models.items():
    try:
        compute_region_usage(model)
    except (TypeError, AttributeError):
        continue
    failures.append(label)
print(failures)
"""


def test_records_made_by_new_alone_raise_instead_of_being_read():
    # In a child process: reading the unset fields would bring the runner down.
    done = subprocess.run(
        [sys.executable, "-c", BLANK_PROBE],
        check=False,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


# ---- property: native against the reference ----

NAMES = st.sampled_from(["FLASH", "RAM", "ram", "CCM", "R\u00e9gion"])
SIZES = st.one_of(
    st.integers(-10, 5000),
    st.integers(-(2**70), 2**70),
    st.sampled_from([0, 2**53 - 1, 2**53, 2**53 + 1, 2**63 - 1, 2**63, 2**64]),
)
REGIONS = st.lists(st.tuples(NAMES, st.one_of(st.none(), SIZES)), max_size=6)
SECTIONS = st.lists(
    st.tuples(st.one_of(st.none(), st.just(""), NAMES, st.sampled_from(["EXT", "ghost"])), SIZES),
    max_size=10,
)


@settings(max_examples=400, deadline=None)
@given(REGIONS, SECTIONS, st.sampled_from([native_model, stand_in_model]))
def test_matches_reference_over_generated_models(regions, sections, make_model):
    model = make_model(regions, sections)
    assert as_rows(compute_region_usage(model)) == reference_rows(model)
