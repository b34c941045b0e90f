"""Fuzz harness for the JSON report writer: any value in a report is written
exactly as the host encoder writes it, rendered and streamed alike, or refused
with the host encoder's error.

    python tests/fuzz/fuzz_json_report.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/json_report/ once.
"""

import io
import json

from harness_support import host_outcome, run, value_from_bytes

from quelmark.domain import AnalysisReport, ReportMetadata, ReportSummary
from quelmark.outputs.json_report import (
    _stream_json_report,
    build_json_payload,
    render_json_report,
)


def streamed(report: AnalysisReport) -> str:
    out = io.BytesIO()
    _stream_json_report(out, report)
    return out.getvalue().decode("ascii")


def fuzz_one(data: bytes) -> None:
    value = value_from_bytes(data)
    visualization = value if isinstance(value, dict) else {"value": value}
    report = AnalysisReport(
        metadata=ReportMetadata(target_name="fw"),
        summary=ReportSummary(),
        trends={"visualization": visualization, "top_symbols_by_size": [value]},
        diagnostics={"value": value},
    )
    payload = build_json_payload(report)
    host = host_outcome(lambda: json.dumps(payload, sort_keys=True, indent=2))
    rendered = host_outcome(lambda: render_json_report(report))
    if rendered != host:
        raise AssertionError(f"rendered {rendered!r:.200}, the host encoder {host!r:.200}")
    if host_outcome(lambda: streamed(report)) != host:
        raise AssertionError("the streamed text differs from the host encoder's")


if __name__ == "__main__":
    run(fuzz_one, "json_report")
