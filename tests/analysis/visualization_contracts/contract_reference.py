"""A straightforward Python reading of the memory view's ownership, diff,
relationship and zone builders, the object layouts and the whole contract. The
tests compare the native modules against it on generated builds, and the
benchmark uses it as its baseline. Caps are read from `_limits` at each call."""

from __future__ import annotations

import re
from collections import defaultdict
from collections.abc import Mapping
from typing import Any

import layout_reference as layout

from quelmark.analysis.visualization_contracts import _limits as L
from quelmark.config.schema import MemoryZonesConfig

FLASH_PATTERN = re.compile("flash|rom", re.IGNORECASE)
RAM_PATTERN = re.compile("ram|sram|dtcm|itcm|tcm", re.IGNORECASE)


def _object_name(sym) -> str:
    return (
        sym.object_file
        or sym.archive
        or sym.compilation_unit
        or sym.source_file
        or "unknown_object"
    ).strip()


def _object_owners(components) -> dict[str, str]:
    owners: dict[str, str] = {}
    for component in components:
        name = component.name.strip() or "Unassigned"
        for entry in component.objects:
            obj = str(entry).strip()
            if obj and obj not in owners:
                owners[obj] = name
    return owners


def category_for_ownership(*, section) -> str:
    if not section:
        return "other"
    name = section.name.lower()
    region = section.execution_region
    if region and FLASH_PATTERN.search(region):
        return "flash"
    if region and RAM_PATTERN.search(region):
        return "ram"
    if "text" in name or "rodata" in name:
        return "flash"
    if any(token in name for token in ("data", "bss", "heap", "stack", "noinit")):
        return "ram"
    return "other"


def build_ownership_views(*, symbols, section_map, section_to_region, components):
    owners = _object_owners(components)
    totals: dict[str, dict[str, Any]] = {}
    rows: list[dict[str, Any]] = []
    categories: list[str] = []
    groups: dict[str, dict[str, list[dict[str, Any]]]] = {}
    for sym in symbols:
        if sym.size <= 0:
            continue
        obj = _object_name(sym)
        component = owners.get(obj, "Unassigned")
        section_name = (sym.section_name or "").strip()
        region = section_to_region.get(section_name, "")
        category = category_for_ownership(section=section_map.get(section_name))
        entry = totals.setdefault(
            obj, {"component": "Unassigned", "total": 0, "flash": 0, "ram": 0, "other": 0}
        )
        entry["component"] = component
        entry["total"] += sym.size
        entry[category] += sym.size
        row = {
            "name": sym.demangled_name if sym.demangled_name else sym.name,
            "size_bytes": sym.size,
            "section_name": section_name or None,
            "object_file": sym.object_file,
            "archive": sym.archive,
            "source_file": sym.source_file,
            "region_name": region or None,
            "component_name": component,
        }
        rows.append(row)
        categories.append(category)
        groups.setdefault(component, {}).setdefault(obj, []).append(row)
    object_rows = [
        {
            "name": name,
            "component_name": str(e["component"]),
            "total_bytes": int(e["total"]),
            "flash_bytes": int(e["flash"]),
            "ram_bytes": int(e["ram"]),
            "other_bytes": int(e["other"]),
        }
        for name, e in totals.items()
    ]
    object_rows.sort(key=lambda r: r["total_bytes"], reverse=True)
    order = sorted(range(len(rows)), key=lambda i: int(rows[i]["size_bytes"]), reverse=True)
    symbol_rows = [rows[i] for i in order]

    component_rows = [
        {
            "name": c.name,
            "total_flash_bytes": int(c.total_flash),
            "total_ram_bytes": int(c.total_ram),
            "objects_count": len(c.objects),
            "symbols_count": len(c.symbols),
        }
        for c in sorted(components, key=lambda c: c.total_flash + c.total_ram, reverse=True)
    ]
    group_names = {str(r["name"]) for r in component_rows}
    attributed: dict[str, dict[str, Any]] = {}
    for i in order:
        row = rows[i]
        name = str(row["component_name"] or "Unassigned")
        a = attributed.setdefault(name, {"flash": 0, "ram": 0, "labels": set(), "count": 0})
        # Bytes in RAM sections count as RAM, the others as flash.
        a["ram" if categories[i] == "ram" else "flash"] += int(row["size_bytes"])
        a["labels"].add(str(row["object_file"] or row["archive"] or "unknown_object"))
        a["count"] += 1
    for name, a in attributed.items():
        if name not in group_names:
            component_rows.append(
                {
                    "name": name,
                    "total_flash_bytes": a["flash"],
                    "total_ram_bytes": a["ram"],
                    "objects_count": len(a["labels"]),
                    "symbols_count": a["count"],
                }
            )
    component_rows.sort(
        key=lambda r: (
            int(r.get("total_flash_bytes", 0)) + int(r.get("total_ram_bytes", 0)),
            str(r.get("name", "")),
        ),
        reverse=True,
    )
    nodes = []
    for component, objects in groups.items():
        ranked = sorted(
            objects.items(),
            key=lambda kv: (sum(int(r["size_bytes"]) for r in kv[1]), kv[0]),
            reverse=True,
        )[: L._MAX_TREEMAP_OBJECTS_PER_COMPONENT]
        children = []
        for obj, obj_rows in ranked:
            kept = sorted(
                obj_rows, key=lambda r: (int(r["size_bytes"]), str(r["name"])), reverse=True
            )[: L._MAX_TREEMAP_SYMBOLS_PER_OBJECT]
            leaves = [
                {
                    "name": str(r["name"]),
                    "value": int(r["size_bytes"]),
                    "section_name": r["section_name"],
                    "region_name": r["region_name"],
                    "source_file": r["source_file"],
                }
                for r in kept
            ]
            children.append(
                {"name": obj, "value": sum(x["value"] for x in leaves), "children": leaves}
            )
        nodes.append(
            {"name": component, "value": sum(c["value"] for c in children), "children": children}
        )
    nodes.sort(key=lambda n: (int(n["value"]), str(n["name"])), reverse=True)
    cap = L._MAX_OWNERSHIP_ROWS
    return {
        "by_component": component_rows[:cap],
        "by_object": object_rows[:cap],
        "by_symbol": symbol_rows[:cap],
        "treemap_hierarchy": nodes[:cap],
    }


