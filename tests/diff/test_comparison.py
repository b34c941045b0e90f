"""Comparing two report payloads: the schema gate, the deltas and the top changes."""

import json
import sys

import pytest

from quelmark.diff.comparison import (
    TOP_CHANGES,
    InvalidReport,
    baseline_regressions,
    check_report_shape,
    compare_payloads,
    load_report_payload,
    schemas_match,
)
from quelmark.errors import InputError

# The largest integer the host still writes in decimal.
LIMIT = sys.get_int_max_str_digits()
BIG = 10**LIMIT - 1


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
        # No version at all, though equal: a boolean is no version number.
        pytest.param(payload(True), payload(1), id="boolean_against_number"),
        pytest.param(payload([1]), payload([1]), id="both_arrays"),
        pytest.param(payload(float("inf")), payload(float("inf")), id="both_infinite"),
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
        pytest.param(payload(float("nan")), payload(-float("inf")),
                     "current: NaN, baseline: -Infinity", id="non_finite_numbers"),
        pytest.param(payload("a\nb"), payload("x" * 50),
                     f'current: the text "a\\nb", baseline: the text "{"x" * 37}..."',
                     id="line_break_and_long_text"),
    ],
)  # fmt: skip
def test_schema_error_tells_versions_in_words(current, baseline, words):
    assert f"({words}):" in compare_payloads(current, baseline)["schema_error"]


@pytest.mark.parametrize(
    ("version", "shown"),
    [("2", "2"), (2, 2), (2.5, 2.5), (True, None), ({"v": 1}, None), (float("nan"), None)],
)
def test_diff_payload_holds_a_schema_version_only_when_it_names_one(version, shown):
    diff = compare_payloads(payload(version), payload("1"))
    assert diff["current_schema_version"] == shown and diff["baseline_schema_version"] == "1"
    json.dumps(diff, allow_nan=False)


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
    ],
)
def test_unusable_report_files_raise_input_error(tmp_path, content, message):
    path = tmp_path / "report.json"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(InputError, match=message) as caught:
        load_report_payload(path)
    assert not isinstance(caught.value, InvalidReport)


OVERLONG = b"7" * (LIMIT + 1)


@pytest.mark.parametrize(
    ("content", "where"),
    [
        pytest.param(b'{"a": ' + OVERLONG + b"}", ": a: an", id="top_level_key"),
        pytest.param(b'{"summary": {"total_flash": -' + OVERLONG + b"}}",
                     ": summary.total_flash: an", id="negative_in_summary"),
        pytest.param(b'{"s": [1, {"x": 2}, {"size": ' + OVERLONG + b"}]}", ": s[2].size: an",
                     id="in_a_list"),
        pytest.param(b'{"a\\nb": ' + OVERLONG + b"}", ': "a\\nb": an', id="key_with_a_line_break"),
        # The later value of a key given twice wins: the key is not found again.
        pytest.param(b'{"a": ' + OVERLONG + b', "a": 1}', " holds an", id="key_given_twice"),
    ],
)  # fmt: skip
def test_integer_past_the_digit_limit_is_named_by_its_key(tmp_path, content, where):
    path = tmp_path / "report.json"
    path.write_bytes(content)
    with pytest.raises(InvalidReport) as caught:
        load_report_payload(path)
    assert str(caught.value) == f"report '{path}'{where} integer of more than {LIMIT} digits"


def test_report_payload_round_trips(tmp_path):
    path = tmp_path / "report.json"
    path.write_text(json.dumps(payload()), encoding="utf-8")
    assert load_report_payload(path) == payload()


def symbols_of(size):
    return [("big", size)]


# (current, baseline, blamed side, key, reason): the changes no output can hold,
# and the ones just within reach.
UNWRITABLE = {
    "flash_at_the_digit_limit": (payload(flash=BIG), payload(flash=0), None, None, None),
    "flash_past_the_digit_limit": (
        payload(flash=-BIG),
        payload(flash=BIG),
        0,
        "summary.total_flash",
        "digits",
    ),
    "ram_past_the_digit_limit_from_the_baseline": (
        payload(ram=1),
        payload(ram=-BIG),
        1,
        "summary.total_ram",
        "digits",
    ),
    "symbol_past_the_digit_limit": (
        payload(symbols=[("main", 4), ("big", 1)]),
        payload(symbols=symbols_of(-BIG)),
        1,
        "symbols_summary.symbols[0].size",
        "digits",
    ),
    "symbol_size_given_twice": (
        payload(symbols=[("big", 0), (" big ", BIG)]),
        payload(symbols=symbols_of(-1)),
        0,
        "symbols_summary.symbols[1].size",
        "digits",
    ),
    "ratios_differing_by_infinity": (
        payload(regions={"RAM": 1.7e308}),
        payload(regions={"RAM": -1.7e308}),
        0,
        "summary.utilization_by_region.RAM",
        "number",
    ),
    "ratios_differing_by_the_largest_float": (
        payload(regions={"RAM": 8e307}),
        payload(regions={"RAM": -8e307}),
        None,
        None,
        None,
    ),
}


