"""The OTA partition fit rule: partition limits, the two slots and the
missing sources, the exact texts and entities, thresholds truncated toward
zero, ids already reported or raised, the usage computed on every evaluation,
and a property test holding `evaluate` to a plain-Python reading of the rule
over generated builds and limits."""

from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from rule_support import ids_of, make_context, make_model, make_region, make_section

from quelmark.analysis.region_usage_calc import compute_region_usage
from quelmark.domain import Issue, IssueCategory, IssueSeverity
from quelmark.rules.evaluators import ota_fit_rule
from quelmark.rules.evaluators.ota_fit_rule import OtaPartitionFitRule

ERROR, WARNING, POLICY = IssueSeverity.ERROR, IssueSeverity.WARNING, IssueCategory.POLICY


def build(used):
    """A model whose regions (name -> used bytes) each hold one section."""
    return make_model(
        regions=[make_region(name, size=1 << 20) for name in used],
        sections=[make_section(f".s_{name}", name, size=size) for name, size in used.items()],
    )


def evaluate(used=None, existing=(), **policies):
    context = make_context(build(used or {}), existing=existing, **policies)
    return OtaPartitionFitRule().evaluate(context)


# ---- the reference ----


def threshold(limit, warn):
    """int(limit * warn), or the exact product truncated where that leaves the float range."""
    try:
        return int(limit * warn)
    except OverflowError:
        return int(Fraction(limit) * Fraction(warn))


def reference_issues(context):
    policies = context.config.policies
    existing = {issue.id for issue in context.report.issues}
    usage = compute_region_usage(context.model)
    warn = policies.ota_warn_ratio
    issues = []

    def add(issue_id, severity, title, description, entities, hint):
        existing.add(issue_id)
        issues.append(
            Issue(
                id=issue_id,
                severity=severity,
                category=POLICY,
                title=title,
                description=description,
                affected_entities=entities,
                remediation_hint=hint,
            )
        )

    def near(amount, limit, near_id, over_id):
        return (
            warn is not None
            and amount >= threshold(limit, warn)
            and near_id not in existing
            and over_id not in existing
        )

    for name, limit in sorted(policies.partition_max_bytes.items()):
        if name not in usage:
            if f"partition_fit.unknown_region.{name}" not in existing:
                add(
                    f"partition_fit.unknown_region.{name}",
                    WARNING,
                    "Partition policy references unknown region",
                    f"Partition limit is configured for region {name}, but it is missing from "
                    "the normalized memory model.",
                    (name,),
                    "Fix the configured region name or update linker parsing inputs.",
                )
            continue
        used = usage[name].used_bytes
        over_id, near_id = f"partition_fit.{name}", f"partition_near_capacity.{name}"
        if used > limit and over_id not in existing:
            add(
                over_id,
                ERROR,
                "Partition size limit exceeded",
                f"Region {name} uses {used} bytes, above configured partition limit {limit} bytes.",
                (name,),
                "Reduce image size or increase this partition limit.",
            )
        elif near(used, limit, near_id, over_id):
            add(
                near_id,
                WARNING,
                "Partition near capacity",
                f"Region {name} uses {used} bytes, near configured partition limit {limit} bytes.",
                (name,),
                "Monitor growth for this partition.",
            )
    slots = (("slot_a", policies.ota_slot_a_max_bytes), ("slot_b", policies.ota_slot_b_max_bytes))
    if all(limit is None for _, limit in slots):
        return issues
    sources = policies.ota_source_regions
    for name in sorted({name for name in sources if name not in usage}):
        if f"ota_source_region.{name}" not in existing:
            add(
                f"ota_source_region.{name}",
                WARNING,
                "OTA source region is missing",
                f"Configured OTA source region {name} was not found in the build model.",
                (name,),
                "Update ota_source_regions or inspect parser inputs.",
            )
    image = sum(usage[name].used_bytes for name in sources if name in usage)
    across = ", ".join(sources) or "configured regions"
    for slot, limit in slots:
        if limit is None:
            continue
        entities = sources if sources else (slot,)
        over_id, near_id = f"ota_fit.{slot}", f"ota_near_capacity.{slot}"
        if image > limit and over_id not in existing:
            add(
                over_id,
                ERROR,
                "OTA slot capacity exceeded",
                f"OTA image footprint is {image} bytes across {across}, above {slot} capacity "
                f"{limit} bytes.",
                entities,
                "Reduce image size or increase OTA slot size/partitioning.",
            )
        elif near(image, limit, near_id, over_id):
            add(
                near_id,
                WARNING,
                "OTA slot near capacity",
                f"OTA image footprint is {image} bytes across {across}, near {slot} capacity "
                f"{limit} bytes.",
                entities,
                "Monitor growth and keep OTA update headroom.",
            )
    return issues


