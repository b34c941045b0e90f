"""Configuration records the reports, telemetry and views read."""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["TelemetryConfig"]


@dataclass(frozen=True, slots=True)
class TelemetryConfig:
    """The ``[telemetry]`` table: off unless the user opts in and names a receiver.

    There is no built-in receiver: ``endpoint`` is the http(s) URL the user
    configured, or None.
    """

    enabled: bool = False
    endpoint: str | None = None
