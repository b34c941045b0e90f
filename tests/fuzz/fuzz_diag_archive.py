"""Fuzz harness for the diagnostics archive: any values as the run's parser
payload, timings, errors, target name and the report's texts become an archive or
a host error, never a crash. Each input runs under three homes that count whole
in the texts: one whose name holds quotes and brackets, one whose name holds white
space (and a quote), one whose name holds a comma, a colon and a semicolon; and
under the root as home, which shortens nothing. The run is handed a path whose
names hold white space and quotes, a bare file name and, when the value is a
text, the value itself, so texts are also matched against handed paths.

    python tests/fuzz/fuzz_diag_archive.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/diag_archive/ once.
"""

import os
import tempfile
import zipfile
from pathlib import Path
from types import SimpleNamespace

from harness_support import run, value_from_bytes

from quelmark.outputs.diag_archive import export_diag_archive

REFUSALS = (RecursionError, ValueError, TypeError)

# Never looked up on disk: free text is only compared with them.
HOMES = ("/h'o(m)e", "/ho me/ j\u00a0d'oe", "/h,o:m;e", "/")
HANDED = ("/srv/Team Projects/o'b, [x]/fw.map", "fw.map")


def fuzz_one(data: bytes) -> None:
    value = value_from_bytes(data)
    for home in HOMES:
        export_under(home, value)


def export_under(home_dir: str, value: object) -> None:
    artifacts = SimpleNamespace(
        target_name=value, toolchain_hint=value, elf_path=None, map_path=None, linker_path=None
    )
    report = SimpleNamespace(
        metadata=SimpleNamespace(target_name=value, toolchain_detected=value),
        summary=SimpleNamespace(issue_counts={}, total_flash=0, total_ram=0),
        regressions={"status": value},
    )
    with tempfile.TemporaryDirectory(prefix="fuzz_") as scratch:
        path = Path(scratch) / "diag.zip"
        saved = os.environ.get("HOME")
        try:
            os.environ["HOME"] = home_dir
            export_diag_archive(
                path,
                tool_version="0",
                log_level=None,
                strict=False,
                artifacts=artifacts,
                parser_payload=value if isinstance(value, dict) else {"value": value},
                timings={"parse": value},
                report=report,
                errors=[{"type": "X", "message": value}],
                given_paths=[*HANDED, value] if isinstance(value, str) else HANDED,
            )
        except REFUSALS:
            return
        finally:
            if saved is None:
                del os.environ["HOME"]
            else:
                os.environ["HOME"] = saved
        with zipfile.ZipFile(path) as archive:
            if archive.testzip() is not None:
                raise AssertionError("a damaged entry in the archive")


if __name__ == "__main__":
    run(fuzz_one, "diag_archive")