# ---- partitions ----


def test_partition_issues_in_full():
    issues = evaluate(
        {"APP": 1200, "DATA": 950},
        partition_max_bytes={"APP": 1000, "DATA": 1000, "NVS": 64},
        ota_warn_ratio=0.9,
    ).issues
    assert issues == [
        Issue(
            id="partition_fit.APP",
            severity=ERROR,
            category=POLICY,
            title="Partition size limit exceeded",
            description="Region APP uses 1200 bytes, above configured partition limit 1000 bytes.",
            affected_entities=("APP",),
            remediation_hint="Reduce image size or increase this partition limit.",
        ),
        Issue(
            id="partition_near_capacity.DATA",
            severity=WARNING,
            category=POLICY,
            title="Partition near capacity",
            description="Region DATA uses 950 bytes, near configured partition limit 1000 bytes.",
            affected_entities=("DATA",),
            remediation_hint="Monitor growth for this partition.",
        ),
        Issue(
            id="partition_fit.unknown_region.NVS",
            severity=WARNING,
            category=POLICY,
            title="Partition policy references unknown region",
            description="Partition limit is configured for region NVS, but it is missing from "
            "the normalized memory model.",
            affected_entities=("NVS",),
            remediation_hint="Fix the configured region name or update linker parsing inputs.",
        ),
    ]


@pytest.mark.parametrize(
    ("used", "limit", "ratio", "expected"),
    [
        (1000, 1000, None, []),
        (1000, 1000, 1, ["partition_near_capacity.R"]),
        (1001, 1000, None, ["partition_fit.R"]),
        (900, 1000, 0.9, ["partition_near_capacity.R"]),
        (899, 1000, 0.9, []),
        (999, 1000, 0.9999, ["partition_near_capacity.R"]),  # 999.9 truncates to 999
        (0, 10, 0.05, ["partition_near_capacity.R"]),  # 0.5 truncates to 0
        (1000, 1000, 1.5, []),  # threshold 1500 lies above the limit
        (1001, 1000, 0.5, ["partition_fit.R"]),  # overflow, never also near capacity
    ],
    ids=[
        "at_limit",
        "at_limit_ratio_1",
        "over",
        "at_threshold",
        "below_threshold",
        "truncated_999",
        "truncated_to_0",
        "ratio_above_1",
        "over_not_near",
    ],
)
def test_partition_limits_and_thresholds(used, limit, ratio, expected):
    result = evaluate({"R": used}, partition_max_bytes={"R": limit}, ota_warn_ratio=ratio)
    assert ids_of(result) == expected


# Limits and ratios whose product leaves the float range: the loader accepts
# them, so the threshold is the exact product, truncated.
PAST_FLOAT = 2 * 10**308


@pytest.mark.parametrize(
    ("used", "policies", "expected"),
    [
        (1000, {"partition_max_bytes": {"R": PAST_FLOAT}, "ota_warn_ratio": 0.9}, []),
        (
            0,
            {"partition_max_bytes": {"R": PAST_FLOAT}, "ota_warn_ratio": 0.0},
            ["partition_near_capacity.R"],
        ),
        (
            64,
            {"partition_max_bytes": {"R": 2**1030}, "ota_warn_ratio": 2.0**-1024},
            ["partition_near_capacity.R"],
        ),
        (63, {"partition_max_bytes": {"R": 2**1030}, "ota_warn_ratio": 2.0**-1024}, []),
        (1000, {"partition_max_bytes": {"R": 1000}, "ota_warn_ratio": 1e308}, []),
        (
            1000,
            {"ota_source_regions": ("R",), "ota_slot_a_max_bytes": PAST_FLOAT,
             "ota_warn_ratio": 0.9},
            [],
        ),
        (
            999,
            {"ota_source_regions": ("R",), "ota_slot_b_max_bytes": PAST_FLOAT,
             "ota_warn_ratio": 5e-306},
            ["ota_near_capacity.slot_b"],
        ),
    ],
    ids=[
        "partition_limit_past_float",
        "partition_limit_past_float_ratio_0",
        "exact_threshold_64_reached",
        "exact_threshold_64_missed",
        "ratio_product_past_float",
        "slot_a_capacity_past_float",
        "slot_b_capacity_past_float_threshold_999",
    ],
)  # fmt: skip
def test_thresholds_past_the_float_range_are_exact(used, policies, expected):
    assert ids_of(evaluate({"R": used}, **policies)) == expected


