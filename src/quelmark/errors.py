"""The error of an input a run cannot use, shared by the steps and the command."""

__all__ = ["InputError"]


class InputError(Exception):
    """An input the run cannot use (missing or unreadable file, unknown name); one line."""
