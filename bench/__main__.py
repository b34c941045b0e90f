"""`python -m bench`: every benchmark, each figure against a baseline of the same run."""

from bench import (
    bench_analyze,
    bench_component_groups,
    bench_diag_archive,
    bench_elf_reader,
    bench_gnu_map_reader,
    bench_json_report,
    bench_keil_map_reader,
    bench_model,
    bench_region_layout,
    bench_visualization,
)

for bench in (
    bench_gnu_map_reader,
    bench_keil_map_reader,
    bench_elf_reader,
    bench_model,
    bench_json_report,
    bench_analyze,
    bench_region_layout,
    bench_component_groups,
    bench_visualization,
    bench_diag_archive,
):
    bench.main()
    print()
