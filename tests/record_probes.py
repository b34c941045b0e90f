"""Probes of the record classes, run by test_record_safety.py in a child process:
a call that read storage its record does not have would bring the interpreter
down, so each probe prints what its calls did, as JSON, for the parent to judge.

    python record_probes.py PROBE
"""

import copy
import io
import json
import pickle
import sys
import tempfile
import types
import warnings
from pathlib import Path

from record_classes import RECORD_CLASSES, field_names, label

from quelmark._records import to_json_dict
from quelmark.domain import (
    AnalysisReport,
    ComponentGroup,
    MemoryRegion,
    ReportMetadata,
    ReportSummary,
    SymbolEntry,
)
from quelmark.domain.value_objects import AttributeSet
from quelmark.outputs import json_report


def blank(cls):
    return cls.__new__(cls)


def live(cls):
    """A record of `cls` with None in every field."""
    record = blank(cls)
    record.__setstate__(dict.fromkeys(field_names(cls)))
    return record


def outcome(fn, *args) -> str:
    """What the call did: "returned <repr>" or "<error type>: <message>"."""
    try:
        result = fn(*args)
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return f"returned {result!r}"


def other_class(cls) -> type:
    return RECORD_CLASSES[(RECORD_CLASSES.index(cls) + 1) % len(RECORD_CLASSES)]


# Arguments that get a call past the count of its parameters.
ARGUMENTS = {"__eq__": (1.5,), "__setstate__": ({},), "emit": (1.5, 1.5), "contains": (1.5,)}


def wrong_kind() -> dict:
    """Each method of each class called through its class with a self of
    another kind: a float, a record of another class, and a blank one."""
    out = {}
    for cls in RECORD_CLASSES:
        other = other_class(cls)
        selves = {"float": lambda: 1.5, "other": lambda o=other: live(o)}
        selves["other-blank"] = lambda o=other: blank(o)
        for name, method in vars(cls).items():
            # __init__ is refused by the binding before any field is touched.
            if type(method).__name__ != "nb_method" or name == "__init__":
                continue
            for kind, make in selves.items():
                args = ARGUMENTS.get(name, ())
                out[f"{label(cls)} {name} {kind}"] = outcome(method, make(), *args)
    return out


def _members(cls):
    """Every function, property and field the class defines itself, each as
    the calls that apply it to a self and a number of further arguments."""
    for name, attr in vars(cls).items():
        if isinstance(attr, property):
            yield f"{name}.get", lambda s, *a, p=attr: p.fget(s, *a)
            if attr.fset is not None:
                yield f"{name}.set", lambda s, *a, p=attr: p.fset(s, *a)
        elif isinstance(attr, types.MemberDescriptorType):
            yield f"{name}.get", lambda s, *a, d=attr: d.__get__(s, *a)
            yield f"{name}.set", lambda s, *a, d=attr: d.__set__(s, *a)
        elif isinstance(attr, classmethod):
            yield name, attr.__func__
        elif callable(attr):
            yield name, attr


def sweep() -> dict:
    """Every member of every class applied to odd selves (None, a float, a dict,
    blank and filled instances of its own class and of every other) with up to
    three odd arguments. Each call must return or raise an ordinary error: a
    host error of the runtime (SystemError) or anything beyond Exception is not."""
    warnings.simplefilter("error")  # a warning counts as the error it becomes
    plain = [lambda: None, lambda: 1.5, dict]
    everyone = [*plain]
    for cls in RECORD_CLASSES:
        everyone += [lambda c=cls: blank(c), lambda c=cls: live(c)]
    calls, faults = 0, []
    for cls in RECORD_CLASSES:
        other = other_class(cls)
        own = [lambda c=cls: blank(c), lambda c=cls: live(c)]
        # A self of another kind is refused before any argument is read.
        odd_args = [*plain, *own, lambda o=other: blank(o), lambda o=other: live(o)]
        for name, fn in _members(cls):
            for make_self in everyone:
                arg_makers = odd_args if make_self in own else plain[:1]
                shapes = [()] + [(m,) * n for m in arg_makers for n in (1, 2, 3)]
                for shape in shapes:
                    self_value, args = make_self(), [m() for m in shape]
                    calls += 1
                    try:
                        fn(self_value, *args)
                    except SystemError as error:
                        faults.append(f"{label(cls)}.{name}: SystemError: {error}")
                    except Exception:
                        pass
                    except BaseException as error:  # judged, not swallowed
                        faults.append(f"{label(cls)}.{name}: {type(error).__name__}: {error}")
    return {"calls": calls, "faults": faults}


