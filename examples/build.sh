#!/bin/sh
# Rebuild the demo firmware from source with the ARM GNU cross toolchain
# (Debian: gcc-arm-none-eabi). Writes firmware.elf, firmware.map and
# firmware.size.txt next to this script; objects go to build/obj/, which is
# not kept in git.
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
LDFLAGS="$CPUFLAGS -nostdlib -nostartfiles -T firmware.ld \
  -Wl,--gc-sections -Wl,-Map=firmware.map"

SOURCES="src/startup.c src/main.c src/uart.c src/ringbuf.c"

rm -rf build
mkdir -p build/obj

OBJECTS=""
for src in $SOURCES; do
    obj="build/obj/$(basename "$src" .c).o"
    $CC $CFLAGS -c "$src" -o "$obj"
    OBJECTS="$OBJECTS $obj"
done

$CC $LDFLAGS $OBJECTS -o firmware.elf

"${CROSS}size" -A -x firmware.elf > firmware.size.txt
"${CROSS}size" firmware.elf