def build_diff_view(regressions):
    regions = regressions.get("regions")
    if not isinstance(regions, dict):
        regions = {}
    region_rows, impact = [], []
    for name, value in sorted(regions.items(), key=lambda kv: kv[0]):
        if not isinstance(value, dict):
            continue
        current = float(value.get("current", 0.0))
        baseline = float(value.get("baseline", 0.0))
        delta = float(value.get("delta", 0.0))
        region_rows.append(
            {
                "region_name": name,
                "current_ratio": current,
                "baseline_ratio": baseline,
                "delta_ratio": delta,
            }
        )
        impact.append(
            {
                "name": str(name),
                "delta_ratio": delta,
                "delta_percent": delta * 100.0,
                "current_ratio": current,
                "baseline_ratio": baseline,
                "direction": "growth" if delta >= 0.0 else "shrink",
                "abs_delta_ratio": abs(delta),
            }
        )
    ranking = sorted(impact, key=lambda r: (r["abs_delta_ratio"], r["name"]), reverse=True)
    growth = sorted(
        (r for r in ranking if r["delta_ratio"] > 0.0),
        key=lambda r: (r["delta_ratio"], r["name"]),
        reverse=True,
    )
    shrink = sorted(
        (r for r in ranking if r["delta_ratio"] < 0.0), key=lambda r: (r["delta_ratio"], r["name"])
    )
    cap = L._MAX_OWNERSHIP_ROWS
    missing = object()
    status = regressions.get("status", missing)
    flash = regressions.get("flash_delta_bytes", 0)
    ram = regressions.get("ram_delta_bytes", 0)
    return {
        "status": "not_requested" if status is missing else str(status),
        "flash_delta_bytes": int(flash) if flash else 0,
        "ram_delta_bytes": int(ram) if ram else 0,
        "regions": region_rows,
        "impact_ranking": ranking[:cap],
        "top_growth": growth[:cap],
        "top_shrink": shrink[:cap],
    }


def _byte_count(size) -> int:
    value = int(size)
    return 0 if value < 0 else value


def _region_or_placeholder(name) -> str:
    return (name or "").strip() or "UNASSIGNED_REGION"


