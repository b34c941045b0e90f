"""A straightforward Python reading of the memory view's region strips: section
kind and role, the layout indexes, range mappings, region layouts and render
hints. The tests compare the native modules against it, and the benchmark uses
it as its baseline. Caps and constants are read from `_limits` at each call."""

from __future__ import annotations

import math
from collections import defaultdict
from dataclasses import dataclass
from typing import Any

from quelmark.analysis.visualization_contracts import _limits as L
from quelmark.domain import IssueCategory


def contains_token(value, tokens):
    return any(token in value for token in tokens)


def section_kind(section_name, region_name, *, stack_hint_sections, heap_hint_sections):
    s, r = section_name.lower(), region_name.lower()
    if section_name in stack_hint_sections or contains_token(s, L._STACK_TOKENS):
        return "stack"
    if section_name in heap_hint_sections or contains_token(s, L._HEAP_TOKENS):
        return "heap"
    if contains_token(s, L._PROTECTED_TOKENS) or contains_token(r, L._PROTECTED_TOKENS):
        return "protected"
    if contains_token(s, L._RESERVED_TOKENS) or contains_token(r, L._RESERVED_TOKENS):
        return "reserved"
    return "section"


def section_role(section_name, region_name):
    s = ("" if section_name is None else section_name).strip().lower()
    r = ("" if region_name is None else region_name).strip().lower()
    if not s and not r:
        return None
    if contains_token(s, L._ROLE_VECTOR_TOKENS):
        return "vectors"
    if contains_token(s, L._ROLE_STACK_TOKENS) or s in ("cstack", "stack_mem"):
        return "stack"
    if s in ("heap", "heap_mem") or contains_token(s, L._ROLE_HEAP_TOKENS):
        return "heap"
    if s in ("bss", "common") or contains_token(s, L._ROLE_BSS_TOKENS):
        return "bss"
    if contains_token(s, L._ROLE_RODATA_TOKENS):
        return "rodata"
    if contains_token(s, L._ROLE_DATA_TOKENS):
        return "data"
    if contains_token(s, L._ROLE_TEXT_TOKENS):
        return "text"
    if contains_token(r, L._ROLE_STACK_TOKENS):
        return "stack"
    if contains_token(r, L._ROLE_HEAP_TOKENS):
        return "heap"
    return None


# ---- indexes ----


def symbols_by_section(symbols):
    index = defaultdict(list)
    for symbol in symbols:
        name = symbol.section_name
        key = ("" if name is None else name).strip()
        if not key:
            continue
        index[key].append(symbol)
    for key, group in index.items():
        index[key] = sorted(group, key=lambda s: (-s.size, s.address or 0, s.name))
    return index


def issues_by_entity(issues):
    groups: dict[str, list[Any]] = {}
    for issue in issues:
        for entity in issue.affected_entities:
            key = str(entity).strip()
            if not key:
                continue
            groups.setdefault(key, []).append(issue.id)
    return {key: sorted(set(ids)) for key, ids in groups.items()}


def policy_issue_index(issues):
    index = {}
    for issue in sorted(issues, key=lambda i: i.id):
        category = issue.category
        index[issue.id] = {
            "id": issue.id,
            "severity": issue.severity.value,
            "category": category.value,
            "title": issue.title,
            "description": issue.description,
            "affected_entities": list(issue.affected_entities),
            "is_policy_violation": category == IssueCategory.POLICY
            or category == IssueCategory.RESERVED
            or category == IssueCategory.OVERFLOW,
        }
    return index


def section_baseline_deltas(regressions):
    sections = regressions.get("sections")
    if not isinstance(sections, dict):
        return {}
    out = {}
    for name, payload in sections.items():
        if not isinstance(payload, dict):
            continue
        delta = payload.get("delta_bytes")
        if isinstance(delta, bool) or not isinstance(delta, (int, float)):
            continue
        if isinstance(delta, float) and not math.isfinite(delta):
            continue
        out[str(name)] = int(delta)
    return out


