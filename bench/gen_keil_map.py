"""Deterministic generator of large Keil map files in the rows the Keil map reader takes.

Region rows (``ER_IROM1 0x08000000 0x00100000``), indented section rows
(``    .text.main 0x08000190 0x2c``) and one ``name 0xADDR`` row per symbol,
amid the lines of an armlink listing that fit no row: for every symbol a
cross-reference line and an image symbol table line, as armlink writes them.
It holds exactly N symbol rows over M sections. The same arguments always give the same
bytes.

Usage::

    python -m bench.gen_keil_map OUT_PATH [--symbols N] [--sections M] [--seed S]
"""

from __future__ import annotations

import argparse
import random
from pathlib import Path

REGIONS = (
    ("LR_IROM1", 0x08000000, 0x00100000, ""),
    ("ER_IROM1", 0x08000000, 0x00100000, ""),
    ("RW_IRAM1", 0x20000000, 0x00030000, ""),
    ("CCMRAM", 0x10000000, 0x00010000, "RW"),
)
WORDS = ("uart", "spi", "dma", "gpio", "tcp", "mqtt", "crc", "lcd", "motor", "ble", "usb", "rtc")
VERBS = ("init", "read", "write", "poll", "handler", "config", "start", "stop", "reset", "get")


def generate(path: Path, *, symbols: int, sections: int, seed: int) -> None:
    rng = random.Random(seed)
    lines = [
        "Component: ARM Compiler 5.06 update 7 (build 960) Tool: armlink [4d3601]",
        "",
        "Memory Map of the image",
        "",
    ]
    lines += [
        f"{name} 0x{start:08x} 0x{size:08x} {attrs}".rstrip()
        for name, start, size, attrs in REGIONS
    ]
    per_section = max(1, symbols // sections)
    flash, ram = 0x08000000, 0x20000000
    written = 0
    for index in range(sections):
        in_ram = index % 4 == 3
        kind = ".bss" if in_ram else ".text"
        count = per_section if index < sections - 1 else symbols - written
        size = count * 16
        base = ram if in_ram else flash
        lines.append("")
        lines.append(
            f"    Execution Region {'RW_IRAM1' if in_ram else 'ER_IROM1'} (Exec base: 0x{base:08x})"
        )
        lines.append(f"    {kind}.{rng.choice(WORDS)}_{index} 0x{base:08x} 0x{size:x}")
        for n in range(count):
            name = f"{rng.choice(WORDS)}_{rng.choice(VERBS)}_{index}_{n}"
            addr = base + 16 * n
            lines.append(f"    {name}.o(i.{name}) refers to {name}.o(.data) for {name}_state")
            lines.append(f"{name} 0x{addr:08x}")
            lines.append(f"    {name:<40} 0x{addr | 1:08x}   Thumb Code    16  {name}.o(i.{name})")
        written += count
        if in_ram:
            ram += size
        else:
            flash += size
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path)
    parser.add_argument("--symbols", type=int, default=200_000)
    parser.add_argument("--sections", type=int, default=2_000)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    generate(args.out, symbols=args.symbols, sections=args.sections, seed=args.seed)


if __name__ == "__main__":
    main()
