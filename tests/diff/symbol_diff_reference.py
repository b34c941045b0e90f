"""A plain-Python reading of the symbol comparison, the reference its tests hold
the native module to."""

from quelmark.diff import model

CUR = ("section_name_current", "object_file_current")
BASE = ("section_name_baseline", "object_file_baseline")


def reference_symbols_list(payload):
    return model.as_list(model.as_mapping(payload.get("symbols_summary")).get("symbols"))


def reference_symbol_diff(current_payload, baseline_payload, compare):
    current_entries = reference_symbols_list(current_payload)
    baseline_entries = reference_symbols_list(baseline_payload)
    current, baseline, details = {}, {}, {}
    for entries, values, (section_key, object_key) in (
        (current_entries, current, CUR),
        (baseline_entries, baseline, BASE),
    ):
        for entry in entries:
            row = model.as_mapping(entry)
            name = str(row.get("name", "")).strip()
            if not name:
                continue
            values[name] = int(model.extract_number(row.get("size"), default=0))
            section = row.get("section_name")
            details.setdefault(name, {})[section_key] = section
            details[name][object_key] = row.get("object_file")
    return compare(kind="symbol", current=current, baseline=baseline, details_by_name=details)