def merge_issue_ids(*groups):
    return sorted({str(i) for group in groups for i in group})


# ---- range mappings ----


def owners_from_symbols(symbols):
    cap = L._MAX_RANGE_SYMBOLS
    buckets = (set(), set(), set())
    for symbol in symbols:
        for bucket, value in zip(
            buckets, (symbol.object_file, symbol.archive, symbol.source_file), strict=True
        ):
            if value is not None and value != "":
                bucket.add(value)
    objects, archives, sources = ([str(v) for v in sorted(b)[:cap]] for b in buckets)
    return {"objects": objects, "archives": archives, "sources": sources}


def _display_name(symbol):
    demangled = symbol.demangled_name
    return demangled if demangled is not None and demangled != "" else symbol.name


def section_panel_data(*, section, symbols, owners, issue_ids, baseline_delta):
    cap = L._MAX_RANGE_SYMBOLS
    return {
        "section": {
            "name": section.name,
            "execution_region": section.execution_region,
            "load_region": section.load_region,
            "vma": section.vma,
            "lma": section.lma,
            "size_bytes": section.size,
            "padding_before": section.padding_before,
            "padding_after": section.padding_after,
        },
        "symbol_breakdown": [
            {
                "name": _display_name(s),
                "size": s.size,
                "address": s.address,
                "object_file": s.object_file,
                "archive": s.archive,
                "source_file": s.source_file,
            }
            for s in symbols[:cap]
        ],
        "owners": owners,
        "baseline": {
            "delta_bytes": baseline_delta,
            "status": "available" if baseline_delta is not None else "unknown",
        },
        "policy": {"issue_ids": issue_ids, "violations_count": len(issue_ids)},
    }


def section_range_payload(
    *,
    region_name,
    section,
    section_start,
    section_end,
    region_size,
    kind,
    role,
    symbols,
    issue_ids,
    baseline_delta,
):
    owners = owners_from_symbols(symbols)
    panel = section_panel_data(
        section=section,
        symbols=symbols,
        owners=owners,
        issue_ids=issue_ids,
        baseline_delta=baseline_delta,
    )
    size = section.size if section.size > 0 else 0
    cap = L._MAX_RANGE_SYMBOLS
    return {
        "id": f"{region_name}:{section.name}:{section_start}",
        "kind": kind,
        "role": role,
        "label": section.name,
        "section_name": section.name,
        "execution_region": section.execution_region,
        "load_region": section.load_region,
        "core_id": section.core_id,
        "start_address": section_start,
        "end_address": section_end,
        "size_bytes": size,
        "size_kib": size / 1024,
        "utilization_ratio_in_region": size / region_size if region_size > 0 else 0.0,
        "owners": owners,
        "top_symbols": [
            {"name": _display_name(s), "size": s.size, "address": s.address} for s in symbols[:cap]
        ],
        "policy_issue_ids": issue_ids,
        "baseline_delta_bytes": baseline_delta,
        "panel": panel,
        "is_synthetic": False,
        "lod_group_key": None,
    }


def synthetic_range_payload(
    *, range_id, kind, label, start, end, region_size, is_inter_section_gap=False
):
    size = end - start + 1
    if size < 0:
        size = 0
    return {
        "id": range_id,
        "kind": kind,
        "label": label,
        "section_name": None,
        "execution_region": None,
        "load_region": None,
        "core_id": None,
        "start_address": start,
        "end_address": end,
        "size_bytes": size,
        "size_kib": size / 1024,
        "utilization_ratio_in_region": size / region_size if region_size > 0 else 0.0,
        "owners": {"objects": [], "archives": [], "sources": []},
        "top_symbols": [],
        "policy_issue_ids": [],
        "baseline_delta_bytes": None,
        "panel": {},
        "is_synthetic": True,
        "is_inter_section_gap": bool(is_inter_section_gap),
        "lod_group_key": f"{kind}:{start}",
    }


