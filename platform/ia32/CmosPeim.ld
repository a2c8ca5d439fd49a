/* Sections of the PE32 PEIM. Only code, read-only data and base relocations
   are kept: the module executes in place and imports nothing, so MinGW's
   empty import table and its run-time support sections are dropped. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + (__section_alignment__ < 0x1000 ? . : __section_alignment__) :
  {
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
  }
  .rdata BLOCK(__section_alignment__) :
  {
    *(.rdata)
    *(SORT(.rdata$*))
  }
  /* Kept only so that the image check sees any writable data the code defines. */
  .data BLOCK(__section_alignment__) :
  {
    *(.data)
    *(.data$*)
  }
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss)
    *(.bss$*)
    *(COMMON)
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
  /DISCARD/ :
  {
    *(.idata*)
    *(.edata)
    *(.CRT*)
    *(.tls*)
    *(.ctors*)
    *(.dtors*)
    *(.comment)
    *(.eh_frame*)
    *(.pdata*)
    *(.xdata*)
    *(.debug*)
    *(.drectve)
    *(.note*)
    *(.gnu.lto_*)
  }
}
