"""The diagnostics archive of a run whose configuration holds 600,000 short paths:
`quelmark analyze --diag-archive` against the same command without the archive,
in the same run, for a 1.8 MB `quelmark.toml` whose one text holds the paths and
for one whose list holds them one per text. Then the sanitiser alone on texts
of 150,000 to 1,200,000 paths (plain, each quoted, each quoted below a home
whose name holds a quote, each below a home whose name holds a space, "home_";
such a home counts whole; a search-path list "/a:/a:..." and key=value pairs
"x=/a, x=/a, ..."; paths whose directory names hold a comma, "/j,d/a", or a
quote, "'/o'b/a'"), to show that its cost grows linearly with the text. Last,
the whole archive of texts quoting a path the run was handed, whose names hold
white space ("'/srv/Team Projects/acme fw/fw.map'"), among eight handed paths,
and of a text of 300,000 paths alike a handed path all along ("/a /a /a ..."
against a handed "/a /a ... /b" of 3,002 to 48,002 characters): the search
reads the text once per handed path, so what grows with the path's length is
only the path's own look-up (one per name in it), not text times path."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

from bench.harness import OUT_DIR, best_of

ROOT = Path(__file__).resolve().parents[1]
MAP = ROOT / "examples" / "firmware.map"
PATHS = 600_000
# Homes with a quote and with a space in their names; free text is only compared
# with them, never looked up.
QUOTED_HOME = "/home/o'brien"
SPACED_HOME = "/home/jane doe"


def write_configs() -> dict[str, Path]:
    """The two configurations, made once under bench/out/."""
    one_text = OUT_DIR / f"archive_{PATHS}_paths_one_text.toml"
    one_each = OUT_DIR / f"archive_{PATHS}_paths_one_each.toml"
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    if not one_text.exists():
        description = " ".join(["/a"] * PATHS)
        one_text.write_text(
            f'[[memory_zones.zones]]\nname = "z"\ndescription = "{description}"\n'
            "ranges = [[0, 15]]\n",
            encoding="utf-8",
        )
    if not one_each.exists():
        patterns = ",".join(['"/a"'] * PATHS)
        one_each.write_text(f"[groups]\nPaths = [{patterns}]\n", encoding="utf-8")
    return {"one text of 600,000 paths": one_text, "600,000 texts of one path": one_each}


def run_analyze(config: Path, archive: Path | None) -> float:
    """Seconds of one `quelmark analyze` of the example map in a child process."""
    args = [sys.executable, "-m", "quelmark.cli", "analyze", "--map", str(MAP)]
    args += ["--config", str(config), "--json-out", str(OUT_DIR / "archive_report.json")]
    if archive is not None:
        args += ["--diag-archive", str(archive)]
    start = time.perf_counter()
    proc = subprocess.run(args, capture_output=True, text=True, check=False, cwd=ROOT)
    seconds = time.perf_counter() - start
    if proc.returncode not in (0, 1):
        raise RuntimeError(proc.stderr)
    return seconds


def bench_runs() -> None:
    archive = OUT_DIR / "archive_paths.zip"
    for name, config in write_configs().items():
        size_mb = config.stat().st_size / 1e6
        with_archive = min(run_analyze(config, archive) for _ in range(3))
        without = min(run_analyze(config, None) for _ in range(3))
        print(f"quelmark analyze, quelmark.toml of {size_mb:.1f} MB: {name}")
        print(f"{'  with --diag-archive':<44} {with_archive * 1000:9.1f} ms")
        print(f"{'  baseline: without it':<44} {without * 1000:9.1f} ms")
        print(f"{'  ratio (with / without)':<44} {with_archive / without:9.1f} x")


def scaling_rows(form: str, path: str, separator: str = " ") -> None:
    from quelmark.outputs.diag_archive import _sanitize_string

    for paths in (150_000, 300_000, 600_000, 1_200_000):
        text = separator.join([path] * paths)
        seconds, _ = best_of(3, lambda text=text: _sanitize_string(text))
        print(
            f"  {form:>6} {paths:>9,} paths: {seconds * 1000:8.1f} ms "
            f"({seconds / paths * 1e9:6.1f} ns per path)"
        )


# Eight paths a run is handed, as the command hands them: the one quoted, seven
# others that start alike.
HANDED = "/srv/Team Projects/acme fw/fw.map"
OTHERS = [f"/srv/Team Projects/acme fw/other{n}.ld" for n in range(7)]


def handed_rows() -> None:
    from quelmark.outputs.diag_archive import export_diag_archive

    archive = OUT_DIR / "archive_handed.zip"
    for paths in (150_000, 300_000, 600_000, 1_200_000):
        text = " ".join([f"'{HANDED}'"] * paths)

        def export(text: str = text) -> None:
            export_diag_archive(
                archive, tool_version="0", log_level=None, strict=False, errors=[text],
                given_paths=[HANDED, *OTHERS],
            )  # fmt: skip

        seconds, _ = best_of(3, export)
        print(
            f"  {'handed':>6} {paths:>9,} paths: {seconds * 1000:8.1f} ms "
            f"({seconds / paths * 1e9:6.1f} ns per path, whole archive)"
        )
    text = "/a " * 300_000
    for length in (3_000, 12_000, 48_000):
        alike = "/a " * (length // 3) + "/b"

        def export_alike(alike: str = alike) -> None:
            export_diag_archive(
                archive, tool_version="0", log_level=None, strict=False, errors=[text],
                given_paths=[alike],
            )  # fmt: skip

        seconds, _ = best_of(3, export_alike)
        print(
            f"  {'alike':>6} 300,000 paths, handed path of {len(alike):>6,} characters: "
            f"{seconds * 1000:8.1f} ms (whole archive)"
        )


def bench_scaling() -> None:
    print("sanitiser alone, by the number of paths in one text (best of 3):")
    scaling_rows("plain", "/a")
    scaling_rows("quoted", "'/a'")
    scaling_rows("list", "/a", ":")
    scaling_rows("x=", "x=/a", ", ")
    scaling_rows("j,d", "/j,d/a")
    scaling_rows("o'b", "'/o'b/a'")
    home = os.environ.get("HOME")
    try:
        os.environ["HOME"] = QUOTED_HOME
        scaling_rows("home'", f"'{QUOTED_HOME}/a'")
        os.environ["HOME"] = SPACED_HOME
        scaling_rows("home_", f"{SPACED_HOME}/a")
    finally:
        if home is None:
            del os.environ["HOME"]
        else:
            os.environ["HOME"] = home
    handed_rows()


def main() -> None:
    bench_runs()
    print()
    bench_scaling()


if __name__ == "__main__":
    main()
