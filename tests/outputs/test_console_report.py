"""The console summary: the arguments, each line and block with its edge cases,
the percentage on hard values, the order of the regions, the reads it makes
(and the defaults it passes), errors reaching the caller unchanged, and a
property test that holds `render_console_summary` to `reference_render`, a
plain-Python reading of the same summary, over generated reports.
"""

from pathlib import Path, PurePosixPath
from types import SimpleNamespace

import pytest
from console_report_reference import reference_render, reference_top_regions
from hypothesis import given, settings
from hypothesis import strategies as st

from quelmark._enums import ToolchainKind
from quelmark.domain import AnalysisReport, ReportMetadata, ReportSummary
from quelmark.outputs import console_report

render_console_summary = console_report.render_console_summary
_top_regions = console_report._top_regions

HEADER = [
    "Quelmark Analysis Summary",
    "Target: fw",
    "Toolchain: gnu",
    "Total FLASH: 0 B",
    "Total RAM: 0 B",
    "Issues: error=0 warning=0 info=0",
    "Blocking Policy: no",
]


# ---- building reports ----

EMPTY = object()  # a new empty dict; None stays None


def or_empty(value):
    return {} if value is EMPTY else value


def build_report(
    report_type,
    metadata_type,
    summary_type,
    target_name="fw",
    toolchain=ToolchainKind.GNU,
    total_flash=0,
    total_ram=0,
    issue_counts=EMPTY,
    utilization=EMPTY,
    extra=EMPTY,
    regressions=EMPTY,
):
    return report_type(
        metadata=metadata_type(target_name=target_name, toolchain_detected=toolchain),
        summary=summary_type(
            total_flash=total_flash,
            total_ram=total_ram,
            issue_counts=or_empty(issue_counts),
            utilization_by_region=or_empty(utilization),
            extra=or_empty(extra),
        ),
        regressions=or_empty(regressions),
    )


def make_report(**fields):
    """A report of the shared records. Call inside a test, never at import."""
    return build_report(AnalysisReport, ReportMetadata, ReportSummary, **fields)


def make_stand_in_report(**fields):
    """Only the attributes the summary reads, on plain objects."""
    return build_report(SimpleNamespace, SimpleNamespace, SimpleNamespace, **fields)


REPORT_KINDS = [
    pytest.param(make_report, id="records"),
    pytest.param(make_stand_in_report, id="stand_ins"),
]


def render(blocking=False, output_paths=None, **report):
    return render_console_summary(
        make_report(**report), blocking=blocking, output_paths=output_paths
    )


def tail(text):
    """The lines after the fixed ones: the optional blocks."""
    return text.split("\n")[len(HEADER) :]


# ---- the module and its arguments ----


def test_module_exports_the_summary():
    assert console_report.__all__ == ("render_console_summary",)


@pytest.mark.parametrize("kind", REPORT_KINDS)
def test_minimal_report_gives_the_fixed_lines_only(kind):
    text = render_console_summary(kind(), blocking=False)
    assert text == "\n".join(HEADER)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda report: render_console_summary(report), id="blocking_missing"),
        pytest.param(lambda report: render_console_summary(report, True), id="blocking_positional"),
        pytest.param(
            lambda report: render_console_summary(report, blocking=True, colour=True),
            id="unknown_keyword",
        ),
        pytest.param(
            lambda report: render_console_summary(report, blocking=True, output_paths={}, x=1),
            id="extra_keyword",
        ),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call(make_report())


def test_report_and_output_paths_may_be_given_by_keyword():
    text = render_console_summary(
        report=make_report(), blocking=True, output_paths={"json": Path("r.json")}
    )
    assert text.split("\n")[6:] == ["Blocking Policy: yes", "Report Outputs:", "- json: r.json"]


def test_top_regions_takes_one_argument():
    assert _top_regions({}) == []
    assert _top_regions(utilization_by_region={"RAM": 0.5}) == ["- RAM: 50.0%"]
    with pytest.raises(TypeError):
        _top_regions()
    with pytest.raises(TypeError):
        _top_regions({}, {})