def test_partitions_in_code_point_order_and_section_only_names_count():
    # "SEC" is only an execution region of a section, yet it is in the usage.
    model = make_model(
        regions=[make_region(name) for name in ("flash", "RAM", "DTCM")],
        sections=[make_section(".x", "SEC", size=50)],
    )
    context = make_context(
        model, partition_max_bytes={"flash": 0, "RAM": 0, "DTCM": 0, "SEC": 10, "ram": 1}
    )
    assert ids_of(OtaPartitionFitRule().evaluate(context)) == [
        "partition_fit.SEC",
        "partition_fit.unknown_region.ram",
    ]


@pytest.mark.parametrize(
    ("existing", "expected"),
    [
        (["partition_fit.R"], ["partition_fit.unknown_region.X"]),
        (["partition_near_capacity.R"], ["partition_fit.R", "partition_fit.unknown_region.X"]),
        (["partition_fit.unknown_region.X"], ["partition_fit.R"]),
    ],
    ids=["overflow_reported", "near_reported_overflow_raised", "unknown_reported"],
)
def test_partition_ids_already_reported(existing, expected):
    result = evaluate(
        {"R": 2000}, existing, partition_max_bytes={"R": 1000, "X": 5}, ota_warn_ratio=0.5
    )
    assert ids_of(result) == expected


def test_reported_overflow_also_holds_back_near_capacity():
    result = evaluate(
        {"R": 950}, ["partition_fit.R"], partition_max_bytes={"R": 1000}, ota_warn_ratio=0.9
    )
    assert ids_of(result) == []


# ---- slots ----


def test_slot_issues_in_full():
    issues = evaluate(
        {"APP": 600, "DATA": 100},
        ota_source_regions=("APP", "MISSING", "APP"),
        ota_slot_a_max_bytes=1000,
        ota_slot_b_max_bytes=1300,
        ota_warn_ratio=0.9,
    ).issues
    sources = ("APP", "MISSING", "APP")
    assert issues == [
        Issue(
            id="ota_source_region.MISSING",
            severity=WARNING,
            category=POLICY,
            title="OTA source region is missing",
            description="Configured OTA source region MISSING was not found in the build model.",
            affected_entities=("MISSING",),
            remediation_hint="Update ota_source_regions or inspect parser inputs.",
        ),
        Issue(
            id="ota_fit.slot_a",
            severity=ERROR,
            category=POLICY,
            title="OTA slot capacity exceeded",
            description="OTA image footprint is 1200 bytes across APP, MISSING, APP, above "
            "slot_a capacity 1000 bytes.",
            affected_entities=sources,
            remediation_hint="Reduce image size or increase OTA slot size/partitioning.",
        ),
        Issue(
            id="ota_near_capacity.slot_b",
            severity=WARNING,
            category=POLICY,
            title="OTA slot near capacity",
            description="OTA image footprint is 1200 bytes across APP, MISSING, APP, near "
            "slot_b capacity 1300 bytes.",
            affected_entities=sources,
            remediation_hint="Monitor growth and keep OTA update headroom.",
        ),
    ]


def test_slot_entities_are_the_configured_sequence_itself():
    sources = ("APP",)
    context = make_context(build({"APP": 10}), ota_source_regions=sources, ota_slot_a_max_bytes=1)
    (issue,) = OtaPartitionFitRule().evaluate(context).issues
    assert issue.affected_entities is context.config.policies.ota_source_regions


def test_no_sources_give_an_empty_image_named_configured_regions():
    (issue,) = evaluate({"APP": 10}, ota_slot_a_max_bytes=0, ota_warn_ratio=0.5).issues
    assert issue.id == "ota_near_capacity.slot_a"
    assert issue.description == (
        "OTA image footprint is 0 bytes across configured regions, near slot_a capacity 0 bytes."
    )
    assert issue.affected_entities == ("slot_a",)