# ---- region layout ----


@dataclass(slots=True)
class Interval:
    start: int
    end: int

    @property
    def size(self):
        size = self.end - self.start + 1
        return size if size >= 0 else 0


def clip_interval(interval, *, lower, upper):
    start = max(interval.start, lower)
    end = min(interval.end, upper)
    if end < start:
        return None
    return Interval(start=start, end=end)


def free_intervals(start, end, occupied):
    if end < start:
        return []
    if not occupied:
        return [(Interval(start=start, end=end), False)]
    merged = []
    for interval in sorted(occupied, key=lambda i: (i.start, i.end)):
        if merged and interval.start <= merged[-1].end + 1:
            merged[-1].end = max(merged[-1].end, interval.end)
        else:
            merged.append(Interval(start=interval.start, end=interval.end))
    pairs = []
    cursor, seen = start, False
    for interval in merged:
        if interval.start > cursor:
            pairs.append((Interval(start=cursor, end=interval.start - 1), seen))
        seen = True
        cursor = max(cursor, interval.end + 1)
    if cursor <= end:
        pairs.append((Interval(start=cursor, end=end), False))
    return [pair for pair in pairs if pair[0].size > 0]


def boundary_payload(boundaries, *, region_start, region_end):
    out = []
    for address in sorted(boundaries):
        kind, label = "internal", "boundary"
        if address == region_start:
            kind, label = "start", "region start"
        elif address == region_end:
            kind, label = "end", "region end"
        out.append({"address": int(address), "kind": kind, "label": label})
    return out


_COUNTERS = {
    "stack": "stack_bytes",
    "heap": "heap_bytes",
    "reserved": "reserved_bytes",
    "protected": "protected_bytes",
}


