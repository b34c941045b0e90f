"""Deterministic generator of large GNU ld map files for benchmarks.

The output mimics what arm-none-eabi-ld writes with ``-Map=``: the archive
member block, discarded input sections, the memory configuration, LOAD lines
and the linker script and memory map with its output sections (long names
wrapped onto two lines, RAM sections with a load address), input-section rows,
``*fill*`` rows, pattern rows, assignments and one row per global symbol.

Unlike a real link, the map carries many top-level output sections (``.text.<func>``,
``.bss.<var>``, ...) spread over FLASH, RAM and CCMRAM.  It holds exactly N symbol rows
(an address and a name, nothing else) and M output sections, with object sizes chosen
so the contents fill each region to roughly 75-90% for up to about a million symbols.
The same arguments always give the same bytes.

Usage::

    python bench/gen_gnu_map.py OUT_PATH [--symbols N] [--sections M] [--seed S]
"""

from __future__ import annotations

import argparse
import random
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO, TypeVar

T = TypeVar("T")

NAME_COLUMN = 16  # ld pads section names to this column and wraps longer ones
PAD = " " * NAME_COLUMN
ARCHIVE_COLUMN = 30  # column of the "by file (symbol)" part of the archive block
FLUSH_LINES = 1 << 16
ANON_SHARE = 0.155  # chance that an input section defines no global symbol
SYMBOLS_PER_INPUT = (1,) * 17 + (2, 3, 5)
OWN_SECTION_SHARE = 0.95  # chance that a one-symbol input section is named after it
SHORT_NAME_SHARE = 0.5  # generated output sections given a short custom name
VECTOR_SIZE = 0x188
HEAP_SIZE, STACK_SIZE = 0x200, 0x400
COMMENT_SIZE = 0x43  # "GCC: (Arm GNU Toolchain ...)" banner in .comment

TOOLCHAIN = (
    "/opt/arm-gnu-toolchain-12.3.rel1-x86_64-arm-none-eabi/bin/../lib/gcc/arm-none-eabi/12.3.1"
)
MULTILIB = "thumb/v7e-m+fp/hard"
LIBGCC = f"{TOOLCHAIN}/{MULTILIB}/libgcc.a"
LIBC_DIR = f"{TOOLCHAIN}/../../../../arm-none-eabi/lib/{MULTILIB}"
STARTUP_OBJ = "build/Core/Startup/startup_stm32f407vgtx.o"
CRT_OBJS = tuple(f"{TOOLCHAIN}/{MULTILIB}/{name}" for name in ("crti.o", "crtbegin.o"))

# Vocabulary for identifiers and object paths.
# fmt: off
MODULES = (
    "uart", "usart", "spi", "i2c", "gpio", "dma", "rtc", "adc", "dac", "tim", "pwm", "can",
    "usb", "eth", "tcp", "udp", "dhcp", "dns", "mqtt", "http", "tls", "aes", "sha256", "crc",
    "flash", "eeprom", "lfs", "fatfs", "sdmmc", "qspi", "lcd", "touch", "audio", "codec",
    "motor", "pid", "imu", "gps", "ble", "gatt", "lora", "modem", "sensor", "power", "clock",
    "wdg", "log", "shell", "cli", "json", "cbor", "ota", "boot", "task", "queue", "timer", "sem",
    "mutex", "heap", "event", "fsm", "led", "button", "display", "font", "image", "net", "arp",
    "icmp", "ppp", "nvs", "param", "calib", "filter", "fft", "ctrl", "mesh", "zigbee",
)
VERBS = (
    "init", "deinit", "start", "stop", "read", "write", "get", "set", "handle", "process",
    "update", "configure", "reset", "send", "recv", "poll", "open", "close", "enable", "disable",
    "alloc", "free", "parse", "encode", "decode", "flush", "register", "unregister", "lock",
    "unlock", "notify", "wait", "tick", "dispatch", "validate", "convert", "compute", "apply",
    "load", "store", "erase", "sync", "attach", "detach", "resume", "suspend",
)
NOUNS = (
    "buffer", "state", "config", "status", "ctx", "queue", "timer", "channel", "frame", "packet",
    "event", "mode", "rate", "level", "count", "flags", "desc", "table", "entry", "handle",
    "irq", "callback", "data", "header", "block", "page", "sector", "pin", "port", "reg",
    "value", "sample", "window", "limit", "offset", "index", "list", "node", "pool", "stats",
    "session",
)
QUALIFIERS = (
    "rx", "tx", "cur", "last", "max", "min", "next", "prev", "default", "pending", "active",
    "shared", "boot", "raw", "main", "aux", "user", "sys", "local", "remote",
)
NAMESPACES = ("app", "drv", "net", "hal", "fw", "util", "io", "dsp", "ui", "sys")
ARGS = ("v", "i", "j", "Pv", "PKc", "PKhj", "Rj", "b", "h", "t", "f", "PKvj", "ij", "Ph")
APP_DIRS = (
    "Core/Src", "app", "app/net", "drivers", "bsp", "services", "usb/core", "rtos", "lwip/core",
    "hal", "lib/crypto", "Drivers/STM32F4xx_HAL_Driver/Src",
)
LIBC_FUNCS = (
    "memcpy-stub", "memset", "strlen", "strcmp", "strncpy", "nano-vfprintf", "nano-vfprintf_i",
    "snprintf", "sprintf", "malloc", "freer", "mallocr", "sbrkr", "errno", "impure", "init",
    "abort", "assert", "strtol", "atoi", "memmove", "memcmp", "strchr", "qsort", "rand",
)
LIBGCC_FUNCS = (
    "_udivmoddi4", "_aeabi_uldivmod", "_arm_addsubdf3", "_arm_muldf3", "_arm_divdf3",
    "_arm_fixdfsi", "_arm_cmpdf2", "_thumb1_case_uqi", "_clzsi2", "_dvmd_tls", "_popcountsi2",
)
# fmt: on
TITLE = {w: w[:1].upper() + w[1:] for w in (*MODULES, *VERBS, *NOUNS, *QUALIFIERS)}


