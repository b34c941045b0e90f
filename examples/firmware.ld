/* Linker script for the Quelmark demo firmware:
 * STM32F4-class Cortex-M4, 512 KiB flash, 128 KiB SRAM. */

ENTRY(Reset_Handler)

/* Reserved RAM; the link fails if these no longer fit. */
_Min_Heap_Size  = 0x2000;   /*  8 KiB */
_Min_Stack_Size = 0x1000;   /*  4 KiB */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

/* Initial stack pointer: top of RAM, stack grows down. */
_estack = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
  .isr_vector : {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } > FLASH

  .text : {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.glue_7)
    *(.glue_7t)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } > FLASH

  .rodata : {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    . = ALIGN(4);
  } > FLASH

  .ARM.exidx : {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  /* Load address of the initialised data image in flash. */
  _sidata = LOADADDR(.data);

  .data : {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH

  .bss : {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } > RAM

  .heap (NOLOAD) : {
    . = ALIGN(8);
    end = .;
    PROVIDE(_end = .);
    __heap_start__ = .;
    . = . + _Min_Heap_Size;
    __heap_end__ = .;
  } > RAM

  ._stack (NOLOAD) : {
    . = ALIGN(8);
    __stack_limit__ = .;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } > RAM

  /* The stack is used from the top of RAM downwards; make sure the space
   * reserved above still ends below it. */
  ASSERT(__stack_limit__ + _Min_Stack_Size <= _estack, "RAM overflow: heap and stack do not fit")

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