# ---- the fixed lines ----


@pytest.mark.parametrize(
    ("fields", "line", "expected"),
    [
        pytest.param({"target_name": None}, 1, "Target: unknown", id="target_none"),
        pytest.param({"target_name": ""}, 1, "Target: unknown", id="target_empty"),
        pytest.param({"target_name": 0}, 1, "Target: unknown", id="target_false_number"),
        pytest.param({"target_name": " "}, 1, "Target:  ", id="target_blank_is_set"),
        pytest.param({"target_name": "stm32h7"}, 1, "Target: stm32h7", id="target_text"),
        pytest.param({"target_name": 7}, 1, "Target: 7", id="target_number"),
        pytest.param({"toolchain": None}, 2, "Toolchain: unknown", id="toolchain_none"),
        pytest.param({"toolchain": ""}, 2, "Toolchain: unknown", id="toolchain_empty"),
        pytest.param({"toolchain": ToolchainKind.GNU}, 2, "Toolchain: gnu", id="toolchain_enum"),
        pytest.param({"toolchain": "iar"}, 2, "Toolchain: iar", id="toolchain_text"),
        pytest.param(
            {"total_flash": 123456789012}, 3, "Total FLASH: 123456789012 B", id="flash_large"
        ),
        pytest.param({"total_flash": 2**70}, 3, f"Total FLASH: {2**70} B", id="flash_huge"),
        pytest.param({"total_flash": -5}, 3, "Total FLASH: -5 B", id="flash_negative"),
        pytest.param({"total_ram": 2048.0}, 4, "Total RAM: 2048.0 B", id="ram_float"),
        pytest.param({"total_ram": 1e16}, 4, "Total RAM: 1e+16 B", id="ram_float_exponent"),
        pytest.param(
            {"total_ram": 0.1 + 0.2}, 4, "Total RAM: 0.30000000000000004 B", id="ram_repr"
        ),
        pytest.param({"total_ram": None}, 4, "Total RAM: None B", id="ram_none"),
    ],
)
def test_fixed_line_text_forms(fields, line, expected):
    assert render(**fields).split("\n")[line] == expected


@pytest.mark.parametrize(
    ("counts", "expected"),
    [
        pytest.param({}, "error=0 warning=0 info=0", id="empty"),
        pytest.param({"error": 2.9}, "error=2 warning=0 info=0", id="float_truncated"),
        pytest.param({"warning": -2.9}, "error=0 warning=-2 info=0", id="negative_toward_zero"),
        pytest.param({"info": True}, "error=0 warning=0 info=1", id="bool"),
        pytest.param({"error": "7"}, "error=7 warning=0 info=0", id="numeric_text"),
        pytest.param({"error": 10**30}, f"error={10**30} warning=0 info=0", id="huge"),
        pytest.param(
            {"error": 3, "warning": 2, "info": 1, "fatal": 9}, "error=3 warning=2 info=1", id="all"
        ),
    ],
)
def test_issue_counts(counts, expected):
    assert render(issue_counts=counts).split("\n")[5] == f"Issues: {expected}"


@pytest.mark.parametrize(
    ("blocking", "expected"),
    [
        pytest.param(True, "yes", id="true"),
        pytest.param(False, "no", id="false"),
        pytest.param(None, "no", id="none"),
        pytest.param(["overflow.RAM"], "yes", id="issue_ids"),
        pytest.param([], "no", id="no_issue_ids"),
        pytest.param(0, "no", id="zero"),
        pytest.param("no", "yes", id="text_no_is_true"),
    ],
)
def test_blocking_verdict(blocking, expected):
    assert render(blocking=blocking).split("\n")[6] == f"Blocking Policy: {expected}"


def test_inserted_texts_are_not_altered():
    # A value's own line breaks pass through as they are.
    text = render(target_name="a\nb", toolchain=" gnu ")
    assert text.split("\n")[1:4] == ["Target: a", "b", "Toolchain:  gnu "]


# ---- cores ----