@dataclass(frozen=True)
class Region:
    """A MEMORY region and how full the generated contents should make it."""

    name: str
    origin: int
    length: int
    attrs: str
    fill: float


@dataclass(frozen=True)
class Kind:
    """How one family of output sections is laid out and named."""

    prefix: str  # input-section prefix such as ".text"
    region: str
    loaded: bool  # VMA in RAM with the image stored in FLASH
    style: str  # "func", "const" or "var": which identifiers it defines
    step: int  # size granule of the objects it holds
    share: float  # share of all symbols
    extra: float  # share of the generated output sections


@dataclass
class OutSection:
    """One top-level output section of the map."""

    name: str
    kind: str  # a key of KINDS, or "vector", "table" or "heap"
    region: str
    symbols: int = 0
    leaf: str = ""  # identifier behind a generated ".text.<leaf>" name


REGIONS = (
    Region("FLASH", 0x08000000, 0x200000, "xr", 0.78),
    Region("RAM", 0x20000000, 0x80000, "xrw", 0.72),
    Region("CCMRAM", 0x10000000, 0x10000, "rw", 0.70),
)
REGION_BY_NAME = {region.name: region for region in REGIONS}
FIXED_REGIONS = {"vector": "FLASH", "table": "FLASH", "heap": "RAM"}
KINDS = {
    "text": Kind(".text", "FLASH", False, "func", 2, 0.60, 0.45),
    "rodata": Kind(".rodata", "FLASH", False, "const", 1, 0.14, 0.20),
    "data": Kind(".data", "RAM", True, "var", 4, 0.08, 0.12),
    "bss": Kind(".bss", "RAM", False, "var", 4, 0.13, 0.18),
    "ccm": Kind(".ccmram", "CCMRAM", True, "var", 4, 0.05, 0.05),
}
# Output sections in layout order; "*kind" marks where generated sections go.
LAYOUT = (
    (".isr_vector", "vector"),
    (".text", "text"),
    ("*text", ""),
    (".rodata", "rodata"),
    ("*rodata", ""),
    (".ARM.extab", "table"),
    (".ARM", "table"),
    (".preinit_array", "table"),
    (".init_array", "table"),
    (".fini_array", "table"),
    (".data", "data"),
    ("*data", ""),
    (".bss", "bss"),
    ("*bss", ""),
    ("._user_heap_stack", "heap"),
    (".ccmram", "ccm"),
    ("*ccm", ""),
)
INFO_SECTIONS = (
    ".ARM.attributes",
    ".comment",
    ".debug_info",
    ".debug_abbrev",
    ".debug_loclists",
    ".debug_aranges",
    ".debug_rnglists",
    ".debug_line",
    ".debug_str",
    ".debug_frame",
    ".debug_line_str",
)
MIN_SECTIONS = sum(1 for name, _ in LAYOUT if not name.startswith("*")) + len(INFO_SECTIONS)
SHORT_SUFFIXES = {
    "text": ("code", "fast", "isr"),
    "rodata": ("const", "tbl", "str"),
    "data": ("data", "vars", "ram"),
    "bss": ("buf", "noinit", "heap"),
    "ccm": ("ccm", "fast", "stack"),
}
# Start/end markers the linker script assigns around the main sections.
MARKS = {
    ".text": ("_stext", "_etext"),
    ".rodata": ("_srodata", "_erodata"),
    ".data": ("_sdata", "_edata"),
    ".bss": ("_sbss", "_ebss"),
    ".ccmram": ("_sccmram", "_eccmram"),
}
PATTERNS = {
    ".text": (" *(.text)", " *(.text*)"),
    ".rodata": (" *(.rodata)", " *(.rodata*)"),
    ".data": (" *(.data)", " *(.data*)", " *(.RamFunc)", " *(.RamFunc*)"),
    ".bss": (" *(.bss)", " *(.bss*)", " *(COMMON)"),
    ".ccmram": (" *(.ccmram)", " *(.ccmram*)"),
}
# Small FLASH tables: pattern rows, start marker, end marker, input name, rows per 100 objects.
TABLES = {
    ".ARM.extab": ((" *(.ARM.extab* .gnu.linkonce.armextab.*)",), "", "", ".ARM.extab", 4),
    ".ARM": ((" *(.ARM.exidx*)",), "__exidx_start = .", "__exidx_end = .", ".ARM.exidx", 25),
    ".preinit_array": (
        (" *(.preinit_array*)",),
        "PROVIDE (__preinit_array_start = .)",
        "PROVIDE (__preinit_array_end = .)",
        "",
        0,
    ),
    ".init_array": (
        (" *(SORT_BY_NAME(.init_array.*))", " *(.init_array*)"),
        "PROVIDE (__init_array_start = .)",
        "PROVIDE (__init_array_end = .)",
        ".init_array",
        3,
    ),
    ".fini_array": (
        (" *(SORT_BY_NAME(.fini_array.*))", " *(.fini_array*)"),
        "PROVIDE (__fini_array_start = .)",
        "PROVIDE (__fini_array_end = .)",
        ".fini_array",
        1,
    ),
}