def build_sankey_view(*, model, section_map, section_to_region):
    flows_io: dict[tuple[str, str], int] = defaultdict(int)
    flows_or: dict[tuple[str, str], int] = defaultdict(int)
    inputs: dict[str, int] = defaultdict(int)
    outputs: dict[str, int] = defaultdict(int)
    regions: dict[str, int] = defaultdict(int)

    def add(inp, out, region, size):
        flows_io[inp, out] += size
        flows_or[out, region] += size
        inputs[inp] += size
        outputs[out] += size
        regions[region] += size

    basis = "symbols"
    for sym in model.symbols:
        size = _byte_count(sym.size)
        section = (sym.section_name or "").strip()
        if size == 0 or not section:
            continue
        add(
            section,
            section,
            _region_or_placeholder(section_to_region.get(section, "").strip()),
            size,
        )
    if not flows_io and not flows_or:
        basis = "sections"
        for sec in sorted(section_map.values(), key=lambda s: (s.name, s.vma)):
            size = _byte_count(sec.size)
            if size == 0:
                continue
            output = sec.name.strip() or "unnamed-output-section"
            inp = (sec.load_region or sec.name or "unknown-input-section").strip()
            add(inp, output, _region_or_placeholder(sec.execution_region), size)

    def top(totals, cap):
        ranked = sorted(totals.items(), key=lambda kv: (kv[1], kv[0]), reverse=True)
        return {name for name, _ in ranked[:cap]}

    sel_in = top(inputs, L._MAX_SANKEY_INPUT_NODES)
    sel_out = top(outputs, L._MAX_SANKEY_OUTPUT_NODES)
    links = []
    for (a, b), total in flows_io.items():
        if a in sel_in and b in sel_out:
            links.append(_link(f"input::{a}", f"output::{b}", total, "input_to_output", True))
    for (a, b), total in flows_or.items():
        if a in sel_out:
            links.append(_link(f"output::{a}", f"region::{b}", total, "output_to_region", True))
    links.sort(key=lambda x: (int(x["value_bytes"]), x["source"], x["target"]), reverse=True)
    links_count = len(links)
    links = links[: L._MAX_SANKEY_LINKS]
    linked = {x["source"] for x in links} | {x["target"] for x in links}
    nodes = []
    for prefix, kind, totals in (
        ("input::", "input_section", inputs),
        ("output::", "output_section", outputs),
        ("region::", "memory_region", regions),
    ):
        for name, total in sorted(totals.items(), key=lambda kv: (kv[1], kv[0]), reverse=True):
            if prefix + name in linked:
                nodes.append(_node(prefix + name, name, kind, total))
    positions = {"input_section": 0, "output_section": 1, "memory_region": 2}
    nodes.sort(
        key=lambda n: (positions.get(n["kind"], 99), int(n["value_bytes"]), n["display_name"])
    )
    truncated = (
        len(inputs) > L._MAX_SANKEY_INPUT_NODES
        or len(outputs) > L._MAX_SANKEY_OUTPUT_NODES
        or links_count > L._MAX_SANKEY_LINKS
    )
    return {
        "nodes": nodes,
        "links": links,
        "source_basis": basis,
        "truncated": truncated,
        "stats": {
            "inputs_count": len(inputs),
            "outputs_count": len(outputs),
            "regions_count": len(regions),
            "links_count": links_count,
            "rendered_nodes_count": len(nodes),
            "rendered_links_count": len(links),
        },
    }


def _link(source, target, value, kind, kib):
    link = {"source": source, "target": target, "value": value, "value_bytes": value}
    if kib:
        link["value_kib"] = value / 1024
    link["kind"] = kind
    return link


def _node(node_id, display, kind, value):
    return {
        "id": node_id,
        "name": node_id,
        "display_name": display,
        "kind": kind,
        "value_bytes": value,
    }


