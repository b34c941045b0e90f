"""A plain-Python reading of region usage, the reference its tests hold the native module to."""

from quelmark.analysis.region_usage_calc import RegionUsageResult

FIELDS = (
    "region_name",
    "region_size",
    "used_bytes",
    "free_bytes",
    "utilization_ratio",
    "overflow_bytes",
)


def reference_usage(model):
    used = {}
    for region in model.memory_regions:
        used.setdefault(region.name, 0)
    sizes = {}
    for region in model.memory_regions:
        sizes[region.name] = region.size or 0
    for section in model.sections:
        name = section.execution_region
        if name is None or name == "":
            continue
        used[name] = used.get(name, 0) + max(section.size, 0)
    result = {}
    for name, used_bytes in used.items():
        known = name in sizes
        size = max(sizes.get(name, 0), 0)
        overflow = max(used_bytes - size, 0) if known else 0
        free = max(size - used_bytes, 0)
        ratio = used_bytes / size if size > 0 else 0.0
        result[name] = (name, size, used_bytes, free, ratio, overflow)
    return result


def as_rows(usage):
    """(key, field values) per entry, with the type of every value."""
    rows = []
    for key, record in usage.items():
        assert type(record) is RegionUsageResult
        values = tuple(getattr(record, f) for f in FIELDS)
        rows.append((key, values, tuple(type(v) for v in values)))
    return rows


def reference_rows(model):
    return [
        (key, values, tuple(type(v) for v in values))
        for key, values in reference_usage(model).items()
    ]
