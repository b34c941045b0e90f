"""The ELF reader's section-name scan over a generated 64 MB image, against the
host bytes pattern's finditer over the same bytes."""

from __future__ import annotations

import random
from pathlib import Path

from bench.harness import OUT_DIR, best_of, report

SIZE = 64 * 1024 * 1024
NAMES = b"\x00".join(
    [
        b".text",
        b".text.startup",
        b".rel.text",
        b".data",
        b".data.rel.ro",
        b".bss",
        b".tbss",
        b".rodata.str1.1",
        b".init_array",
        b".fini_array",
        b".vectors",
        b".debug_info",
    ]
)


def large_image() -> Path:
    """A 64 MB image: an ELF identification, then code-like random bytes with a
    string table of section names every megabyte. Made once under bench/out/."""
    path = OUT_DIR / "image_64mb.elf"
    if not path.exists():
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        rng = random.Random(0)
        chunk = 1024 * 1024
        with path.open("wb") as out:
            out.write(b"\x7fELF\x01\x01\x01" + bytes(9))
            written = 16
            while written < SIZE:
                body = rng.randbytes(chunk - len(NAMES) - 2) + b"\x00" + NAMES + b"\x00"
                body = body[: SIZE - written]
                out.write(body)
                written += len(body)
    return path


def host_pattern(data: bytes) -> list[str]:
    from quelmark.parsers.elf_reader import _PRINTABLE_SECTION_NAME

    return sorted({m.group().decode("ascii") for m in _PRINTABLE_SECTION_NAME.finditer(data)})


def read_image(path: Path):
    from quelmark.parsers.elf_reader import ELFParser
    from quelmark.parsers.models import ToolchainKind

    return ELFParser().parse(path, toolchain=ToolchainKind.UNKNOWN)


def main() -> None:
    path = large_image()
    size_mb = path.stat().st_size / 1e6
    reader_s, result = best_of(5, lambda: read_image(path))
    data = path.read_bytes()
    baseline_s, names = best_of(2, lambda: host_pattern(data))
    assert names == result.raw_tree["guessed_sections"]
    print(f"ELF reader: {path.name} ({size_mb:.1f} MB, {len(names)} section names)")
    report("reader (file read and scan)", reader_s, baseline_s, "baseline: host pattern finditer")
    print(f"{'reader throughput':<44} {size_mb / reader_s:9.1f} MB/s")
    print(f"{'baseline throughput':<44} {size_mb / baseline_s:9.1f} MB/s")


if __name__ == "__main__":
    main()
