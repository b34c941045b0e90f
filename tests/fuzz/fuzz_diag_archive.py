"""Fuzz harness for the diagnostics archive: any values as the run's parser
payload, timings and errors become an archive or a host error, never a crash.

    python tests/fuzz/fuzz_diag_archive.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/diag_archive/ once.
"""

import tempfile
import zipfile
from pathlib import Path

from harness_support import run, value_from_bytes

from quelmark.outputs.diag_archive import export_diag_archive

REFUSALS = (RecursionError, ValueError, TypeError)


def fuzz_one(data: bytes) -> None:
    value = value_from_bytes(data)
    with tempfile.TemporaryDirectory(prefix="fuzz_") as scratch:
        path = Path(scratch) / "diag.zip"
        try:
            export_diag_archive(
                path,
                tool_version="0",
                log_level=None,
                strict=False,
                parser_payload=value if isinstance(value, dict) else {"value": value},
                timings={"parse": value},
                errors=[{"type": "X", "message": value}],
            )
        except REFUSALS:
            return
        with zipfile.ZipFile(path) as archive:
            if archive.testzip() is not None:
                raise AssertionError("a damaged entry in the archive")


if __name__ == "__main__":
    run(fuzz_one, "diag_archive")
