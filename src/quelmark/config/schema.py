"""Configuration records the reports, telemetry and views read."""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["MemoryZone", "MemoryZonesConfig", "TelemetryConfig"]


@dataclass(frozen=True, slots=True)
class TelemetryConfig:
    """The ``[telemetry]`` table: off unless the user opts in and names a receiver.

    There is no built-in receiver: ``endpoint`` is the http(s) URL the user
    configured, or None.
    """

    enabled: bool = False
    endpoint: str | None = None


@dataclass(frozen=True, slots=True)
class MemoryZone:
    """A named address window of the memory view, e.g. the DMA-capable RAM.

    ``ranges`` holds (start, end) address pairs; both ends are inclusive, in the
    configuration as in ``overlaps``.
    """

    name: str
    description: str | None = None
    ranges: tuple[tuple[int, int], ...] = ()

    def overlaps(self, start: int, end: int) -> bool:
        """Whether the inclusive address range ``start``..``end`` meets one of the zone's ranges."""
        return any(start <= zone_end and end >= zone_start for zone_start, zone_end in self.ranges)


@dataclass(frozen=True, slots=True)
class MemoryZonesConfig:
    """The configured memory zones, in configuration order; none by default."""

    zones: tuple[MemoryZone, ...] = ()

    def __bool__(self) -> bool:
        return bool(self.zones)