@pytest.mark.parametrize(
    ("current", "baseline", "side", "key", "reason"), UNWRITABLE.values(), ids=UNWRITABLE.keys()
)
def test_diff_refuses_a_change_no_output_can_hold(current, baseline, side, key, reason):
    paths = ("cur.json", "base.json")
    if side is None:
        diff = compare_payloads(current, baseline, paths=paths)
        json.dumps(diff, allow_nan=False)  # every figure is one JSON has
        str(diff)  # and every integer has a decimal text
        return
    with pytest.raises(InvalidReport) as caught:
        compare_payloads(current, baseline, paths=paths)
    reasons = {
        "digits": f"has more than {LIMIT} digits",
        "number": "is too large to write as a number",
    }
    assert str(caught.value) == (
        f"report '{paths[side]}': {key}: its difference from report '{paths[1 - side]}' "
        f"{reasons[reason]}"
    )


def this_build(ram_ratio=0.25):
    """This build's part of a comparison against a baseline, in its report form."""
    return payload(flash=100, ram=50, regions={"RAM": ram_ratio}, symbols=[("main", 4)])


# (baseline payload, note after "baseline not compared: report '<path>': ");
# None when the baseline is compared.
BASELINE_NUMBERS = {
    "ratio_whose_change_in_percent_overflows": (
        payload(regions={"RAM": 1e308}),
        "summary.utilization_by_region.RAM: its difference from this build is too large "
        "to write as a percentage",
    ),
    "ratio_whose_change_in_percent_is_the_largest_float": (
        payload(regions={"RAM": 1.7e306}),
        None,
    ),
    "total_past_the_digit_limit": (
        payload(flash=-BIG),
        f"summary.total_flash: its difference from this build has more than {LIMIT} digits",
    ),
    "section_sizes_summed_past_the_digit_limit": (
        dict(
            payload(),
            sections=[{"name": ".text", "size": BIG}, "x", {"name": ".text", "size": BIG}],
        ),
        f"sections[2].size: its difference from this build has more than {LIMIT} digits",
    ),
}


@pytest.mark.parametrize(
    ("baseline", "note"), BASELINE_NUMBERS.values(), ids=BASELINE_NUMBERS.keys()
)
def test_baseline_whose_changes_no_output_can_hold_is_invalid(tmp_path, baseline, note):
    path = tmp_path / "base.json"
    path.write_text(json.dumps(baseline), encoding="utf-8")
    regressions, got = baseline_regressions(this_build(), [], path)
    if note is None:
        assert got is None and regressions["status"] == "ok"
        return
    assert regressions == {"status": "baseline_invalid"}
    assert got == f"baseline not compared: report '{path}': {note}"


@pytest.mark.parametrize(
    ("metadata", "has"),
    [
        pytest.param({}, "has no schema version", id="missing"),
        pytest.param({"schema_version": None}, "has no schema version", id="null"),
        pytest.param({"schema_version": "0"}, "has schema version '0'", id="text"),
        pytest.param({"schema_version": "a'\n"}, 'has schema version "a\'\\n"',
                     id="text_with_a_line_break"),
        pytest.param({"schema_version": 1}, "has schema version 1", id="number"),
        pytest.param({"schema_version": False}, "has schema version false", id="boolean"),
        pytest.param({"schema_version": float("nan")}, "has schema version NaN", id="nan"),
        pytest.param({"schema_version": [1]}, "has an array as its schema version", id="array"),
        pytest.param({"schema_version": {}}, "has an object as its schema version", id="object"),
    ],
)  # fmt: skip
def test_baseline_of_another_schema_is_named_in_words(tmp_path, metadata, has):
    path = tmp_path / "base.json"
    path.write_text(json.dumps({"metadata": metadata}), encoding="utf-8")
    regressions, note = baseline_regressions(this_build(), [], path)
    assert regressions == {"status": "schema_mismatch"}
    assert note == f"baseline not compared: report '{path}' {has}, this build '1'"