def _pick(rng: random.Random, items: Sequence[T]) -> T:
    """``rng.choice`` without its per-call overhead."""
    return items[int(rng.random() * len(items))]


def _src(name: str) -> str:
    """One length-prefixed source name of a mangled C++ name."""
    return f"{len(name)}{name}"


def _words(bits: int) -> tuple[str, str, str, int]:
    """A module, a verb and a noun decoded from random ``bits``, and the bits left over."""
    bits, mod = divmod(bits, len(MODULES))
    bits, verb = divmod(bits, len(VERBS))
    bits, noun = divmod(bits, len(NOUNS))
    return MODULES[mod], VERBS[verb], NOUNS[noun], bits


def _mangled(bits: int, mod: str, verb: str, noun: str, tag: str) -> str:
    """An Itanium-mangled C++ function: method, const method, ctor, dtor or free function."""
    bits, roll = divmod(bits, 20)
    bits, ns = divmod(bits, len(NAMESPACES))
    args = ARGS[bits % len(ARGS)]
    scope = _src(NAMESPACES[ns]) + _src(f"{TITLE[mod]}{TITLE[noun]}{tag}")
    if roll < 9:
        return f"_ZN{scope}{_src(verb)}E{args}"
    if roll < 12:
        return f"_ZNK{scope}{_src(verb + TITLE[noun])}E{args}"
    if roll < 15:
        return f"_ZN{scope}C{1 + roll % 2}E{args}"
    if roll < 17:
        return f"_ZN{scope}D{roll % 3}Ev"
    return f"_ZN{_src(NAMESPACES[ns])}{_src(f'{mod}_{verb}{tag}')}E{args}"


def _func_name(bits: int, tag: str) -> str:
    mod, verb, noun, bits = _words(bits)
    bits, roll = divmod(bits, 50)
    if roll < 13:
        return f"{mod}_{verb}_{noun}{tag}"
    if roll < 21:
        return f"{mod}_{verb}_{QUALIFIERS[bits % len(QUALIFIERS)]}_{noun}{tag}"
    if roll < 28:
        return f"HAL_{mod.upper()}_{TITLE[verb]}{TITLE[noun]}{tag}"
    if roll < 34:
        prefix = ("x", "v", "ux", "pv")[roll % 4]
        return f"{prefix}{TITLE[mod]}{TITLE[verb]}{TITLE[noun]}{tag}"
    if roll < 38:
        return f"{mod}_{verb}{tag}"
    return _mangled(bits, mod, verb, noun, tag)


