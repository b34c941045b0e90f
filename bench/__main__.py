"""`python -m bench`: every benchmark, each figure against a baseline of the same run."""

from bench import bench_gnu_map_reader

for bench in (bench_gnu_map_reader,):
    bench.main()
    print()
