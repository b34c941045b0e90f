"""A plain-Python reading of the region comparison, the reference its tests hold
the native module to."""

from quelmark.diff import model


def reference_region_diff(current_payload, baseline_payload, compare):
    current_summary = model.as_mapping(current_payload.get("summary"))
    baseline_summary = model.as_mapping(baseline_payload.get("summary"))
    current_usage = model.as_mapping(current_summary.get("utilization_by_region"))
    baseline_usage = model.as_mapping(baseline_summary.get("utilization_by_region"))
    current = {}
    for name, value in current_usage.items():
        current[name] = float(model.extract_number(value, default=0.0))
    baseline = {}
    for name, value in baseline_usage.items():
        baseline[name] = float(model.extract_number(value, default=0.0))
    return compare(kind="region", current=current, baseline=baseline)