def _holds(record, target, names) -> bool:
    return all(getattr(record, name) is target for name in names)


def _holds_itself(twin, original, names) -> bool:
    return type(twin) is type(original) and twin is not original and _holds(twin, twin, names)


def _self_holding_outcomes(cls) -> dict:
    names = field_names(cls)
    record = blank(cls)
    record.__setstate__(dict.fromkeys(names, record))
    ops = {
        "hash": lambda: hash(record),
        "set": lambda: len({record}),
        "repr": lambda: repr(record),
        "eq-itself": lambda: record == record,
        "eq-copy": lambda: record == copy.deepcopy(record),
        "copy": lambda: _holds(copy.copy(record), record, names),
        "deepcopy": lambda: _holds_itself(copy.deepcopy(record), record, names),
        "to_json_dict": lambda: to_json_dict(record),
    }
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        ops[f"pickle-{protocol}"] = lambda p=protocol: _holds_itself(
            pickle.loads(pickle.dumps(record, p)), record, names
        )
    return {op: outcome(fn) for op, fn in ops.items()}


def self_holding() -> dict:
    """A record of each class whose every field holds the record itself, put
    there through __setstate__ (the one way into a frozen record)."""
    return {label(cls): _self_holding_outcomes(cls) for cls in RECORD_CLASSES}


def deep_chain() -> dict:
    """Frozen records each holding the next, nested far deeper than the
    host's recursion limit."""
    chain = None
    for address in range(20_000):
        chain = SymbolEntry(chain, "map_symbol", ".text", address, 4, None)
    return {"hash": outcome(hash, chain), "repr": outcome(repr, chain)}


def long_chains() -> dict:
    """A million records each holding the next, of a frozen and a mutable class,
    freed at once when the last reference goes."""
    out = {}
    for cls in (SymbolEntry, ComponentGroup):
        names = field_names(cls)
        chain = None
        for _ in range(1_000_000):
            record = blank(cls)
            record.__setstate__({**dict.fromkeys(names), names[0]: chain})
            chain = record
        del record
        chain = None
        out[label(cls)] = "freed"
    return out


def _region(attributes):
    return MemoryRegion("RAM", "ram", 0, 15, 16, attributes, "linker")


def _report(attributes):
    return AnalysisReport(ReportMetadata(), ReportSummary(), regions=[_region(attributes)])


def blank_inside() -> dict:
    """The JSON forms of blank records: alone, and held by a filled record (the
    field the JSON form reads natively)."""
    out = {}
    for cls in RECORD_CLASSES:
        out[f"{label(cls)} alone"] = outcome(to_json_dict, blank(cls))
        out[f"{label(cls)} in a region"] = outcome(to_json_dict, _region(blank(cls)))
        out[f"{label(cls)} in a list"] = outcome(to_json_dict, _region([blank(cls)]))
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "report.json"
        out["report render"] = outcome(json_report.render_json_report, _report(blank(AttributeSet)))
        out["report write"] = outcome(
            json_report.write_json_report, path, _report(blank(AttributeSet))
        )
        out["report write left a file"] = path.exists()
        stream = io.BytesIO()
        out["report stream"] = outcome(
            json_report._stream_json_report, stream, _report(blank(AttributeSet))
        )
        out["report with a blank region"] = outcome(
            json_report.render_json_report,
            AnalysisReport(ReportMetadata(), ReportSummary(), regions=[blank(MemoryRegion)]),
        )
    return out


PROBES = {
    "wrong-kind": wrong_kind,
    "sweep": sweep,
    "self-holding": self_holding,
    "deep-chain": deep_chain,
    "long-chains": long_chains,
    "blank-inside": blank_inside,
}

if __name__ == "__main__":
    json.dump(PROBES[sys.argv[1]](), sys.stdout)