def build_region_layout(
    *,
    region,
    sections,
    section_symbols,
    issues_by_entity,
    section_baseline_deltas,
    stack_heap_rule_hints,
    usage,
    padding_bytes,
):
    region_start, region_end = region.start_address, region.end_address
    region_size = int(region.size) if region.size else 0
    if region_size < 0:
        region_size = 0
    ordered = sorted(sections, key=lambda s: (s.vma, s.size, s.name))
    occupied, ranges, boundaries = [], [], {region_start, region_end}
    stack_set = {str(n) for n in stack_heap_rule_hints.get("stack_sections", ())}
    heap_set = {str(n) for n in stack_heap_rule_hints.get("heap_sections", ())}
    counters = dict.fromkeys(_COUNTERS.values(), 0)
    used = 0
    for section in ordered:
        start = section.vma
        size = section.size if section.size > 0 else 0
        end = start + size - 1 if size > 0 else start
        kind = section_kind(
            section.name, region.name, stack_hint_sections=stack_set, heap_hint_sections=heap_set
        )
        if kind in _COUNTERS:
            counters[_COUNTERS[kind]] += size
        used += size
        boundaries.add(start)
        boundaries.add(end)
        if size > 0:
            clipped = clip_interval(
                Interval(start=start, end=end), lower=region_start, upper=region_end
            )
            if clipped is not None:
                occupied.append(clipped)
        role = section_role(section.name, region.name)
        ranges.append(
            section_range_payload(
                region_name=region.name,
                section=section,
                section_start=start,
                section_end=end,
                region_size=region_size,
                kind=kind,
                role=role,
                symbols=section_symbols.get(section.name, []),
                issue_ids=merge_issue_ids(
                    issues_by_entity.get(section.name, []), issues_by_entity.get(region.name, [])
                ),
                baseline_delta=section_baseline_deltas.get(section.name),
            )
        )
        if section.padding_before > 0:
            p_start, p_end = start - section.padding_before, start - 1
            boundaries.update((p_start, p_end))
            ranges.append(
                synthetic_range_payload(
                    range_id=f"{region.name}:{section.name}:padding-before:{p_start}",
                    kind="padding",
                    label=f"{section.name} (padding before)",
                    start=p_start,
                    end=p_end,
                    region_size=region_size,
                )
            )
        if section.padding_after > 0:
            p_start, p_end = end + 1, end + section.padding_after
            boundaries.update((p_start, p_end))
            ranges.append(
                synthetic_range_payload(
                    range_id=f"{region.name}:{section.name}:padding-after:{p_start}",
                    kind="padding",
                    label=f"{section.name} (padding after)",
                    start=p_start,
                    end=p_end,
                    region_size=region_size,
                )
            )
    pairs = free_intervals(region_start, region_end, occupied)
    for interval, gap in pairs:
        ranges.append(
            synthetic_range_payload(
                range_id=f"{region.name}:free:{interval.start}",
                kind="free",
                label="Inter-section gap (alignment waste)" if gap else "Free space",
                start=interval.start,
                end=interval.end,
                region_size=region_size,
                is_inter_section_gap=gap,
            )
        )
    if usage is not None:
        used_bytes, free_bytes = usage.used_bytes, usage.free_bytes
        ratio, overflow = usage.utilization_ratio, usage.overflow_bytes
    else:
        used_bytes = used
        free_bytes = sum((interval.size for interval, _ in pairs), 0)
        ratio = used / region_size if region_size != 0 else 0.0
        overflow = used - region_size if used - region_size > 0 else 0
    units = region_size / 4096.0
    divisor = 1.0 if units < 1.0 else units
    padding = int(padding_bytes)
    return {
        "id": region.name,
        "name": region.name,
        "category": region.category.value,
        "start_address": region_start,
        "end_address": region_end,
        "size_bytes": region_size,
        "used_bytes": used_bytes,
        "free_bytes": free_bytes,
        "utilization_ratio": ratio,
        "overflow_bytes": overflow,
        "range_count": len(ranges),
        "density_score": round(len(ranges) / divisor, 4),
        "stats": {
            "stack_bytes": counters["stack_bytes"],
            "heap_bytes": counters["heap_bytes"],
            "padding_bytes": padding if padding >= 0 else 0,
            "reserved_bytes": counters["reserved_bytes"],
            "protected_bytes": counters["protected_bytes"],
            "sections_count": len(ordered),
            "free_ranges_count": len(pairs),
        },
        "boundaries": boundary_payload(
            boundaries, region_start=region_start, region_end=region_end
        ),
        "ranges": sorted(
            ranges,
            key=lambda r: (
                int(r.get("start_address", 0)),
                int(r.get("end_address", 0)),
                str(r.get("id", "")),
            ),
        ),
    }


# ---- render hints ----


def clamp(value, lower, upper):
    result = value
    if lower > result:
        result = lower
    if upper < result:
        result = upper
    return result


def build_region_render_hints(*, region, total_region_bytes, regions_count):
    ranges = max(int(region.get("range_count", 0) or 0), 0)
    density = float(region.get("density_score", 0.0) or 0.0)
    size = max(int(region.get("size_bytes", 0) or 0), 0)
    range_bonus = clamp((ranges - 40) * 1.2, 0.0, 360.0)
    density_bonus = clamp((density - 1.0) * 140.0, 0.0, 220.0)
    base = L._RENDER_BASE_HEIGHT_PX
    preferred = round(
        clamp(
            (base + range_bonus) + density_bonus,
            float(L._RENDER_MIN_HEIGHT_PX),
            float(L._RENDER_MAX_HEIGHT_PX),
        )
    )
    budget = max(regions_count * base, base)
    proportional = round((size / max(total_region_bytes, 1)) * budget)
    return {
        "layout_mode": L._RENDER_LAYOUT_MODE,
        "min_height_px": L._RENDER_MIN_HEIGHT_PX,
        "preferred_height_px": preferred,
        "scaled_for_readability": preferred > proportional,
    }
