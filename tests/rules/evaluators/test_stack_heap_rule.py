"""The stack and heap presence rule: which hint entries satisfy each check,
the two issues in full, ids the report already holds, and stand-in inputs."""

from types import SimpleNamespace

import pytest
from rule_support import ids_of, make_context, make_model

from quelmark.domain import Issue, IssueCategory, IssueSeverity
from quelmark.rules.evaluators.stack_heap_rule import MissingStackHeapDefinitionRule

STACK = "missing_stack_definition"
HEAP = "missing_heap_definition"


def evaluate(hints, existing=()):
    context = make_context(make_model(hints=hints), existing=existing)
    return MissingStackHeapDefinitionRule().evaluate(context)


def test_both_issues_in_full_stack_first():
    issues = evaluate({}).issues
    assert issues == [
        Issue(
            id=STACK,
            severity=IssueSeverity.WARNING,
            category=IssueCategory.POLICY,
            title="Missing explicit stack definition",
            description="No stack section or stack marker symbol was detected.",
            remediation_hint=(
                "Define stack section/symbol explicitly in linker script for clearer analysis."
            ),
        ),
        Issue(
            id=HEAP,
            severity=IssueSeverity.WARNING,
            category=IssueCategory.POLICY,
            title="Missing explicit heap definition",
            description="No heap section or heap marker symbol was detected.",
            remediation_hint="Define heap section/symbol explicitly or disable dynamic allocation.",
        ),
    ]
    assert all(issue.affected_entities == () for issue in issues)


@pytest.mark.parametrize(
    ("hints", "expected"),
    [
        pytest.param(
            {
                "stack_sections": (),
                "heap_sections": (),
                "stack_symbols": (),
                "heap_symbols": (),
                "notes": (),
            },
            [STACK, HEAP],
            id="all_empty",
        ),
        pytest.param({"stack_sections": (".stack",)}, [HEAP], id="stack_section_only"),
        pytest.param({"stack_symbols": ("_estack",)}, [HEAP], id="stack_symbol_suffices"),
        pytest.param({"heap_sections": (".heap",)}, [STACK], id="heap_section_only"),
        pytest.param({"heap_symbols": ["end"]}, [STACK], id="heap_symbol_in_a_list"),
        pytest.param(
            {"stack_sections": (".stack",), "heap_symbols": ("__heap_start",)}, [], id="both_found"
        ),
        pytest.param({"notes": ("stack found", "heap found")}, [STACK, HEAP], id="notes_ignored"),
        pytest.param({"stack_sections": ("",), "heap_symbols": ("",)}, [], id="empty_text_counts"),
        pytest.param({"stack_sections": iter([".stack"])}, [HEAP], id="one_shot_iterator"),
    ],
)
def test_hint_entries(hints, expected):
    assert ids_of(evaluate(hints)) == expected


@pytest.mark.parametrize(
    ("existing", "expected"),
    [
        ([HEAP], [STACK]),
        ([STACK], [HEAP]),
        ([STACK, HEAP], []),
        (["Missing_Heap_Definition", "missing_stack_definition."], [STACK, HEAP]),
    ],
    ids=["heap_reported", "stack_reported", "both_reported", "near_misses"],
)
def test_ids_the_report_holds_are_not_raised(existing, expected):
    assert ids_of(evaluate({}, existing)) == expected


def test_reads_stand_ins_and_any_mapping():
    class Hints:
        """A mapping-like object offering only get()."""

        def get(self, key, default):
            return (".stack",) if key == "stack_sections" else default

    context = SimpleNamespace(
        model=SimpleNamespace(stack_heap_hints=Hints()),
        report=SimpleNamespace(issues=[SimpleNamespace(id="other")]),
        config=None,
    )
    assert ids_of(MissingStackHeapDefinitionRule().evaluate(context)) == [HEAP]


def test_a_hint_that_is_no_sequence_raises_the_host_error():
    with pytest.raises(TypeError):
        evaluate({"stack_sections": 3})