@pytest.mark.parametrize(
    ("policies", "expected"),
    [
        ({"ota_source_regions": ("NOPE",)}, []),
        (
            {"ota_source_regions": ("NOPE", "APP", "ALSO"), "ota_slot_b_max_bytes": 100},
            ["ota_source_region.ALSO", "ota_source_region.NOPE"],
        ),
        ({"ota_source_regions": ("APP",), "ota_slot_a_max_bytes": 99}, ["ota_fit.slot_a"]),
        ({"ota_source_regions": ("APP",), "ota_slot_a_max_bytes": 100}, []),
        (
            {
                "ota_source_regions": ("APP",),
                "ota_slot_a_max_bytes": 50,
                "ota_slot_b_max_bytes": 50,
            },
            ["ota_fit.slot_a", "ota_fit.slot_b"],
        ),
    ],
    ids=[
        "slots_unset_no_source_warning",
        "missing_sources_once_in_order",
        "slot_a_over",
        "slot_a_exactly_full",
        "both_slots_over",
    ],
)
def test_slot_checks(policies, expected):
    assert ids_of(evaluate({"APP": 100}, **policies)) == expected


def test_reported_slot_and_source_ids_hold_back_their_issues():
    # A reported slot A overflow also holds back slot A's near-capacity warning.
    result = evaluate(
        {"APP": 100},
        ["ota_fit.slot_a", "ota_source_region.GONE"],
        ota_source_regions=("APP", "GONE"),
        ota_slot_a_max_bytes=50,
        ota_slot_b_max_bytes=100,
        ota_warn_ratio=0.5,
    )
    assert ids_of(result) == ["ota_near_capacity.slot_b"]


def test_warn_ratio_none_turns_every_near_check_off():
    result = evaluate(
        {"APP": 100},
        partition_max_bytes={"APP": 100},
        ota_source_regions=("APP",),
        ota_slot_a_max_bytes=100,
    )
    assert ids_of(result) == []


# ---- the usage ----


def test_usage_is_computed_on_every_evaluation_through_the_module(monkeypatch):
    calls = []

    def recording_usage(model):
        calls.append(model)
        return compute_region_usage(model)

    monkeypatch.setattr(ota_fit_rule, "compute_region_usage", recording_usage)
    context = make_context(build({"APP": 1}))
    assert OtaPartitionFitRule().evaluate(context).issues == []
    assert calls == [context.model]


def test_an_error_of_the_usage_computation_passes_through(monkeypatch):
    def failing_usage(model):
        raise LookupError("usage")

    monkeypatch.setattr(ota_fit_rule, "compute_region_usage", failing_usage)
    with pytest.raises(LookupError):
        OtaPartitionFitRule().evaluate(make_context())


def test_float_limits_compare_by_value_and_print_as_the_host_does():
    context = make_context(build({"R": 1000}))
    context.config.policies.partition_max_bytes["R"] = 999.5
    (issue,) = OtaPartitionFitRule().evaluate(context).issues
    assert issue.description == (
        "Region R uses 1000 bytes, above configured partition limit 999.5 bytes."
    )


# ---- against the reference ----

NAMES = st.sampled_from(["APP", "DATA", "NVS", "app", "Ω"])


@settings(max_examples=150, deadline=None)
@given(
    used=st.dictionaries(NAMES, st.integers(0, 3000), max_size=4),
    limits=st.dictionaries(NAMES, st.integers(0, 3000) | st.just(2**1030), max_size=4),
    sources=st.lists(NAMES, max_size=4).map(tuple),
    slot_a=st.none() | st.integers(0, 6000),
    slot_b=st.none() | st.integers(0, 6000),
    warn=st.none() | st.sampled_from([0, 0.05, 0.5, 0.9, 0.9999, 1, 1.5, 2.0**-1000, 1e308]),
    existing=st.lists(
        st.sampled_from(
            [
                "partition_fit.APP",
                "partition_near_capacity.DATA",
                "ota_fit.slot_a",
                "ota_near_capacity.slot_b",
                "ota_source_region.NVS",
                "partition_fit.unknown_region.app",
            ]
        ),
        max_size=3,
    ),
)
def test_matches_the_reference(used, limits, sources, slot_a, slot_b, warn, existing):
    context = make_context(
        build(used),
        existing=existing,
        partition_max_bytes=limits,
        ota_source_regions=sources,
        ota_slot_a_max_bytes=slot_a,
        ota_slot_b_max_bytes=slot_b,
        ota_warn_ratio=warn,
    )
    assert OtaPartitionFitRule().evaluate(context).issues == reference_issues(context)
