"""Helpers shared by the comparison tests: a stand-in for the diff model's
compare function, and comparable pictures of what was handed over."""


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
    except Exception as exc:  # noqa: BLE001 - the error's type is the outcome
        return ("error", type(exc))