def build_relationship_graph_view(*, model, section_to_region, components):
    owners = _object_owners(components)
    object_totals: dict[str, int] = defaultdict(int)
    object_regions: dict[str, dict[str, int]] = defaultdict(lambda: defaultdict(int))
    object_symbols: dict[str, list] = defaultdict(list)
    for sym in model.symbols:
        size = _byte_count(sym.size)
        if size == 0:
            continue
        obj = (
            sym.object_file
            or sym.archive
            or sym.compilation_unit
            or sym.source_file
            or "unknown_object"
        ).strip()
        object_totals[obj] += size
        section = (sym.section_name or "").strip()
        region = _region_or_placeholder(section_to_region.get(section, "").strip())
        object_regions[obj][region] += size
        object_symbols[obj].append(sym)
    ranked = sorted(object_totals.items(), key=lambda kv: (kv[1], kv[0]), reverse=True)
    selected = ranked[: L._MAX_GRAPH_OBJECT_NODES]
    component_totals: dict[str, int] = defaultdict(int)
    for obj, total in selected:
        component_totals[owners.get(obj, "Unassigned")] += total
    kept_components = {
        name
        for name, _ in sorted(
            component_totals.items(), key=lambda kv: (kv[1], kv[0]), reverse=True
        )[: L._MAX_GRAPH_COMPONENT_NODES]
    }
    candidates = [(obj, sym) for obj, _ in selected for sym in object_symbols[obj]]
    candidates.sort(
        key=lambda p: (_byte_count(p[1].size), p[0], p[1].demangled_name or p[1].name), reverse=True
    )
    chosen = candidates[: L._MAX_GRAPH_SYMBOL_NODES]
    nodes: dict[str, dict[str, Any]] = {}
    links = []
    # A component or region node is worth every byte its links carry.
    component_values: dict[str, int] = defaultdict(int)
    region_values: dict[str, int] = defaultdict(int)
    for obj, total in selected:
        component = owners.get(obj, "Unassigned")
        if component not in kept_components:
            component = "Unassigned"
        component_values[component] += total
        nodes[f"object::{obj}"] = _node(f"object::{obj}", obj, "object", total)
        links.append(
            _link(f"component::{component}", f"object::{obj}", total, "component_to_object", False)
        )
        for region, share in sorted(
            object_regions[obj].items(), key=lambda kv: (kv[1], kv[0]), reverse=True
        ):
            region_values[region] += share
            links.append(
                _link(f"object::{obj}", f"region::{region}", share, "object_to_region", False)
            )
    for name, value in component_values.items():
        nodes[f"component::{name}"] = _node(f"component::{name}", name, "component", value)
    for name, value in region_values.items():
        nodes[f"region::{name}"] = _node(f"region::{name}", name, "memory_region", value)
    for index, (obj, sym) in enumerate(chosen):
        display = (sym.demangled_name or sym.name or "unnamed_symbol").strip()
        node_id = f"symbol::{obj}::{display}::{index}"
        nodes[node_id] = _node(node_id, display, "symbol", _byte_count(sym.size))
        links.append(
            _link(f"object::{obj}", node_id, _byte_count(sym.size), "object_to_symbol", False)
        )
    links.sort(key=lambda x: (int(x["value_bytes"]), x["source"], x["target"]), reverse=True)
    links_count = len(links)
    links = links[: L._MAX_GRAPH_LINKS]
    linked = {x.get("source", "") for x in links} | {x.get("target", "") for x in links}
    positions = {"component": 0, "object": 1, "memory_region": 2, "symbol": 3}
    shown = [n for node_id, n in nodes.items() if node_id in linked]
    shown.sort(
        key=lambda n: (positions.get(n["kind"], 99), -int(n["value_bytes"]), n["display_name"])
    )
    # Cut only when something was left out.
    truncated = (
        len(ranked) > L._MAX_GRAPH_OBJECT_NODES
        or len(candidates) > L._MAX_GRAPH_SYMBOL_NODES
        or links_count > L._MAX_GRAPH_LINKS
    )
    return {
        "nodes": shown,
        "links": links,
        "truncated": truncated,
        "stats": {
            "objects_count": len(ranked),
            "components_count": len(component_totals),
            "symbols_count": len(chosen),
            "links_count": links_count,
            "rendered_nodes_count": len(shown),
            "rendered_links_count": len(links),
        },
    }


def build_relationship_views(*, model, section_map, section_to_region, components, feature_flags):
    out = {}
    if feature_flags.get("sankey_enabled", False):
        out["sankey"] = build_sankey_view(
            model=model, section_map=section_map, section_to_region=section_to_region
        )
    if feature_flags.get("relationship_graph_enabled", False):
        out["graph"] = build_relationship_graph_view(
            model=model, section_to_region=section_to_region, components=components
        )
    return out


def _bounds(range_obj):
    try:
        start = int(range_obj["start_address"]) if "start_address" in range_obj else 0
        end = int(range_obj["end_address"]) if "end_address" in range_obj else start
    except (TypeError, ValueError):
        return None
    return start, end


