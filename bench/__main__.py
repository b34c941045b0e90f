"""`python -m bench`: every benchmark, each figure against a baseline of the same run."""

from bench import bench_gnu_map_reader, bench_model

for bench in (bench_gnu_map_reader, bench_model):
    bench.main()
    print()
