"""The JSON report of a 200,000-symbol build: `render_json_report` (payload and
text) against the host encoder writing the same payload,
`json.dumps(payload, sort_keys=True, indent=2)`, in the same run."""

from __future__ import annotations

import json
from pathlib import PurePosixPath

from bench.harness import best_of, report


def make_report():
    """The artifact set and analysis report of the generated large build."""
    from bench.bench_model import make_parsed
    from quelmark.analysis.region_usage_calc import compute_region_usage
    from quelmark.domain import BuildArtifactSet
    from quelmark.outputs.analysis_report import assemble_report
    from quelmark.toolchains.gnu_adapter import GNUToolchainAdapter

    model = GNUToolchainAdapter().normalize(make_parsed())
    artifacts = BuildArtifactSet(target_name="bench", map_path=PurePosixPath("bench.map"))
    return artifacts, assemble_report(artifacts, model, compute_region_usage(model))


def main() -> None:
    from quelmark.outputs.json_report import build_json_payload, render_json_report

    artifacts, analysis = make_report()
    payload = build_json_payload(analysis, artifacts=artifacts)
    build_s, _ = best_of(3, lambda: build_json_payload(analysis, artifacts=artifacts))
    render_s, text = best_of(5, lambda: render_json_report(analysis, artifacts=artifacts))
    host_s, host_text = best_of(2, lambda: json.dumps(payload, sort_keys=True, indent=2))
    symbols = payload["symbols_summary"]["total_symbols"]
    same = "same text" if text == host_text else "TEXTS DIFFER"
    print(f"JSON report: {symbols:,} symbols, {len(text) / 1e6:.1f} MB of text ({same})")
    report(
        "render_json_report (payload and text)",
        render_s,
        host_s,
        "baseline: json.dumps(payload, sort_keys=True, indent=2)",
    )
    print(f"{'  of which build_json_payload':<44} {build_s * 1000:9.1f} ms")
    text_s = max(render_s - build_s, 1e-9)
    print(f"{'ratio for the text alone (render - build)':<44} {host_s / text_s:9.1f} x")


if __name__ == "__main__":
    main()