def decorate_ranges_with_zone_tags(*, payload, zones):
    zone_list = list(zones.zones) if zones else []

    def tags_for(range_obj):
        bounds = _bounds(range_obj) if zone_list else None
        if bounds is None:
            return []
        return [zone.name for zone in zone_list if zone.overlaps(*bounds)]

    for key in ("regions", "object_layouts"):
        layouts = payload.get(key) or []
        if not isinstance(layouts, list):
            continue
        for layout_obj in layouts:
            if not isinstance(layout_obj, dict):
                continue
            ranges = layout_obj.get("ranges") or []
            if isinstance(ranges, list):
                for range_obj in ranges:
                    if isinstance(range_obj, dict):
                        range_obj["zone_tags"] = tags_for(range_obj)


def collect_ranges_from_regions(payload):
    out = []
    layouts = payload.get("regions") or []
    if not isinstance(layouts, list):
        return out
    for layout_obj in layouts:
        if not isinstance(layout_obj, dict):
            continue
        name = str(layout_obj["name"]) if layout_obj.get("name") else None
        ranges = layout_obj.get("ranges") or []
        if not isinstance(ranges, list):
            continue
        for range_obj in ranges:
            if isinstance(range_obj, dict) and str(range_obj.get("kind", "")) == "section":
                out.append({**range_obj, "region_name": name})
    return out


def build_zone_contracts(*, payload, zones):
    zone_list = list(zones.zones) if zones else []
    if not zone_list:
        return []
    by_name: dict[str, list] = {}
    for candidate in collect_ranges_from_regions(payload):
        bounds = _bounds(candidate)
        if bounds is None:
            continue
        for zone in zone_list:
            if zone.overlaps(*bounds):
                by_name.setdefault(zone.name, []).append(candidate)
    out = []
    for zone in zone_list:
        ranges = by_name.get(zone.name, [])
        ranges.sort(key=lambda r: (int(r.get("start_address", 0)), str(r.get("section_name", ""))))
        out.append(
            {
                "name": zone.name,
                "description": zone.description or "",
                "declared_ranges": [{"start_address": s, "end_address": e} for s, e in zone.ranges],
                "total_bytes": sum(int(r.get("size_bytes", 0)) for r in ranges),
                "ranges_count": len(ranges),
                "regions_used": sorted(
                    {str(r["region_name"]) for r in ranges if r.get("region_name")}
                ),
                "ranges": ranges,
            }
        )
    return out


def build_object_layouts(
    *, symbols, section_map, section_to_region, components, stack_heap_rule_hints
):
    owners = _object_owners(components)
    hints = stack_heap_rule_hints if isinstance(stack_heap_rule_hints, dict) else {}
    placed: dict[str, list] = {}
    totals: dict[str, int] = {}
    for sym in symbols:
        size, address = sym.size, sym.address
        if not (isinstance(size, int) and not isinstance(size, bool) and size > 0):
            continue
        if not isinstance(address, int) or isinstance(address, bool):
            continue
        obj = _object_name(sym)
        placed.setdefault(obj, []).append(sym)
        totals[obj] = totals.get(obj, 0) + size
    ranked = sorted(totals.items(), key=lambda kv: (kv[1], kv[0]), reverse=True)
    out = []
    for obj, total in ranked[: L._MAX_OBJECT_LAYOUTS]:
        ranges = []
        for sym in sorted(placed[obj], key=lambda s: (s.address, str(s.name)))[
            : L._MAX_OBJECT_LAYOUT_RANGES
        ]:
            section = sym.section_name or ""
            if sym.name in hints.get("stack_symbols", ()) or section in hints.get(
                "stack_sections", ()
            ):
                kind = "stack"
            elif sym.name in hints.get("heap_symbols", ()) or section in hints.get(
                "heap_sections", ()
            ):
                kind = "heap"
            else:
                kind = "symbol"
            region = section_to_region.get(sym.section_name, "") if sym.section_name else ""
            ranges.append(
                {
                    "id": f"{obj}:{sym.name}:{sym.address}",
                    "kind": kind,
                    "label": sym.demangled_name or sym.name,
                    "symbol_name": sym.name,
                    "section_name": section.strip() or None,
                    "region_name": region or None,
                    "start_address": sym.address,
                    "end_address": sym.address + sym.size - 1,
                    "size_bytes": sym.size,
                }
            )
        out.append(
            {
                "id": f"object::{obj}",
                "name": obj,
                "component_name": owners.get(obj, "Unassigned"),
                "total_bytes": total,
                "range_count": len(ranges),
                "ranges": ranges,
            }
        )
    return out