@pytest.mark.parametrize(
    ("extra", "expected"),
    [
        pytest.param(
            {"multicore": {"cores": ["cm7", "cm4", "cm4", " "]}},
            ["Cores Detected: 2 (cm4, cm7)"],
            id="duplicate_and_blank",
        ),
        pytest.param(
            {"multicore": {"cores": ["core2", "core10"]}},
            ["Cores Detected: 2 (core10, core2)"],
            id="code_point_not_natural",
        ),
        pytest.param(
            {"multicore": {"cores": ["b", "é", "B", "a"]}},
            ["Cores Detected: 4 (B, a, b, é)"],
            id="code_point_no_case_folding",
        ),
        pytest.param({"multicore": {"cores": [None]}}, ["Cores Detected: 1 (None)"], id="none"),
        pytest.param(
            {"multicore": {"cores": [1, 1.0, "1", 0]}},
            ["Cores Detected: 3 (0, 1, 1.0)"],
            id="numbers_by_text",
        ),
        pytest.param(
            {"multicore": {"cores": [" cm4", "cm4", "cm4 "]}},
            ["Cores Detected: 3 ( cm4, cm4, cm4 )"],
            id="kept_untrimmed",
        ),
        pytest.param({"multicore": {"cores": ["", "\t", "\u3000", "\n"]}}, [], id="all_blank"),
        pytest.param({"multicore": {"cores": []}}, [], id="empty_list"),
        pytest.param({}, [], id="no_multicore"),
        pytest.param({"multicore": None}, [], id="multicore_none"),
        pytest.param({"multicore": ["cm4"]}, [], id="multicore_not_dict"),
        pytest.param({"multicore": {}}, [], id="cores_missing"),
        pytest.param({"multicore": {"cores": ("cm4",)}}, [], id="cores_tuple"),
        pytest.param({"multicore": {"cores": "cm4"}}, [], id="cores_text"),
    ],
)
def test_cores_line(extra, expected):
    assert tail(render(extra=extra)) == expected


# ---- regions ----


@pytest.mark.parametrize(
    ("ratio", "percent"),
    [
        pytest.param(0.8734, "87.3", id="round_down"),
        pytest.param(1.25, "125.0", id="over_full"),
        pytest.param(0, "0.0", id="int_zero"),
        pytest.param(0.0, "0.0", id="float_zero"),
        pytest.param(-0.0, "-0.0", id="negative_zero"),
        pytest.param(1, "100.0", id="int_one"),
        pytest.param(0.00049, "0.0", id="below_half"),
        pytest.param(0.0005, "0.1", id="just_above_half_in_binary"),
        pytest.param(0.0015, "0.1", id="just_below_half_in_binary"),
        pytest.param(0.00125, "0.1", id="exact_half_to_even"),
        pytest.param(0.9995, "100.0", id="carry_into_hundreds"),
        pytest.param(1 / 3, "33.3", id="third"),
        pytest.param(-0.5, "-50.0", id="negative"),
        pytest.param(2**60, "115292150460684697600.0", id="int_beyond_float_digits"),
        pytest.param(True, "100.0", id="bool"),
        pytest.param(float("inf"), "inf", id="infinity"),
    ],
)
def test_percentage(ratio, percent):
    assert _top_regions({"R": ratio}) == [f"- R: {percent}%"]


@pytest.mark.parametrize(
    ("utilization", "expected"),
    [
        pytest.param(
            {f"R{i}": i / 10 for i in range(7)},
            ["R6", "R5", "R4", "R3", "R2"],
            id="seven_give_five",
        ),
        pytest.param({"FLASH": 0.9, "RAM": 0.9}, ["RAM", "FLASH"], id="tie_name_descending"),
        pytest.param({"A": 1, "B": 1.0}, ["B", "A"], id="tie_between_int_and_float"),
        pytest.param({"a": float(2**53), "b": 2**53 + 1}, ["b", "a"], id="int_above_float_exactly"),
        pytest.param(
            {"ram": 0.5, "RAM": 0.5, "Ram": 0.5}, ["ram", "Ram", "RAM"], id="case_code_point"
        ),
        pytest.param({"LOW": 0.1, "HIGH": 1.25, "MID": 0.5}, ["HIGH", "MID", "LOW"], id="by_ratio"),
    ],
)
def test_region_order(utilization, expected):
    names = [line[2:].split(": ")[0] for line in _top_regions(utilization)]
    assert names == expected