def _const_name(bits: int, tag: str) -> str:
    mod, _, noun, bits = _words(bits)
    bits, qual = divmod(bits, len(QUALIFIERS))
    bits, roll = divmod(bits, 20)
    qual = QUALIFIERS[qual]
    if roll < 7:
        kind = ("table", "lut", "names", "defaults")[bits % 4]
        return f"{mod}_{qual}_{noun}_{kind}{tag}"
    if roll < 12:
        kind = ("Table", "Desc", "Map", "")[bits % 4]
        return f"k{TITLE[mod]}{TITLE[qual]}{TITLE[noun]}{kind}{tag}"
    if roll < 15:
        return f"{mod.upper()}_{qual.upper()}_{noun.upper()}_DESC{tag}"
    scope = _src(NAMESPACES[bits % len(NAMESPACES)]) + _src(f"{TITLE[mod]}{TITLE[noun]}{tag}")
    return f"_Z{('TV', 'TI', 'TS')[roll % 3]}N{scope}E"


def _var_name(bits: int, tag: str) -> str:
    mod, _, noun, bits = _words(bits)
    bits, qual = divmod(bits, len(QUALIFIERS))
    bits, roll = divmod(bits, 20)
    qual = QUALIFIERS[qual]
    if roll < 6:
        return f"g_{mod}_{qual}_{noun}{tag}"
    if roll < 10:
        return f"{mod}_{qual}_{noun}{tag}"
    if roll < 14:
        return f"{('x', 'px', 'ux')[roll % 3]}{TITLE[mod]}{TITLE[qual]}{TITLE[noun]}{tag}"
    if roll < 15:
        return f"h{mod}{1 + bits % 8}{tag}"
    scope = _src(NAMESPACES[bits % len(NAMESPACES)]) + _src(f"{TITLE[mod]}{TITLE[qual]}{tag}")
    return f"_ZN{scope}{_src(noun + '_')}E"


def _local_name(bits: int, style: str) -> str:
    """A file-local name: it names an input section but is never listed as a symbol."""
    mod, verb, noun, bits = _words(bits)
    if style != "func":
        return f"{mod}_{noun}"
    suffix = ("", "", "", "", ".part.0", ".isra.0", ".constprop.0")[bits % 7]
    if bits & 8:
        return f"prv{TITLE[verb]}{TITLE[noun]}{suffix}"
    return f"{mod}_{verb}_{noun}{suffix}"


MAKERS = {"func": _func_name, "const": _const_name, "var": _var_name}


class _Names:
    """Hands out unique global identifiers; reserved function names come out first."""

    def __init__(self, rng: random.Random) -> None:
        self.rng = rng
        self.seen: set[str] = set()
        self.pending: list[str] = []

    def make(self, style: str) -> str:
        if style == "func" and self.pending:
            return self.pending.pop()
        maker, draw = MAKERS[style], self.rng.getrandbits
        name = maker(draw(64), "")
        retry = 1
        while name in self.seen:  # redraw, numbering the retries: uart_read_buffer2, ...
            retry += 1
            name = maker(draw(64), str(retry))
        self.seen.add(name)
        return name

    def reserve(self, count: int) -> list[str]:
        names = [self.make("func") for _ in range(count)]
        self.pending = names[::-1]
        return names


def _object_path(rng: random.Random) -> str:
    mod, noun = _pick(rng, MODULES), _pick(rng, NOUNS)
    roll = rng.random()
    if roll < 0.45:
        return f"build/{_pick(rng, APP_DIRS)}/{mod}_{noun}.o"
    if roll < 0.6:
        return f"build/{_pick(rng, APP_DIRS)}/{mod}_{noun}.cpp.o"
    if roll < 0.8:
        return f"build/lib/lib{mod}.a({mod}_{noun}.o)"
    if roll < 0.93:
        return f"{LIBC_DIR}/libc_nano.a(libc_a-{_pick(rng, LIBC_FUNCS)}.o)"
    return f"{LIBGCC}({_pick(rng, LIBGCC_FUNCS)}.o)"


def _make_objects(rng: random.Random, count: int) -> list[str]:
    """Distinct object files in link order, archive members after plain objects."""
    seen: dict[str, None] = {}  # a dict, not a set: its order must not depend on hashing
    while len(seen) < count:
        path = _object_path(rng)
        if path in seen and "(" not in path:
            path = path.replace(".o", f"_{len(seen)}.o", 1)
        seen[path] = None
    return sorted(seen, key=lambda path: ("(" in path, path.startswith("/")))


def _split(total: int, weights: list[float]) -> list[int]:
    """Share ``total`` out in proportion to ``weights`` (largest remainders)."""
    if not weights:
        return []
    scale = total / sum(weights)
    raw = [weight * scale for weight in weights]
    counts = [int(value) for value in raw]
    order = sorted(range(len(raw)), key=lambda i: counts[i] - raw[i])
    for i in order[: total - sum(counts)]:
        counts[i] += 1
    return counts