def _normalize_feature_flags(features):
    if not isinstance(features, Mapping):
        return {"sankey_enabled": False, "relationship_graph_enabled": False}
    return {
        key: features.get(key) is True for key in ("sankey_enabled", "relationship_graph_enabled")
    }


def build_cores_summary(model):
    cores: dict[str, dict[str, Any]] = {}
    for sec in model.sections:
        core = (sec.core_id or "").strip()
        if not core:
            continue
        acc = cores.setdefault(core, {"total_bytes": 0, "regions": set()})
        acc["total_bytes"] += max(sec.size, 0)
        region = (sec.execution_region or "").strip()
        if region:
            acc["regions"].add(region)
    if len(cores) < 2:
        return []
    return [
        {
            "id": core,
            "total_bytes": cores[core]["total_bytes"],
            "regions_touched": sorted(cores[core]["regions"]),
        }
        for core in sorted(cores)
    ]


NOTES = [
    "All ranges are normalized for renderer consumption.",
    "Address values are absolute and toolchain-agnostic after normalization.",
    "Detailed attribution is included on section ranges for side-panel drilldown.",
]


def build_visualization_contract(
    model,
    *,
    region_usage_calc,
    padding_waste,
    components,
    issues,
    regressions,
    features=None,
    memory_zones=None,
):
    flags = _normalize_feature_flags(features)
    section_symbols = layout.symbols_by_section(model.symbols)
    section_map = {sec.name: sec for sec in model.sections}
    section_to_region = {
        sec.name: (sec.execution_region or "").strip() for sec in model.sections if sec.name.strip()
    }
    by_entity = layout.issues_by_entity(issues)
    deltas = layout.section_baseline_deltas(regressions)
    layouts = []
    for region in sorted(
        model.memory_regions, key=lambda r: (r.start_address, r.end_address, r.name)
    ):
        layouts.append(
            layout.build_region_layout(
                region=region,
                sections=[s for s in model.sections if (s.execution_region or "") == region.name],
                section_symbols=section_symbols,
                issues_by_entity=by_entity,
                section_baseline_deltas=deltas,
                stack_heap_rule_hints=model.stack_heap_rule_hints,
                usage=region_usage_calc.get(region.name),
                padding_bytes=padding_waste.by_region.get(region.name, 0),
            )
        )
    total = sum(max(int(x.get("size_bytes", 0)), 0) for x in layouts)
    for item in layouts:
        item["render_hints"] = layout.build_region_render_hints(
            region=item, total_region_bytes=total, regions_count=len(layouts)
        )
    ownership = build_ownership_views(
        symbols=model.symbols,
        section_map=section_map,
        section_to_region=section_to_region,
        components=components,
    )
    object_layouts = build_object_layouts(
        symbols=model.symbols,
        section_map=section_map,
        section_to_region=section_to_region,
        components=components,
        stack_heap_rule_hints=model.stack_heap_rule_hints,
    )
    diff = build_diff_view(regressions)
    relationships = build_relationship_views(
        model=model,
        section_map=section_map,
        section_to_region=section_to_region,
        components=components,
        feature_flags=flags,
    )
    zones = MemoryZonesConfig() if memory_zones is None else memory_zones
    payload = {"regions": layouts, "object_layouts": object_layouts}
    decorate_ranges_with_zone_tags(payload=payload, zones=zones)
    zone_contracts = build_zone_contracts(payload=payload, zones=zones)
    return {
        "schema_version": L.VISUALIZATION_SCHEMA_VERSION,
        "address_units": "bytes",
        "address_format": "hex",
        "features": flags,
        "regions": layouts,
        "cores": build_cores_summary(model),
        "object_layouts": object_layouts,
        "zone_contracts": zone_contracts,
        "ownership": ownership,
        "diff": diff,
        "relationships": relationships,
        "policy_issue_index": layout.policy_issue_index(issues),
        "notes": list(NOTES),
    }