def test_region_block_in_the_summary():
    text = render(utilization={"RAM": 0.9, "FLASH": 0.9, "CCM": 1.25})
    assert tail(text) == [
        "Top Region Utilization:",
        "- CCM: 125.0%",
        "- RAM: 90.0%",
        "- FLASH: 90.0%",
    ]
    assert tail(render(utilization={})) == []


def test_region_names_take_their_text_form():
    assert _top_regions({PurePosixPath("a/b"): 0.5, 3: 0.25}) == ["- a/b: 50.0%", "- 3: 25.0%"]


# ---- baseline comparison ----


@pytest.mark.parametrize(
    ("regressions", "expected"),
    [
        pytest.param({}, [], id="status_missing"),
        pytest.param({"status": None}, [], id="status_none"),
        pytest.param(
            {"status": 3, "top_regressions": [{"kind": "k", "name": "n", "delta": 1}]},
            [],
            id="status_number_hides_all",
        ),
        pytest.param(
            {"status": "not_requested"}, ["Baseline Diff: not_requested"], id="not_requested"
        ),
        pytest.param(
            {"status": "ok"},
            ["Baseline Diff: ok", "- flash_delta_bytes: 0", "- ram_delta_bytes: 0"],
            id="ok_without_deltas",
        ),
        pytest.param(
            {"status": "ok", "flash_delta_bytes": 1024, "ram_delta_bytes": -512},
            ["Baseline Diff: ok", "- flash_delta_bytes: 1024", "- ram_delta_bytes: -512"],
            id="ok_with_deltas",
        ),
        pytest.param(
            {"status": "ok", "flash_delta_bytes": 12.0, "ram_delta_bytes": None},
            ["Baseline Diff: ok", "- flash_delta_bytes: 12.0", "- ram_delta_bytes: None"],
            id="deltas_as_read",
        ),
        pytest.param(
            {"status": "OK", "flash_delta_bytes": 1}, ["Baseline Diff: OK"], id="ok_exactly"
        ),
        pytest.param(
            {"status": "ok ", "flash_delta_bytes": 1}, ["Baseline Diff: ok "], id="ok_untrimmed"
        ),
        pytest.param(
            {
                "status": "failed",
                "top_regressions": [{"kind": "region", "name": "RAM", "delta": 8}],
            },
            ["Baseline Diff: failed", "Top Regressions:", "- region:RAM delta=8"],
            id="top_regressions_of_other_status",
        ),
    ],
)
def test_baseline_lines(regressions, expected):
    assert tail(render(regressions=regressions)) == expected


def entry(index):
    return {"kind": "symbol", "name": f"s{index}", "delta": index * 16}


@pytest.mark.parametrize(
    ("top", "expected"),
    [
        pytest.param(
            [entry(i) for i in range(5)],
            ["- symbol:s0 delta=0", "- symbol:s1 delta=16", "- symbol:s2 delta=32"],
            id="five_give_three",
        ),
        pytest.param([1, None, ["kind"], entry(3)], [], id="first_three_not_dicts"),
        pytest.param(
            [entry(0), "x", entry(2), entry(3)],
            ["- symbol:s0 delta=0", "- symbol:s2 delta=32"],
            id="skipped_entry_counts",
        ),
        pytest.param([{"name": "n", "delta": -4}], ["- None:n delta=-4"], id="kind_missing"),
        pytest.param([{}], ["- None:None delta=None"], id="all_missing"),
        pytest.param(
            [{"kind": "section", "name": ".bss", "delta": 0.5}],
            ["- section:.bss delta=0.5"],
            id="float_delta",
        ),
    ],
)
def test_top_regressions(top, expected):
    lines = tail(render(regressions={"status": "ok", "top_regressions": top}))
    assert lines[:3] == ["Baseline Diff: ok", "- flash_delta_bytes: 0", "- ram_delta_bytes: 0"]
    assert lines[3:] == ["Top Regressions:", *expected]


