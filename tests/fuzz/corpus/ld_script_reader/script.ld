MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 512K /* c */
  RAM (xrw) : ORIGIN = 0x20000000, LENGTH = 0x0001_0000
  BAD : ORIGIN = ORIGIN(RAM) + 4, LENGTH = 1M - 16K
}
SECTIONS
{
  .text : { *(.text*) } > FLASH
  .data : AT (ADDR(.text)) {
  } > RAM AT > FLASH
  /* open
  MEMORY
}
.x :{ } > R
