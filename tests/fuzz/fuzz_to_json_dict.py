"""Fuzz harness for the JSON-ready form of records: whatever a record holds,
to_json_dict returns a form or raises the host's own error, never crashes.

    python tests/fuzz/fuzz_to_json_dict.py [atheris options] [corpus dir]

Runs under atheris when it is installed; without it, replays the seed corpus
in corpus/to_json_dict/ once.
"""

from harness_support import run, value_from_bytes

from quelmark.domain import Issue, SymbolEntry
from quelmark.domain.serialization import to_json_dict

# What the host raises for a value it cannot take: too deep, circular, a
# number whose text is past the digit limit.
REFUSALS = (RecursionError, ValueError, TypeError)


def fuzz_one(data: bytes) -> None:
    value = value_from_bytes(data)
    symbol = SymbolEntry(
        name=value,
        symbol_type="map_symbol",
        section_name=[value],
        address=value,
        size=0,
        object_file={"o": value},
    )
    issue = Issue(
        id="x",
        severity="error",
        category="c",
        title=value,
        description="d",
        affected_entities=(value,),
        remediation_hint=None,
    )
    for record in (symbol, issue):
        try:
            form = to_json_dict(record)
        except REFUSALS:
            continue
        if not isinstance(form, dict):
            raise TypeError(f"to_json_dict returned {type(form).__name__}, not a dict")


if __name__ == "__main__":
    run(fuzz_one, "to_json_dict")
