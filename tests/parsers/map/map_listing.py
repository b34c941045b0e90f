"""Each memory region's bytes, added up by hand from a GNU ld map's own listing.

Written apart from the reader, the way an engineer reads a map: the regions of
the "Memory Configuration" block, the output sections of the memory-map block
(first-column names, with or without the dot, a name alone on its line joined
with the numbers on the next), each section counted in the first region that
holds its address, unless the image does not load it.
"""

from gnu_map_reference import is_non_loaded

NAME_START = "._abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


def _is_hex(token):
    return token.startswith("0x") and len(token) > 2


def _regions(lines):
    regions = {}
    for line in lines:
        fields = line.split()
        if len(fields) < 3 or not (_is_hex(fields[1]) and _is_hex(fields[2])):
            continue
        if not fields[0].startswith("*") and int(fields[2], 16):
            regions.setdefault(fields[0], (int(fields[1], 16), int(fields[2], 16)))
    return regions


def _sections(lines):
    """(name, vma, size) of each output section the listing shows."""
    wrapped = None
    for line in lines:
        if wrapped and line[:1].isspace():
            fields = [wrapped, *line.split()]
        elif line[:1] in NAME_START and line[:1]:
            fields = line.split()
        else:
            fields = []
        wrapped = fields[0] if len(fields) == 1 else None
        if len(fields) >= 3 and _is_hex(fields[1]) and _is_hex(fields[2]):
            yield fields[0], int(fields[1], 16), int(fields[2], 16)


def listed_region_usage(path):
    """Region name to the bytes of the loaded output sections that run there."""
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    memory = lines.index("Memory Configuration")
    listing = lines.index("Linker script and memory map")
    regions = _regions(lines[memory + 1 : listing])
    used = dict.fromkeys(regions, 0)
    for name, vma, size in _sections(lines[listing + 1 :]):
        if is_non_loaded(name):
            continue
        for region, (origin, length) in regions.items():
            if origin <= vma < origin + length:
                used[region] += size
                break
    return used
