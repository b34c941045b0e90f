"""The reserved-region and section-location rules: each passes on its
detector's issues unchanged and in order, minus the ids the report already
holds; the detectors are looked up on the module at each call."""

import pytest
from rule_support import ids_of, make_context, make_issue, make_model, make_region, make_section

from quelmark.analysis import reserved_region_audit
from quelmark.domain import MemoryRegionCategory
from quelmark.rules.evaluators import placement_rules
from quelmark.rules.evaluators.placement_rules import (
    ReservedRegionViolationRule,
    UnexpectedSectionLocationRule,
)

C = MemoryRegionCategory

RULES = [
    pytest.param(ReservedRegionViolationRule, "detect_reserved_region_violations", id="reserved"),
    pytest.param(
        UnexpectedSectionLocationRule, "detect_suspicious_section_placement", id="location"
    ),
]


def model():
    return make_model(
        regions=[
            make_region("FLASH", C.FLASH),
            make_region("RAM", C.RAM),
            make_region("RSV_RAM", C.RAM),
        ],
        sections=[
            make_section(".text", "RSV_RAM"),
            make_section(".bss", None),
            make_section(".data", "FLASH"),
            make_section(".bss", None),
            make_section(".rodata", "RAM"),
            make_section(".stack", "RSV_RAM", size=0),
        ],
    )


@pytest.mark.parametrize(("rule_class", "detector"), RULES)
def test_passes_the_detector_issues_on_unchanged(monkeypatch, rule_class, detector):
    found = [make_issue("a"), make_issue("b"), make_issue("a")]
    calls = []

    def recording_detector(model):
        calls.append(model)
        return iter(found)

    monkeypatch.setattr(placement_rules, detector, recording_detector)
    context = make_context(model())
    result = rule_class().evaluate(context)
    assert calls == [context.model]
    assert type(result.issues) is list
    assert len(result.issues) == 3
    assert all(kept is issue for kept, issue in zip(result.issues, found, strict=True))


def test_each_rule_runs_its_own_detector():
    context = make_context(model())
    assert ReservedRegionViolationRule().evaluate(context).issues == (
        reserved_region_audit.detect_reserved_region_violations(context.model)
    )
    assert ids_of(UnexpectedSectionLocationRule().evaluate(context)) == [
        "placement.text_in_ram..text",
        "placement.unmapped..bss",
        "placement.ram_section_in_flash..data",
        "placement.unmapped..bss",
        "placement.text_in_ram..rodata",
    ]


@pytest.mark.parametrize(
    ("existing", "expected"),
    [
        (
            ["placement.unmapped..bss"],
            [
                "placement.text_in_ram..text",
                "placement.ram_section_in_flash..data",
                "placement.text_in_ram..rodata",
            ],
        ),
        (
            ["PLACEMENT.UNMAPPED..BSS", "reserved_region.RSV_RAM..text"],
            [
                "placement.text_in_ram..text",
                "placement.unmapped..bss",
                "placement.ram_section_in_flash..data",
                "placement.unmapped..bss",
                "placement.text_in_ram..rodata",
            ],
        ),
    ],
    ids=["reported_id_dropped_twice", "case_differs_and_other_rule_ids"],
)
def test_location_rule_drops_reported_ids(existing, expected):
    result = UnexpectedSectionLocationRule().evaluate(make_context(model(), existing=existing))
    assert ids_of(result) == expected


def test_reserved_rule_drops_reported_ids():
    context = make_context(model())
    assert ids_of(ReservedRegionViolationRule().evaluate(context)) == [
        "reserved_region.RSV_RAM..text"
    ]
    context = make_context(model(), existing=["reserved_region.RSV_RAM..text"])
    assert ReservedRegionViolationRule().evaluate(context).issues == []


@pytest.mark.parametrize(("rule_class", "detector"), RULES)
def test_a_detector_error_passes_through(monkeypatch, rule_class, detector):
    def failing(model):
        raise OverflowError("detector")

    monkeypatch.setattr(placement_rules, detector, failing)
    with pytest.raises(OverflowError):
        rule_class().evaluate(make_context())


def test_module_binds_the_detectors():
    for name in ("detect_reserved_region_violations", "detect_suspicious_section_placement"):
        assert getattr(placement_rules, name) is getattr(reserved_region_audit, name)
