"""The memory view's whole contract for a generated 200,000-symbol build with
every view and two zones, against the straightforward Python reading kept
beside the tests, in the same run: the whole contract, and apart from it the
builders that walk every symbol besides the region strips (ownership and
treemap, sankey and graph, object layouts). Then the whole `quelmark analyze`
of the generated map with the contract against the same run without it."""

from __future__ import annotations

import gc
import json
import subprocess
import sys
import time
from pathlib import Path

from bench.harness import OUT_DIR, SECTIONS, SYMBOLS, best_of, large_map, report

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/analysis/visualization_contracts"))

FEATURES = {"sankey_enabled": True, "relationship_graph_enabled": True}

CONFIG = """\
[visualization]
sankey_enabled = true
relationship_graph_enabled = true

[[memory_zones.zones]]
name = "dma"
ranges = [[0x20000000, 0x2000FFFF]]

[[memory_zones.zones]]
name = "flash-low"
ranges = [[0x08000000, 0x0803FFFF]]
"""

# Runs the command in a child; with "--no-view" the contract is left out.
_CHILD = """
import sys
import quelmark.pipeline
if sys.argv[1] == "--no-view":
    quelmark.pipeline.build_visualization_contract = lambda model, **kwargs: {}
from quelmark.cli import main
sys.exit(main(sys.argv[2:]))
"""


def zones():
    from quelmark.config.schema import MemoryZone, MemoryZonesConfig

    return MemoryZonesConfig(
        zones=(
            MemoryZone(name="dma", ranges=((0x2000_0000, 0x2000_FFFF),)),
            MemoryZone(name="flash-low", ranges=((0x0800_0000, 0x0803_FFFF),)),
        )
    )


def bench_contract() -> None:
    import contract_reference as ref
    from contract_builds import contract_kwargs, random_build

    from quelmark.analysis.visualization_contracts.contract_assembler import (
        build_visualization_contract,
    )

    build = random_build(0, symbols=SYMBOLS, sections=SECTIONS, objects=2_000)
    kwargs = contract_kwargs(build, features=FEATURES, memory_zones=zones())
    native_s, native = best_of(3, lambda: build_visualization_contract(build.model, **kwargs))
    python_s, python = best_of(1, lambda: ref.build_visualization_contract(build.model, **kwargs))
    if json.dumps(native) != json.dumps(python):
        raise RuntimeError("the contract differs from the straightforward reading")
    print(f"memory view contract: {SYMBOLS:,} symbols, {SECTIONS:,} sections, every view, 2 zones")
    report(
        "whole contract (native)", native_s, python_s, "baseline: straightforward Python reading"
    )
    print()
    bench_symbol_views(build)


def bench_symbol_views(build) -> None:
    import contract_reference as ref

    from quelmark.analysis.visualization_contracts import (
        _object_layout,
        ownership_contract,
        relationship_contract,
    )

    model = build.model
    section_map = {s.name: s for s in model.sections}
    section_to_region = {
        s.name: (s.execution_region or "").strip() for s in model.sections if s.name.strip()
    }
    common = {
        "section_map": section_map,
        "section_to_region": section_to_region,
        "components": build.components,
    }

    def run(ownership, relationships, object_layouts):
        # Collection held off for both readings, as the contract assembly holds it.
        gc.disable()
        try:
            return run_views(ownership, relationships, object_layouts)
        finally:
            gc.enable()

    def run_views(ownership, relationships, object_layouts):
        return (
            ownership(symbols=model.symbols, **common),
            relationships(model=model, feature_flags=FEATURES, **common),
            object_layouts(
                symbols=model.symbols, stack_heap_rule_hints=model.stack_heap_rule_hints, **common
            ),
        )

    native_s, native = best_of(
        3,
        lambda: run(
            ownership_contract._build_ownership_views,
            relationship_contract._build_relationship_views,
            _object_layout._build_object_layouts,
        ),
    )
    python_s, python = best_of(
        1,
        lambda: run(
            ref.build_ownership_views, ref.build_relationship_views, ref.build_object_layouts
        ),
    )
    if json.dumps(native) != json.dumps(python):
        raise RuntimeError("the views differ from the straightforward reading")
    report(
        "ownership, sankey, graph, object layouts",
        native_s,
        python_s,
        "baseline: straightforward Python reading",
    )


def run_analyze(map_path: Path, config: Path, json_out: Path, view: bool) -> float:
    start = time.perf_counter()
    proc = subprocess.run(
        [
            sys.executable,
            "-c",
            _CHILD,
            "--view" if view else "--no-view",
            "analyze",
            "--map",
            str(map_path),
            "--config",
            str(config),
            "--json-out",
            str(json_out),
        ],
        capture_output=True,
        text=True,
        check=False,
        cwd=ROOT,
    )
    seconds = time.perf_counter() - start
    if proc.returncode not in (0, 1):
        raise RuntimeError(proc.stderr)
    return seconds


def bench_analyze() -> None:
    path = large_map()
    config = OUT_DIR / "view_quelmark.toml"
    config.write_text(CONFIG, encoding="utf-8")
    json_out = OUT_DIR / "view_report.json"
    with_view = min(run_analyze(path, config, json_out, True) for _ in range(3))
    without = min(run_analyze(path, config, json_out, False) for _ in range(3))
    print(f"quelmark analyze: {path.name}, every view and 2 zones")
    print(f"{'analyze with the memory view':<44} {with_view * 1000:9.1f} ms")
    print(f"{'analyze without it':<44} {without * 1000:9.1f} ms")
    share = (with_view - without) / with_view
    print(f"{'share of the run spent on the view':<44} {share * 100:9.1f} %")


def main() -> None:
    bench_contract()
    print()
    bench_analyze()


if __name__ == "__main__":
    main()
