"""Helpers shared by the comparison tests: a stand-in for the diff model's
compare function, and comparable pictures of what was handed over."""

import pytest


class Recorder:
    """Stands in for compare_named_numeric_values: records each call."""

    def __init__(self):
        self.calls = []
        self.result = object()

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result

    @property
    def kwargs(self):
        ((args, kwargs),) = self.calls
        assert args == ()
        return kwargs


def snapshot(value):
    """A comparable picture of a handed-over value: types kept, NaN comparable."""
    if isinstance(value, dict):
        return ("dict", [(snapshot(k), snapshot(v)) for k, v in value.items()])
    return (type(value).__name__, repr(value))


def outcome(call):
    try:
        return ("result", call())
    except Exception as exc:
        return ("error", type(exc))


def assert_hands_over_like_reference(module, call, reference_call):
    """`call()` with the module's compare function recorded gives the outcome and
    hands over exactly what `reference_call(recorder)` does."""
    native, reference = Recorder(), Recorder()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(module, "compare_named_numeric_values", native)
        got = outcome(call)
    want = outcome(lambda: reference_call(reference))
    assert got[0] == want[0]
    if got[0] == "error":
        assert got == want
        return
    assert [snapshot(kwargs) for _, kwargs in native.calls] == [
        snapshot(kwargs) for _, kwargs in reference.calls
    ]