@pytest.mark.parametrize(
    "top",
    [
        pytest.param([], id="empty_list"),
        pytest.param(None, id="none"),
        pytest.param((entry(0),), id="tuple"),
        pytest.param({"kind": "symbol"}, id="dict"),
        pytest.param("symbol", id="text"),
    ],
)
def test_top_regressions_not_a_filled_list(top):
    lines = tail(render(regressions={"status": "not_requested", "top_regressions": top}))
    assert lines == ["Baseline Diff: not_requested"]


# ---- report outputs ----


@pytest.mark.parametrize(
    ("output_paths", "expected"),
    [
        pytest.param(None, [], id="none"),
        pytest.param({}, [], id="empty"),
        pytest.param({"json": None, "html": None}, [], id="all_none"),
        pytest.param(
            {"json": Path("out/r.json"), "html": None, "diag": Path("out/d.zip")},
            ["Report Outputs:", "- diag: out/d.zip", "- json: out/r.json"],
            id="none_dropped_rest_by_name",
        ),
        pytest.param(
            {"md": "", "json": "r.json"},
            ["Report Outputs:", "- json: r.json", "- md: "],
            id="empty_path_stays",
        ),
        pytest.param(
            {"b": "1", "B": "2", "a": "3"},
            ["Report Outputs:", "- B: 2", "- a: 3", "- b: 1"],
            id="code_point_order",
        ),
        pytest.param(
            {2: "two", 10: "ten"}, ["Report Outputs:", "- 2: two", "- 10: ten"], id="numeric_names"
        ),
    ],
)
def test_output_lines(output_paths, expected):
    assert tail(render(output_paths=output_paths)) == expected


# ---- the reads ----


class RecordingDict(dict):
    """A dict whose `get` calls are logged with their arguments."""

    def __init__(self, log, label, *args):
        super().__init__(*args)
        self._log = log
        self._label = label

    def get(self, *args):
        self._log.append((self._label, *args))
        return super().get(*args)


def test_get_calls_and_their_defaults():
    log = []
    top = [RecordingDict(log, "entry", {"kind": "symbol"}), RecordingDict(log, "second")]
    report = make_report(
        issue_counts=RecordingDict(log, "counts", {"error": 1}),
        extra=RecordingDict(
            log, "extra", {"multicore": RecordingDict(log, "multicore", {"cores": ["cm4"]})}
        ),
        regressions=RecordingDict(log, "regressions", {"status": "ok", "top_regressions": top}),
    )
    render_console_summary(report, blocking=True)
    assert log == [
        ("counts", "error", 0),
        ("counts", "warning", 0),
        ("counts", "info", 0),
        ("extra", "multicore"),
        ("multicore", "cores"),
        ("regressions", "status"),
        ("regressions", "flash_delta_bytes", 0),
        ("regressions", "ram_delta_bytes", 0),
        ("regressions", "top_regressions"),
        ("entry", "kind"),
        ("entry", "name"),
        ("entry", "delta"),
        ("second", "kind"),
        ("second", "name"),
        ("second", "delta"),
    ]


def test_issue_counts_are_converted_before_any_other_read():
    # The stand-in has no metadata: the conversion error comes first.
    report = SimpleNamespace(summary=SimpleNamespace(issue_counts={"info": "many"}))
    with pytest.raises(ValueError):
        render_console_summary(report, blocking=False)


@pytest.mark.parametrize("kind", REPORT_KINDS)
def test_report_is_left_unchanged_and_output_is_repeatable(kind):
    report = kind(
        issue_counts={"error": 2.5},
        utilization={"RAM": 0.5, "FLASH": 0.5},
        extra={"multicore": {"cores": ["cm7", "cm4"]}},
        regressions={"status": "ok", "top_regressions": [entry(1), entry(2)]},
    )
    paths = {"json": Path("a.json"), "html": None}
    before = repr(report), repr(paths)
    first = render_console_summary(report, blocking=True, output_paths=paths)
    assert render_console_summary(report, blocking=True, output_paths=paths) == first
    assert (repr(report), repr(paths)) == before


