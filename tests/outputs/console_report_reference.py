"""A plain-Python reading of the console summary, the reference the summary tests
hold the native module to."""


def reference_top_regions(utilization_by_region):
    entries = sorted(
        utilization_by_region.items(), key=lambda entry: (entry[1], entry[0]), reverse=True
    )
    lines = []
    for name, ratio in entries[:5]:
        product = ratio * 100.0 if isinstance(ratio, float) else ratio * 100
        lines.append(f"- {name}: {product:.1f}%")
    return lines


def reference_cores(extra):
    multicore = extra.get("multicore")
    if not isinstance(multicore, dict):
        return []
    cores = multicore.get("cores")
    if not isinstance(cores, list):
        return []
    names = sorted({f"{core}" for core in cores if f"{core}".strip()})
    if not names:
        return []
    return [f"Cores Detected: {len(names)} ({', '.join(names)})"]


def reference_regressions(regressions):
    status = regressions.get("status")
    if not isinstance(status, str):
        return []
    lines = [f"Baseline Diff: {status}"]
    if status == "ok":
        flash = regressions.get("flash_delta_bytes", 0)
        ram = regressions.get("ram_delta_bytes", 0)
        lines += [f"- flash_delta_bytes: {flash}", f"- ram_delta_bytes: {ram}"]
    top = regressions.get("top_regressions")
    if isinstance(top, list) and top:
        lines.append("Top Regressions:")
        for entry in top[:3]:
            if isinstance(entry, dict):
                kind, name, delta = entry.get("kind"), entry.get("name"), entry.get("delta")
                lines.append(f"- {kind}:{name} delta={delta}")
    return lines


def reference_outputs(output_paths):
    if not output_paths:
        return []
    entries = sorted(output_paths.items(), key=lambda entry: entry[0])
    written = [(name, path) for name, path in entries if path is not None]
    if not written:
        return []
    return ["Report Outputs:"] + [f"- {name}: {path}" for name, path in written]


def reference_render(report, *, blocking, output_paths=None):
    summary = report.summary
    counts = summary.issue_counts
    errors = int(counts.get("error", 0))
    warnings = int(counts.get("warning", 0))
    infos = int(counts.get("info", 0))
    metadata = report.metadata
    lines = [
        "Quelmark Analysis Summary",
        f"Target: {metadata.target_name or 'unknown'}",
        f"Toolchain: {metadata.toolchain_detected or 'unknown'}",
        f"Total FLASH: {summary.total_flash} B",
        f"Total RAM: {summary.total_ram} B",
        f"Issues: error={errors} warning={warnings} info={infos}",
        f"Blocking Policy: {'yes' if blocking else 'no'}",
    ]
    lines += reference_cores(summary.extra)
    regions = reference_top_regions(summary.utilization_by_region)
    if regions:
        lines += ["Top Region Utilization:", *regions]
    lines += reference_regressions(report.regressions)
    lines += reference_outputs(output_paths)
    return "\n".join(lines)