def _plan_sections(
    rng: random.Random, names: _Names, symbols: int, sections: int
) -> list[OutSection]:
    """Lay out all allocated output sections and share the symbols out over them."""
    kinds = KINDS.values()
    extras = dict(
        zip(KINDS, _split(sections - MIN_SECTIONS, [k.extra for k in kinds]), strict=True)
    )
    vector = min(symbols, 1)
    per_kind = dict(zip(KINDS, _split(symbols - vector, [k.share for k in kinds]), strict=True))
    plan: list[OutSection] = []
    taken: set[str] = set()
    for name, kind in LAYOUT:
        if not name.startswith("*"):
            region = KINDS[kind].region if kind in KINDS else FIXED_REGIONS[kind]
            plan.append(OutSection(name, kind, region, vector if kind == "vector" else 0))
            continue
        key = name[1:]
        main = next(sec for sec in plan if sec.kind == key)
        group = [main] + [_extra_section(rng, names, key, taken) for _ in range(extras[key])]
        weights = [rng.lognormvariate(0.0, 1.2) for _ in group[1:]]
        weights.insert(0, max(sum(weights) * 0.45, 1.0))
        for sec, count in zip(group, _split(per_kind[key], weights), strict=True):
            sec.symbols = count
        plan.extend(group[1:])
    return plan


def _extra_section(rng: random.Random, names: _Names, key: str, taken: set[str]) -> OutSection:
    """A generated section: mostly ``.text.<func>`` and the like, now and then ``.uart_buf``."""
    kind = KINDS[key]
    if rng.random() < SHORT_NAME_SHARE:
        name = f".{_pick(rng, MODULES)}_{_pick(rng, SHORT_SUFFIXES[key])}"
        if name not in taken:
            taken.add(name)
            return OutSection(name, key, kind.region)
    leaf = names.make(kind.style)
    return OutSection(f"{kind.prefix}.{leaf}", key, kind.region, 0, leaf)


def _mean_gaps(plan: list[OutSection]) -> dict[str, float]:
    """Mean object size per region so that the contents fill it to ``Region.fill``."""
    counts = dict.fromkeys(REGION_BY_NAME, 0)
    for sec in plan:
        if sec.kind in KINDS:
            counts[sec.region] += sec.symbols
    mean_per_input = sum(SYMBOLS_PER_INPUT) / len(SYMBOLS_PER_INPUT)
    objects_per_symbol = 1 + ANON_SHARE / ((1 - ANON_SHARE) * mean_per_input)
    gaps = {}
    for region in REGIONS:
        objects = counts[region.name] * objects_per_symbol + 1
        gaps[region.name] = min(1024.0, max(1.0, region.length * region.fill / objects))
    return gaps


def _sizing(kind: Kind, mean: float) -> tuple[int, int]:
    """Granule and number of granule sizes to draw from so that sizes average ``mean``.

    The granule shrinks below the kind's own when the region is too crowded for it, so
    that even huge symbol counts still fit the memory configuration.
    """
    step = kind.step
    while step > 1 and step > mean:
        step //= 2
    return step, max(1, round(2 * mean / step) - 1)


def _row(head: str, tail: str) -> list[str]:
    """A name then its columns, wrapped the way ld wraps names that reach the column."""
    if len(head) >= NAME_COLUMN - 1:
        return [head, PAD + tail]
    return [head.ljust(NAME_COLUMN) + tail]


def _input_row(name: str, addr: int, size: int, obj: str) -> list[str]:
    return _row(" " + name, f"0x{addr:016x} {size:#10x} {obj}")


def _symbol_row(addr: int, text: str) -> str:
    """A symbol row; assignment rows share the layout with an expression for the name."""
    return f"{PAD}0x{addr:016x}{PAD}{text}"


def _fill_row(addr: int, size: int) -> str:
    return f" *fill*         0x{addr:016x} {size:#10x} "


def _archive_entry(member: str, cause: str) -> list[str]:
    if len(member) < ARCHIVE_COLUMN:
        return [member.ljust(ARCHIVE_COLUMN) + cause]
    return [member, " " * ARCHIVE_COLUMN + cause]


