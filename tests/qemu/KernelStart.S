/* Multiboot entry of the emulated-boot test kernel: a flat GDT (multiboot
   leaves GDTR undefined), a stack, then KernelMain(magic, info). */
#define MULTIBOOT_MAGIC  0x1BADB002
#define MULTIBOOT_FLAGS  0x00000001   /* modules on page boundaries */

  .section .multiboot, "a"
  .align 4
  .long MULTIBOOT_MAGIC
  .long MULTIBOOT_FLAGS
  .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

  .section .rodata
  .align 8
gdt:
  .quad 0
  .quad 0x00CF9A000000FFFF   /* 0x08: code, base 0, 4 GiB, 32-bit */
  .quad 0x00CF92000000FFFF   /* 0x10: data, base 0, 4 GiB */
gdt_descriptor:
  .word gdt_descriptor - gdt - 1
  .long gdt

  .section .bss
  .align 16
stack_bottom:
  .skip 65536
stack_top:

  .text
  .globl _start
_start:
  cli
  lgdt gdt_descriptor
  ljmp $0x08, $1f
1:
  movw $0x10, %cx
  movw %cx, %ds
  movw %cx, %es
  movw %cx, %fs
  movw %cx, %gs
  movw %cx, %ss
  movl $stack_top, %esp
  pushl %ebx
  pushl %eax
  call KernelMain
2:
  hlt
  jmp 2b

  .section .note.GNU-stack, "", @progbits
