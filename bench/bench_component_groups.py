"""Component grouping of a large build, with the built-in groups and with 40
configured groups of three patterns each, against the straightforward Python
reading kept beside the tests (the host's glob, each group sorted once), in the
same run, at two build sizes to show the cost grows as n log n, not n squared."""

from __future__ import annotations

import random
import sys
from pathlib import Path

from bench.harness import SYMBOLS, best_of, report

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/analysis"))

# Owners of a firmware-like build: vendor drivers, an RTOS, middleware, startup
# code, the application and many modules of its own that no built-in group names.
_DIRS = ["drivers", "hal", "freertos", "lwip", "usb", "startup", "app", "src/module", "lib/util"]
CONFIGURED_GROUPS = 40


def make_symbols(count: int, seed: int = 0) -> list:
    from quelmark.domain import SymbolEntry

    rng = random.Random(seed)
    symbols = []
    for i in range(count):
        folder = rng.choice(_DIRS)
        module = rng.randrange(400)
        kind = rng.random()
        section = (
            f".bss.buf_{i}" if kind < 0.2 else f".data.v_{i}" if kind < 0.3 else f".text.f_{i}"
        )
        symbols.append(
            SymbolEntry(
                name=f"m{module}_fn_{i}",
                symbol_type="map_symbol",
                section_name=section,
                address=0x0800_0000 + 16 * i,
                size=rng.randrange(0, 512),
                object_file=f"build/{folder}/mod{module}_part{i % 97}.o",
                archive=f"lib{folder.split('/')[-1]}.a" if kind < 0.5 else None,
            )
        )
    return symbols


def make_config():
    from quelmark.config import QuelmarkConfig

    groups = {
        f"Component{k:02d}": (f"obj:*/mod{k * 10}_*", f"sym:m{k * 10 + 1}_*", f"*part{k}.o")
        for k in range(CONFIGURED_GROUPS)
    }
    return QuelmarkConfig(groups=groups)


def main() -> None:
    import component_groups_reference as reference

    from quelmark.analysis import component_groups
    from quelmark.config import QuelmarkConfig

    print("Component grouping: every symbol into a component, RAM and flash bytes summed")
    configs = {
        "built-in groups": QuelmarkConfig(),
        f"{CONFIGURED_GROUPS} configured groups x 3 patterns": make_config(),
    }
    for symbols_count in (SYMBOLS // 4, SYMBOLS):
        symbols = make_symbols(symbols_count)
        for label, config in configs.items():
            native, got = best_of(
                3, lambda s=symbols, c=config: component_groups.group_symbols_by_component(s, c)
            )
            reading, want = best_of(
                1, lambda s=symbols, c=config: reference.group_symbols_by_component(s, c)
            )
            assert got == want
            report(
                f"native, {symbols_count:,} symbols, {label}",
                native,
                reading,
                "straightforward Python reading",
            )


if __name__ == "__main__":
    main()