class _MapBuilder:
    """Builds the map text section by section and streams it to a file."""

    def __init__(self, symbols: int, sections: int, seed: int) -> None:
        self.rng = random.Random(seed)
        self.symbols = symbols
        self.names = _Names(self.rng)
        self.objects = _make_objects(self.rng, max(24, symbols // 80))
        self.plan = _plan_sections(self.rng, self.names, symbols, sections)
        gaps = _mean_gaps(self.plan)
        self.sizing = {kind.prefix: _sizing(kind, gaps[kind.region]) for kind in KINDS.values()}
        self.cursor = {region.name: region.origin for region in REGIONS}
        self.obj = 0
        self.out: list[str] = []
        self.written = 0

    def write(self, fh: TextIO) -> int:
        """Write the whole map to ``fh`` and return the number of lines written."""
        self._archive_block()
        self._discarded_block()
        self._memory_block()
        self._load_block()
        for sec in self.plan:
            self.out.append("")
            self._emit_section(sec)
            if len(self.out) >= FLUSH_LINES:
                self._flush(fh)
        self._discard_and_info()
        self.out += ["OUTPUT(build/firmware.elf elf32-littlearm)", "LOAD linker stubs"]
        self._flush(fh)
        return self.written

    def _flush(self, fh: TextIO) -> None:
        fh.write("\n".join(self.out))
        fh.write("\n")
        self.written += len(self.out)
        self.out.clear()

    def _archive_block(self) -> None:
        members = [obj for obj in self.objects if "(" in obj]
        count = min(len(members), self.symbols // 400)
        wanted = self.names.reserve(count)
        plain = [obj for obj in self.objects if "(" not in obj] or members
        out = self.out
        out += ["Archive member included to satisfy reference by file (symbol)", ""]
        for member, symbol in zip(self.rng.sample(members, count), wanted, strict=True):
            referrer = "" if self.rng.random() < 0.05 else _pick(self.rng, plain) + " "
            out += _archive_entry(member, f"{referrer}({symbol})")

    def _discarded_block(self) -> None:
        rng, out = self.rng, self.out
        out += ["", "Discarded input sections", ""]
        for obj in self.objects:
            if rng.random() < 0.5:
                out += [_input_row(name, 0, 0, obj)[0] for name in (".text", ".data", ".bss")]
            for _ in range(_pick(rng, (0, 0, 1, 1, 2, 3, 5))):
                name = f".text.{_local_name(rng.getrandbits(64), 'func')}"
                out += _input_row(name, 0, 4 + 2 * int(rng.random() * 80), obj)

    def _memory_block(self) -> None:
        out = self.out
        out += ["", "Memory Configuration", ""]
        out.append(f"{'Name':<17}{'Origin':<19}{'Length':<19}Attributes")
        for region in REGIONS:
            out.append(
                f"{region.name:<17}0x{region.origin:016x} 0x{region.length:016x} {region.attrs}"
            )
        out.append(f"{'*default*':<17}0x{0:016x} 0x{(1 << 64) - 1:016x}")
        out += ["", "Linker script and memory map", ""]

    def _load_block(self) -> None:
        out = self.out
        out += [f"LOAD {path}" for path in CRT_OBJS]
        out += [f"LOAD {obj}" for obj in self.objects if "(" not in obj]
        archives = dict.fromkeys(obj.split("(")[0] for obj in self.objects if "(" in obj)
        out += [f"LOAD {archive}" for archive in archives if not archive.startswith("/")]
        for _ in range(2):
            out.append("START GROUP")
            out += [f"LOAD {LIBGCC}", f"LOAD {LIBC_DIR}/libc_nano.a", f"LOAD {LIBC_DIR}/libm.a"]
            out.append("END GROUP")
        ram = REGION_BY_NAME["RAM"]
        out.append(_symbol_row(ram.origin + ram.length, "_estack = (ORIGIN (RAM) + LENGTH (RAM))"))
        out.append(_symbol_row(HEAP_SIZE, f"_Min_Heap_Size = {HEAP_SIZE:#x}"))
        out.append(_symbol_row(STACK_SIZE, f"_Min_Stack_Size = {STACK_SIZE:#x}"))

    def _emit_section(self, sec: OutSection) -> None:
        if sec.kind in KINDS:
            self._emit_typed(sec, KINDS[sec.kind])
        elif sec.kind == "vector":
            self._emit_vector(sec)
        elif sec.kind == "table":
            self._emit_table(sec)
        else:
            self._emit_heap(sec)

    def _place(self, region: str, align: int) -> int:
        addr = self.cursor[region]
        addr += -addr % align
        self.cursor[region] = addr
        return addr

    def _header(self, sec: OutSection, vma: int, size: int, lma: int | None = None) -> list[str]:
        self.cursor[sec.region] = vma + size
        tail = f"0x{vma:016x} {size:#10x}"
        if lma is not None:
            tail += f" load address 0x{lma:016x}"
            self.cursor["FLASH"] = lma + size
        return _row(sec.name, tail)

    def _next_object(self) -> str:
        if self.rng.random() < 0.45:
            self.obj = (self.obj + 1) % len(self.objects)
        return self.objects[self.obj]

    def _gap(self, kind: Kind) -> int:
        """An object size: a multiple of the granule, averaging the region's mean size."""
        step, units = self.sizing[kind.prefix]
        return step * (1 + int(self.rng.random() * units))

    def _align(self, addr: int, kind: Kind, body: list[str]) -> int:
        """Align the next input section, emitting a ``*fill*`` row for any padding."""
        align = self.sizing[kind.prefix][0]
        if self.rng.random() < 0.15 and align == kind.step:  # over-aligned, unless crowded
            align = 8 if align == 4 else 4
        pad = -addr % align
        if pad:
            body.append(_fill_row(addr, pad))
        return addr + pad

    def _emit_typed(self, sec: OutSection, kind: Kind) -> None:
        """An output section holding code, constants or variables."""
        align = 8 if kind.loaded else 4
        vma = self._place(sec.region, align)
        lma = self._place("FLASH", align) if kind.loaded else None
        marks = MARKS.get(sec.name)
        body: list[str] = []
        if marks:
            body += [_symbol_row(vma, ". = ALIGN (0x4)"), _symbol_row(vma, f"{marks[0]} = .")]
        body += PATTERNS.get(sec.name, (f" *({sec.name} {sec.name}.*)",))
        self.obj = self.rng.randrange(len(self.objects))
        addr = self._emit_inputs(sec, kind, vma, body)
        if sec.name == ".text":
            addr = self._emit_text_tail(addr, body)
        if marks:
            addr += -addr % 4
            body += [_symbol_row(addr, ". = ALIGN (0x4)"), _symbol_row(addr, f"{marks[1]} = .")]
        if sec.name == ".data":  # printed just before the blank line that opens .data
            self.out.insert(len(self.out) - 1, _symbol_row(lma, "_sidata = LOADADDR (.data)"))
        self.out += self._header(sec, vma, addr - vma, lma)
        self.out += body

    def _emit_inputs(self, sec: OutSection, kind: Kind, addr: int, body: list[str]) -> int:
        """Input sections from ``addr`` on until the section's symbols are all placed."""
        rng = self.rng
        left = sec.symbols
        lead = sec.leaf if left else ""
        if not left and sec.leaf:
            addr = self._emit_anon(kind, addr, body)
        while left > 0:
            if rng.random() < ANON_SHARE:
                addr = self._emit_anon(kind, addr, body)
                continue
            count = min(left, _pick(rng, SYMBOLS_PER_INPUT))
            addr = self._emit_defined(kind, addr, count, lead, body)
            lead = ""
            left -= count
        return addr

    def _emit_defined(self, kind: Kind, addr: int, count: int, lead: str, body: list[str]) -> int:
        """An input section defining ``count`` global symbols; ``lead`` names the first."""
        addr = self._align(addr, kind, body)
        names = [lead or self.names.make(kind.style)]
        names += [self.names.make(kind.style) for _ in range(count - 1)]
        rows = []
        end = addr
        for name in names:
            rows.append(_symbol_row(end, name))
            end += self._gap(kind)
        if count == 1 and self.rng.random() < OWN_SECTION_SHARE:
            section = f"{kind.prefix}.{names[0]}"
        elif kind.prefix == ".bss" and self.rng.random() < 0.3:
            section = "COMMON"
        else:
            section = kind.prefix
        body += _input_row(section, addr, end - addr, self._next_object())
        body += rows
        return end

    def _emit_anon(self, kind: Kind, addr: int, body: list[str]) -> int:
        """An input section with file-local contents only: no symbol rows follow it."""
        addr = self._align(addr, kind, body)
        size = self._gap(kind)
        if kind.prefix == ".rodata" and self.rng.random() < 0.4:
            name = _pick(self.rng, (".rodata.str1.4", ".rodata.str1.1", ".rodata.cst8"))
        else:
            name = f"{kind.prefix}.{_local_name(self.rng.getrandbits(64), kind.style)}"
        body += _input_row(name, addr, size, self._next_object())
        return addr + size

    def _emit_text_tail(self, addr: int, body: list[str]) -> int:
        """Veneer glue, exception frames and init/fini code closing ``.text``."""
        for name in (".glue_7", ".glue_7t", ".vfp11_veneer", ".v4_bx"):
            body.append(f" *({name})")
            body += _input_row(name, addr, 0, "linker stubs")
        body.append(" *(.eh_frame)")
        body += _input_row(".eh_frame", addr, 4, CRT_OBJS[1])
        addr += 4
        for name, obj in ((".init", CRT_OBJS[0]), (".fini", CRT_OBJS[0])):
            body.append(f" KEEP (*({name}))")
            body += _input_row(name, addr, 4, obj)
            addr += 4
        return addr

    def _emit_vector(self, sec: OutSection) -> None:
        vma = self._place("FLASH", 4)
        body = [_symbol_row(vma, ". = ALIGN (0x4)"), " KEEP(*(.isr_vector))"]
        body += _input_row(".isr_vector", vma, VECTOR_SIZE, STARTUP_OBJ)
        if sec.symbols:
            body.append(_symbol_row(vma, "g_pfnVectors"))
        body.append(_symbol_row(vma + VECTOR_SIZE, ". = ALIGN (0x4)"))
        self.out += self._header(sec, vma, VECTOR_SIZE)
        self.out += body

    def _emit_table(self, sec: OutSection) -> None:
        """Exception index, constructor tables and the like: small and symbol-free."""
        patterns, start, end, input_name, per_100 = TABLES[sec.name]
        vma = self._place("FLASH", 4)
        body: list[str] = []
        if start:
            body.append(_symbol_row(vma, start))
        body += patterns
        addr = vma
        for _ in range(len(self.objects) * per_100 // 100):
            size = 8 if input_name != ".init_array" else 4
            body += _input_row(input_name, addr, size, self._next_object())
            addr += size
        if end:
            body.append(_symbol_row(addr, end))
        self.out += self._header(sec, vma, addr - vma)
        self.out += body

    def _emit_heap(self, sec: OutSection) -> None:
        vma = self._place("RAM", 8)
        size = HEAP_SIZE + STACK_SIZE
        body = [
            _symbol_row(vma, ". = ALIGN (0x8)"),
            _symbol_row(vma, "PROVIDE (end = .)"),
            _symbol_row(vma, "PROVIDE (_end = .)"),
            _symbol_row(vma + HEAP_SIZE, ". = (. + _Min_Heap_Size)"),
            _symbol_row(vma + size, ". = (. + _Min_Stack_Size)"),
            _fill_row(vma, size),
            _symbol_row(vma + size, ". = ALIGN (0x8)"),
        ]
        self.out += self._header(sec, vma, size)
        self.out += body

    def _discard_and_info(self) -> None:
        """``/DISCARD/`` and the sections that take no target memory (debug info)."""
        self.out += ["", "/DISCARD/", " libc.a(*)", " libm.a(*)", " libgcc.a(*)"]
        own = [obj for obj in self.objects if not obj.startswith("/")]
        for name in INFO_SECTIONS:
            if name == ".comment":
                size, body = self._comment_rows(own[:8])
            elif name == ".ARM.attributes":
                size, body = self._info_rows(name, self.objects, 0x20, 0x34)
            else:
                size, body = self._info_rows(name, own, 0x40, 0x4000)
            self.out += ["", *_row(name, f"0x{0:016x} {size:#10x}")]
            self.out += body

    def _info_rows(self, name: str, users: list[str], low: int, high: int) -> tuple[int, list[str]]:
        """One row per object, packed from address 0; returns the total size and the rows."""
        body = [f" *({name})"]
        addr = 0
        for obj in users:
            size = low + int(self.rng.random() * (high - low + 1))
            body += _input_row(name, addr, size, obj)
            addr += size
        return addr, body

    @staticmethod
    def _comment_rows(users: list[str]) -> tuple[int, list[str]]:
        """The compiler banner: identical strings merge, so only the first copy keeps bytes."""
        body = [" *(.comment)"]
        for index, obj in enumerate(users):
            addr, size = (0, COMMENT_SIZE) if index == 0 else (COMMENT_SIZE, 0)
            body += _input_row(".comment", addr, size, obj)
            body.append(f"{' ' * 34} {COMMENT_SIZE + 1:#10x} (size before relaxing)")
        return COMMENT_SIZE, body


def _write(path: Path, symbols: int, sections: int, seed: int) -> int:
    if sections < MIN_SECTIONS:
        raise ValueError(f"sections must be at least {MIN_SECTIONS}, got {sections}")
    if symbols < 0:
        raise ValueError(f"symbols must not be negative, got {symbols}")
    builder = _MapBuilder(symbols, sections, seed)
    with path.open("w", encoding="ascii", newline="\n") as fh:
        return builder.write(fh)


def generate(path: str | Path, symbols: int = 200000, sections: int = 2000, seed: int = 0) -> None:
    """Write a GNU ld map with ``symbols`` symbol rows and ``sections`` output sections."""
    _write(Path(path), symbols, sections, seed)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_path", type=Path, help="map file to write")
    parser.add_argument("--symbols", type=int, default=200000, help="symbol rows (default 200000)")
    parser.add_argument("--sections", type=int, default=2000, help="output sections (default 2000)")
    parser.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    args = parser.parse_args(argv)
    start = time.perf_counter()
    try:
        lines = _write(args.out_path, args.symbols, args.sections, args.seed)
    except ValueError as exc:
        parser.error(str(exc))
    size = args.out_path.stat().st_size
    elapsed = time.perf_counter() - start
    print(
        f"{args.out_path}: {size:,} bytes ({size / 1e6:.2f} MB, {size / 2**20:.2f} MiB), "
        f"{lines:,} lines in {elapsed:.2f} s"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
