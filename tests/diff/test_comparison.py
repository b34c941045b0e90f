"""Comparing two report payloads: the schema gate, the deltas and the top changes."""

import json

import pytest

from quelmark.diff.comparison import (
    TOP_CHANGES,
    check_report_shape,
    compare_payloads,
    load_report_payload,
    schemas_match,
)
from quelmark.errors import InputError


def payload(schema="1", flash=100, ram=50, regions=None, symbols=()):
    return {
        "metadata": {"schema_version": schema},
        "summary": {"total_flash": flash, "total_ram": ram, "utilization_by_region": regions or {}},
        "symbols_summary": {
            "symbols": [
                {"name": n, "size": s, "section_name": None, "object_file": None}
                for n, s in symbols
            ]
        },
    }


@pytest.mark.parametrize(
    ("current", "baseline"),
    [
        pytest.param(payload("2"), payload("1"), id="versions_differ"),
        pytest.param({"summary": {}}, payload("1"), id="current_without_metadata"),
        pytest.param(payload("1"), {"metadata": []}, id="baseline_metadata_not_an_object"),
        pytest.param(payload(None), payload(None), id="both_missing"),
    ],
)
def test_reports_of_other_schemas_are_not_compared(current, baseline):
    diff = compare_payloads(current, baseline)
    assert diff["status"] == "schema_mismatch"
    assert "are not compared" in diff["schema_error"]
    assert "flash_delta_bytes" not in diff and "symbols" not in diff


@pytest.mark.parametrize(
    ("current", "baseline", "words"),
    [
        pytest.param(payload(1), payload("1"), 'current: the number 1, baseline: the text "1"',
                     id="number_against_text"),
        pytest.param(payload(None), payload("1"), 'current: missing, baseline: the text "1"',
                     id="missing_against_text"),
        pytest.param(payload([1]), payload(True), "current: an array, baseline: a boolean",
                     id="other_json_values"),
    ],
)  # fmt: skip
def test_schema_error_tells_versions_in_words(current, baseline, words):
    assert f"({words}):" in compare_payloads(current, baseline)["schema_error"]


def broken(change):
    """A well-formed payload with one change made by `change`."""
    report = payload(regions={"RAM": 0.5}, symbols=[("main", 4)])
    change(report)
    return report


def symbol_entry(report):
    return report["symbols_summary"]["symbols"][0]


SHAPE_ERRORS = {
    "summary_missing": (lambda r: r.pop("summary"), "summary: missing"),
    "summary_a_text": (lambda r: r.update(summary="x"), "summary: expected an object, got a text"),
    "total_flash_a_text": (
        lambda r: r["summary"].update(total_flash="100"),
        "summary.total_flash: expected an integer, got a text",
    ),
    "total_ram_a_boolean": (
        lambda r: r["summary"].update(total_ram=True),
        "summary.total_ram: expected an integer, got a boolean",
    ),
    "ratio_a_text": (
        lambda r: r["summary"]["utilization_by_region"].update(RAM="0.5"),
        "summary.utilization_by_region.RAM: expected a number, got a text",
    ),
    "ratio_infinite": (
        lambda r: r["summary"]["utilization_by_region"].update(RAM=float("inf")),
        "summary.utilization_by_region.RAM: expected a finite ratio, got Infinity",
    ),
    "ratio_nan": (
        lambda r: r["summary"]["utilization_by_region"].update(RAM=float("nan")),
        "summary.utilization_by_region.RAM: expected a finite ratio, got NaN",
    ),
    "ratio_past_float_range": (
        lambda r: r["summary"]["utilization_by_region"].update(RAM=10**400),
        "summary.utilization_by_region.RAM: expected a finite ratio, got an integer of 401 digits",
    ),
    "symbols_summary_missing": (lambda r: r.pop("symbols_summary"), "symbols_summary: missing"),
    "symbols_an_object": (
        lambda r: r["symbols_summary"].update(symbols={}),
        "symbols_summary.symbols: expected an array, got an object",
    ),
    "symbol_a_text": (
        lambda r: r["symbols_summary"]["symbols"].append("main"),
        "symbols_summary.symbols[1]: expected an object, got a text",
    ),
    "symbol_without_name": (
        lambda r: symbol_entry(r).pop("name"),
        "symbols_summary.symbols[0].name: missing",
    ),
    "symbol_size_infinite": (
        lambda r: symbol_entry(r).update(size=float("inf")),
        "symbols_summary.symbols[0].size: expected an integer, got a number",
    ),
    "symbol_section_a_number": (
        lambda r: symbol_entry(r).update(section_name=1),
        "symbols_summary.symbols[0].section_name: expected a text or null, got an integer",
    ),
}


@pytest.mark.parametrize(("change", "message"), SHAPE_ERRORS.values(), ids=SHAPE_ERRORS.keys())
def test_report_of_the_wrong_shape_names_file_and_key(change, message):
    with pytest.raises(InputError) as caught:
        check_report_shape(broken(change), "cur.json")
    assert str(caught.value) == f"report 'cur.json': {message}"


def test_report_of_the_right_shape_passes():
    report = broken(lambda r: symbol_entry(r).update(section_name=".text", object_file=None))
    check_report_shape(report, "cur.json")
    assert schemas_match(report, payload()) and not schemas_match(report, payload(1))


def test_deltas_and_top_changes():
    symbols = [(f"s{i:02}", i) for i in range(1, 13)]
    current = payload(flash=130, ram=40, regions={"RAM": 0.5}, symbols=symbols)
    baseline = payload(
        flash=100, ram="50", regions={"RAM": 0.25}, symbols=[("gone", 7), ("s01", 1)]
    )
    diff = compare_payloads(current, baseline)
    assert diff["status"] == "ok"
    assert (diff["flash_delta_bytes"], diff["ram_delta_bytes"]) == (30, 40)  # text total reads 0
    regressions = diff["top_regressions"]
    assert len(regressions) == TOP_CHANGES
    # Regions come first, then the largest changes, ties by name.
    assert regressions[0] == {"kind": "region", "name": "RAM", "delta": 0.25}
    assert [r["name"] for r in regressions[1:3]] == ["s12", "s11"]
    assert diff["top_reductions"] == [{"kind": "symbol", "name": "gone", "delta": -7}]
    assert diff["regions"] == {"RAM": {"current": 0.5, "baseline": 0.25, "delta": 0.25}}
    assert "s01" not in {entry["name"] for entry in diff["symbols"]}  # unchanged sizes left out


@pytest.mark.parametrize(
    ("content", "message"),
    [
        pytest.param(None, "cannot read report", id="missing"),
        pytest.param(b"\xff\xfe{}", "cannot read report", id="not_utf8"),
        pytest.param(b"{not json", "is not valid JSON", id="malformed"),
        pytest.param(b"[1, 2]", "is not a JSON report", id="not_an_object"),
        pytest.param(b"[" * 100_000 + b"]" * 100_000, "nested too deeply", id="nested_100000"),
        pytest.param(b'{"a": ' + b"7" * 5000 + b"}", "more than 4300 digits", id="int_5000_digits"),
    ],
)
def test_unusable_report_files_raise_input_error(tmp_path, content, message):
    path = tmp_path / "report.json"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(InputError, match=message):
        load_report_payload(path)


def test_report_payload_round_trips(tmp_path):
    path = tmp_path / "report.json"
    path.write_text(json.dumps(payload()), encoding="utf-8")
    assert load_report_payload(path) == payload()
