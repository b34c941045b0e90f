"""Comparing two report payloads: the schema gate, the deltas and the top changes."""

import json

import pytest

from quelmark.diff.comparison import TOP_CHANGES, compare_payloads, load_report_payload
from quelmark.errors import InputError


def payload(schema="1", flash=100, ram=50, regions=None, symbols=()):
    return {
        "metadata": {"schema_version": schema},
        "summary": {"total_flash": flash, "total_ram": ram, "utilization_by_region": regions or {}},
        "symbols_summary": {"symbols": [{"name": n, "size": s} for n, s in symbols]},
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
