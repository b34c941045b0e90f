"""A straightforward Python reading of the component grouping, with the host's
glob: each group's names and objects are collected in sets and sorted once at
the end. The tests hold the native module to it on generated symbols, and the
benchmark measures the native module against it."""

from __future__ import annotations

import re
from fnmatch import fnmatchcase
from typing import Any

SCOPE_ALIASES = {
    "object": "object",
    "obj": "object",
    "archive": "archive",
    "ar": "archive",
    "compilation_unit": "compilation_unit",
    "unit": "compilation_unit",
    "source": "source",
    "src": "source",
    "symbol": "symbol",
    "sym": "symbol",
    "section": "section",
    "sec": "section",
}

DEFAULT_GROUP_PATTERNS = {
    "Drivers": ("*driver*", "*drv*", "*hal*"),
    "RTOS": ("*freertos*", "*cmsis_os*", "*rtos*", "*threadx*", "*zephyr*"),
    "Middleware": ("*mbedtls*", "*lwip*", "*fatfs*", "*usb*", "*middleware*"),
    "Startup": ("symbol:__vectors*", "*startup*", "*crt0*"),
    "Application": ("*app/*", "*application/*", "*main*"),
}

RAM_REGION_CATEGORIES = {"ram", "tcm", "retention", "external_ram"}
FLASH_REGION_CATEGORIES = {"flash", "external_flash"}
RAM_SECTION_TOKENS = {
    "data", "sdata", "tdata", "bss", "sbss", "tbss", "heap", "stack", "noinit", "noload",
    "ram", "sram", "tcm", "dtcm", "itcm", "retention", "cacheable", "shareable", "shared",
}  # fmt: skip


def symbol_values(symbol: Any) -> dict[str, str]:
    return {
        "object": (symbol.object_file or "").lower(),
        "archive": (symbol.archive or "").lower(),
        "compilation_unit": (symbol.compilation_unit or "").lower(),
        "source": (symbol.source_file or "").lower(),
        "symbol": symbol.name.lower(),
        "section": (symbol.section_name or "").lower(),
    }


def pattern_matches(values: dict[str, str], pattern: str) -> bool:
    p = pattern.strip().lower()
    if not p:
        return False
    if ":" in p:
        word, expression = p.split(":", 1)
        scope = SCOPE_ALIASES.get(word.strip())
        if scope is None:
            return False
        value = values[scope]
        return bool(value) and fnmatchcase(value, expression)
    return any(value and fnmatchcase(value, p) for value in values.values())


def match_group(values: dict[str, str], group_patterns: Any) -> tuple[str, Any] | None:
    for name, patterns in group_patterns.items():
        for pattern in patterns:
            if pattern_matches(values, pattern):
                return name, patterns
    return None


def normalize_ownership_label(value: str | None) -> str:
    if not value:
        return ""
    t = value.strip().replace("\\", "/")
    if not t:
        return ""
    if "/" in t:
        t = t.rsplit("/", 1)[1]
    return t.strip()


def ownership_component_name(symbol: Any) -> str | None:
    for value in (symbol.object_file, symbol.archive, symbol.compilation_unit, symbol.source_file):
        label = normalize_ownership_label(value)
        if label:
            return label
    return None


def resolve_group_name(symbol: Any, group_patterns: Any) -> tuple[str, Any]:
    values = symbol_values(symbol)
    hit = match_group(values, group_patterns)
    if hit:
        return hit
    if group_patterns:
        return "Unassigned", ("*",)
    hit = match_group(values, DEFAULT_GROUP_PATTERNS)
    if hit:
        return hit
    label = ownership_component_name(symbol)
    if label:
        return label, ("object:" + label,)
    return "Unassigned", ("*",)


def identifier_tokens(value: str) -> set[str]:
    return {token for token in re.split(r"[^a-z0-9]+", value.lower()) if token}


def symbol_targets_ram(symbol: Any, section_category_by_name: Any) -> bool:
    s = (symbol.section_name or "").strip()
    if section_category_by_name and s:
        category = str(section_category_by_name.get(s, "")).strip().lower()
        if category in RAM_REGION_CATEGORIES:
            return True
        if category in FLASH_REGION_CATEGORIES:
            return False
    return bool(identifier_tokens(s) & RAM_SECTION_TOKENS)


def group_symbols_by_component(
    symbols: Any, config: Any, section_category_by_name: Any = None
) -> list[Any]:
    from quelmark.domain import ComponentGroup

    groups = {
        name: ComponentGroup(name=name, matching_rules=patterns)
        for name, patterns in config.groups.items()
    }
    if "Unassigned" not in groups:
        groups["Unassigned"] = ComponentGroup(name="Unassigned", matching_rules=("*",))
    names = {name: set() for name in groups}
    objects = {name: set() for name in groups}
    for symbol in symbols:
        name, rules = resolve_group_name(symbol, config.groups)
        group = groups.get(name)
        if group is None:
            group = groups[name] = ComponentGroup(name=name, matching_rules=rules)
            names[name], objects[name] = set(), set()
        names[name].add(symbol.name)
        if symbol.object_file:
            objects[name].add(symbol.object_file)
        if symbol_targets_ram(symbol, section_category_by_name):
            group.total_ram += symbol.size
        else:
            group.total_flash += symbol.size
    for name, group in groups.items():
        group.symbols = tuple(sorted(names[name]))
        group.objects = tuple(sorted(objects[name]))
    return sorted(groups.values(), key=lambda group: group.name)
