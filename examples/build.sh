#!/bin/sh
# Rebuild the demo firmware from source with the ARM GNU cross toolchain
# (Debian: gcc-arm-none-eabi). Writes firmware.elf, firmware.map and
# firmware.size.txt next to this script, and the same three files of the
# previous release (a smaller trace buffer) under baseline/, which the build
# comparison demo diffs against; objects go to build/, which is not kept in git.
#
# Everything is compiled with paths relative to this directory and without
# debug info, so the generated map and ELF do not depend on where the
# checkout lives and rebuild byte for byte.
set -eu

cd "$(dirname "$0")"

CROSS=${CROSS:-arm-none-eabi-}
CC="${CROSS}gcc"

CPUFLAGS="-mcpu=cortex-m4 -mthumb -mfloat-abi=soft"
CFLAGS="$CPUFLAGS -std=c11 -Os -ffreestanding -ffunction-sections -fdata-sections \
  -fno-tree-loop-distribute-patterns -Wall -Wextra -Werror"
LDFLAGS="$CPUFLAGS -nostdlib -nostartfiles -T firmware.ld -Wl,--gc-sections"

SOURCES="src/startup.c src/main.c src/uart.c src/ringbuf.c"

# build OUTDIR EXTRA_CFLAGS: one build of the firmware into OUTDIR.
build() {
    out=$1
    objdir=build/obj${2:+-variant}
    mkdir -p "$out" "$objdir"
    objects=""
    for src in $SOURCES; do
        obj="$objdir/$(basename "$src" .c).o"
        $CC $CFLAGS $2 -c "$src" -o "$obj"
        objects="$objects $obj"
    done
    elf=firmware.elf
    [ "$out" = . ] || elf="$out/firmware.elf"
    $CC $LDFLAGS -Wl,-Map="$out/firmware.map" $objects -o "$elf"
    "${CROSS}size" -A -x "$elf" > "$out/firmware.size.txt"
    "${CROSS}size" "$elf"
}

rm -rf build
build . ""
build baseline "-DTRACE_SAMPLES=2048u"
