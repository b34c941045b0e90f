"""The installed ``quelmark`` command, around ``quelmark.cli.main``: its entry
point, on top of the package (nothing of the package imports it).

It loads the command itself only once the stop signals are armed, so Ctrl-C
while the package loads is answered like Ctrl-C anywhere else.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import NoReturn

from quelmark.process import run_command

__all__ = ["run"]


def _load_main() -> Callable[[], int]:
    from quelmark.cli import main

    return main


def run() -> NoReturn:
    """The installed command: what stops a run (Ctrl-C, SIGTERM), standard
    streams that are closed, and an exit status that stays the run's whatever
    becomes of the console (see `run_command`)."""
    run_command(_load_main)


if __name__ == "__main__":
    run()
