# Compile and link options of every PE32 PEIM the project builds with MinGW:
# the shipped CMOS PEIM, the consumer example and the OVMF test PEIMs.
# Included by the top-level CMakeLists.txt for the IA32 build.
set(CMOS_IA32_PEIM_FLAGS
  -ffreestanding -nostdlib -fno-asynchronous-unwind-tables
  -fno-stack-protector
  # Smallest code (44 bytes under -Os here): the module's time goes to the ports.
  # Without merging the tails of similar blocks (which costs the merged blocks
  # jumps and register moves here), 20 bytes less; without turning branches
  # into conditional moves and flag arithmetic, 4 more.
  -Oz -fno-tree-tail-merge -fno-if-conversion
  # No x87, MMX or SSE code from the compiler: x87 code would destroy MM7.
  -mgeneral-regs-only
  # Byte loops stay loops instead of becoming memcpy/memset calls.
  -fno-tree-loop-distribute-patterns
  # Frames over 4 KiB would call a stack probe from the C runtime.
  -mno-stack-arg-probe
  -fno-ident
  # Smaller frames and code, decided by the flash and stack report: 4-byte
  # stack alignment (all IA32 firmware guarantees; no SSE code needs more), no
  # frame pointer, and the module optimised with its primitives as one program
  # at link time, so that IN and OUT are inlined and single callers absorb
  # their callees. Data keeps the alignment its types need and no more: GCC
  # would place an array of 32 bytes or more (the checksum table) on a 32-byte
  # boundary for the cache, which costs padding in flash and gains nothing for
  # code that reads the table from flash one 16-bit entry at a time.
  -mpreferred-stack-boundary=2 -fomit-frame-pointer -flto -malign-data=abi)
set(CMOS_IA32_COMPILE_FLAGS -fno-exceptions -fno-rtti ${CMOS_IA32_PEIM_FLAGS})
set(CMOS_IA32_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CmosPeim.ld)
set(CMOS_IA32_LINK_FLAGS
  -nostdlib
  # EFI boot service driver, relocatable (each image is linked at base 0 and
  # placed by the firmware volume), with no padding between file and memory layout.
  -Wl,--subsystem,11 -Wl,--enable-reloc-section
  -Wl,--file-alignment,0x20 -Wl,--section-alignment,0x20
  -Wl,-T,${CMOS_IA32_LINKER_SCRIPT})

# cmos_add_peim(TARGET ENTRY SOURCE...): a PEIM of the project other than the
# CMOS PEIM, with the same options and entry point ENTRY, built as TARGET.efi.
# It must keep no writable data either: before permanent memory it executes
# in place from the firmware volume.
function(cmos_add_peim Target Entry)
  add_executable(${Target} ${ARGN})
  target_include_directories(${Target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${Target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
    -Wall -Wextra -Werror ${CMOS_IA32_PEIM_FLAGS})
  target_link_options(${Target} PRIVATE ${CMOS_IA32_PEIM_FLAGS} ${CMOS_IA32_LINK_FLAGS} -Wl,--image-base,0
                      -Wl,-e,_${Entry})
  set_target_properties(${Target} PROPERTIES SUFFIX .efi RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                        LINK_DEPENDS ${CMOS_IA32_LINKER_SCRIPT})
endfunction()