# ---- errors ----


class Unprintable:
    def __format__(self, spec):
        raise LookupError("no text form")


class Untruthful:
    def __bool__(self):
        raise LookupError("no truth value")


class Unordered:
    def __lt__(self, other):
        raise LookupError("no order")

    __gt__ = __lt__


@pytest.mark.parametrize(
    ("fields", "error"),
    [
        pytest.param({"regressions": None}, AttributeError, id="regressions_none"),
        pytest.param({"extra": None}, AttributeError, id="extra_none"),
        pytest.param({"issue_counts": None}, AttributeError, id="issue_counts_none"),
        pytest.param({"issue_counts": {"error": "2.5"}}, ValueError, id="count_text_float"),
        pytest.param({"issue_counts": {"info": float("nan")}}, ValueError, id="count_nan"),
        pytest.param({"issue_counts": {"info": float("inf")}}, OverflowError, id="count_inf"),
        pytest.param({"issue_counts": {"warning": None}}, TypeError, id="count_none"),
        pytest.param({"utilization": None}, AttributeError, id="utilization_none"),
        pytest.param({"utilization": {"A": 0.5, "B": None}}, TypeError, id="ratios_unordered"),
        pytest.param({"utilization": {"A": 0.5, "B": "0.4"}}, TypeError, id="ratio_text"),
        pytest.param({"utilization": {"A": None}}, TypeError, id="lone_ratio_none"),
        pytest.param({"utilization": {"A": 2**1100}}, OverflowError, id="ratio_beyond_float"),
        pytest.param({"target_name": Untruthful()}, LookupError, id="target_no_truth"),
        pytest.param({"target_name": Unprintable()}, LookupError, id="target_no_text"),
        pytest.param({"total_ram": Unprintable()}, LookupError, id="total_no_text"),
        pytest.param(
            {"utilization": {"A": Unordered(), "B": Unordered()}}, LookupError, id="ratio_compare"
        ),
        pytest.param(
            {"extra": {"multicore": {"cores": ["cm4", Unprintable()]}}},
            LookupError,
            id="core_no_text",
        ),
        pytest.param(
            {"regressions": {"status": "ok", "ram_delta_bytes": Unprintable()}},
            LookupError,
            id="delta_no_text",
        ),
        pytest.param(
            {"regressions": {"status": "x", "top_regressions": [{"name": Unprintable()}]}},
            LookupError,
            id="regression_no_text",
        ),
    ],
)
def test_report_errors_reach_the_caller(fields, error):
    with pytest.raises(error):
        render(**fields)


@pytest.mark.parametrize(
    ("output_paths", "blocking", "error"),
    [
        pytest.param({1: "a", "b": "c"}, False, TypeError, id="names_unordered"),
        pytest.param({"a": None, 1: None}, False, TypeError, id="names_unordered_all_none"),
        pytest.param([("json", "r.json")], False, AttributeError, id="not_a_mapping"),
        pytest.param({"json": Unprintable()}, False, LookupError, id="path_no_text"),
        pytest.param(Untruthful(), False, LookupError, id="paths_no_truth"),
        pytest.param(None, Untruthful(), LookupError, id="blocking_no_truth"),
    ],
)
def test_argument_value_errors_reach_the_caller(output_paths, blocking, error):
    with pytest.raises(error):
        render(blocking=blocking, output_paths=output_paths)


def test_host_error_is_the_same_object():
    failure = LookupError("from get")

    class FailingGet(dict):
        def get(self, *args):
            raise failure

    with pytest.raises(LookupError) as caught:
        render(regressions=FailingGet())
    assert caught.value is failure


@pytest.mark.parametrize(
    "report",
    [
        pytest.param(None, id="none"),
        pytest.param(SimpleNamespace(), id="no_summary"),
        pytest.param(SimpleNamespace(summary=SimpleNamespace()), id="no_issue_counts"),
    ],
)
def test_incomplete_report_raises_attribute_error(report):
    with pytest.raises(AttributeError):
        render_console_summary(report, blocking=False)


# ---- property: against the reference ----

texts = st.text(max_size=8)
line_texts = st.text(
    st.characters(blacklist_categories=("Cs",), blacklist_characters="\n"), max_size=8
)
ratios = st.one_of(
    st.sampled_from([0, 1, 0.5, 0.9, 1.0, 1.25, 0.0005, 0.9995]),
    st.integers(-(2**64), 2**64),
    st.floats(-2.0, 3.0),
)
numbers = st.one_of(st.integers(), st.floats(allow_nan=False, allow_infinity=False))
scalar_values = st.one_of(st.none(), numbers, line_texts, st.booleans())


def regression_entries():
    keys = st.sampled_from(["kind", "name", "delta"])
    entries = st.dictionaries(keys, scalar_values, max_size=3)
    return st.one_of(entries, scalar_values, st.lists(scalar_values, max_size=2))


def regressions_strategy():
    status = st.one_of(
        st.sampled_from(["ok", "not_requested", "OK", "failed", None, 0, ""]), line_texts
    )
    top = st.one_of(
        st.lists(regression_entries(), max_size=5),
        st.none(),
        line_texts,
        st.dictionaries(texts, numbers),
    )
    return st.fixed_dictionaries(
        {},
        optional={
            "status": status,
            "flash_delta_bytes": numbers,
            "ram_delta_bytes": st.one_of(numbers, st.none()),
            "top_regressions": top,
        },
    )


def extra_strategy():
    cores = st.one_of(
        st.lists(
            st.one_of(line_texts, st.sampled_from(["cm4", "cm7", " ", ""]), st.none(), numbers),
            max_size=6,
        ),
        st.tuples(line_texts),
        st.none(),
        line_texts,
    )
    multicore = st.one_of(
        st.fixed_dictionaries({}, optional={"cores": cores}), st.lists(line_texts), st.none()
    )
    return st.fixed_dictionaries({}, optional={"multicore": multicore, "other": numbers})


def issue_counts_strategy():
    count = st.one_of(st.integers(), st.floats(-1e18, 1e18), st.booleans())
    return st.fixed_dictionaries(
        {}, optional={"error": count, "warning": count, "info": count, "fatal": count}
    )


def output_paths_strategy():
    path = st.one_of(st.none(), st.just(""), line_texts, line_texts.map(Path))
    return st.one_of(st.none(), st.dictionaries(line_texts, path, max_size=4))


report_inputs = st.fixed_dictionaries(
    {
        "target_name": st.one_of(st.none(), st.just(""), line_texts),
        "toolchain": st.one_of(st.none(), st.sampled_from(list(ToolchainKind)), line_texts),
        "total_flash": st.integers(-(2**70), 2**70),
        "total_ram": numbers,
        "issue_counts": issue_counts_strategy(),
        "utilization": st.dictionaries(line_texts, ratios, max_size=8),
        "extra": extra_strategy(),
        "regressions": regressions_strategy(),
    }
)
blockings = st.sampled_from([True, False, None, 0, 1, "", "x", [], ["overflow.RAM"]])


@settings(max_examples=300, deadline=None)
@given(inputs=report_inputs, blocking=blockings, output_paths=output_paths_strategy())
def test_matches_reference(inputs, blocking, output_paths):
    for kind in (make_report, make_stand_in_report):
        report = kind(**inputs)
        text = render_console_summary(report, blocking=blocking, output_paths=output_paths)
        assert text == reference_render(report, blocking=blocking, output_paths=output_paths)
        # With no line feed inside the values, every line is a line of its own.
        assert not text.endswith("\n")
        assert "" not in text.split("\n")


@settings(max_examples=200, deadline=None)
@given(utilization=st.dictionaries(texts, ratios, max_size=10))
def test_top_regions_matches_reference(utilization):
    assert _top_regions(utilization) == reference_top_regions(utilization)
