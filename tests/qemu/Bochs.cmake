# The emulated-PC boot on Bochs, the platform with all 256 bytes of CMOS: the
# test kernel and the PEIM on a GRUB i386-pc CD, every check on a damaged
# image with a pattern in its upper bank, and the power cycles with the
# battery in (emulated_boot.py writes their CDs and image files itself).
find_program(CMOS_BOCHS NAMES bochs REQUIRED)
find_program(CMOS_GRUB_MKRESCUE NAMES grub-mkrescue REQUIRED)
find_program(CMOS_XORRISO NAMES xorriso REQUIRED)
find_file(CMOS_GRUB_I386_PC multiboot.mod PATHS /usr/lib/grub/i386-pc NO_DEFAULT_PATH REQUIRED)

set(CMOS_BOCHS_CD ${CMAKE_CURRENT_BINARY_DIR}/bochs-checks.iso)
add_custom_command(OUTPUT ${CMOS_BOCHS_CD}
  COMMAND ${Python3_EXECUTABLE} ${CMOS_EMULATED_BOOT} make-cd --kernel ${CMOS_TEST_KERNEL}
          --peim $<TARGET_FILE:cmos_peim> --args "platform=bochs run=checks" --out ${CMOS_BOCHS_CD}
  DEPENDS ${CMOS_TEST_KERNEL} cmos_peim ${CMOS_EMULATED_BOOT}
  VERBATIM)
add_custom_target(cmos_bochs_cd ALL DEPENDS ${CMOS_BOCHS_CD})

add_test(NAME emulated_boot_bochs
  COMMAND ${Python3_EXECUTABLE} ${CMOS_EMULATED_BOOT} bochs --emulator ${CMOS_BOCHS} --kernel ${CMOS_TEST_KERNEL}
          --peim $<TARGET_FILE:cmos_peim> --cd ${CMOS_BOCHS_CD} --work ${CMAKE_CURRENT_BINARY_DIR}/bochs)
add_test(NAME bochs_power_cycles
  COMMAND ${Python3_EXECUTABLE} ${CMOS_EMULATED_BOOT} bochs --emulator ${CMOS_BOCHS} --kernel ${CMOS_TEST_KERNEL}
          --peim $<TARGET_FILE:cmos_peim> --power-cycles --work ${CMAKE_CURRENT_BINARY_DIR}/bochs-power-cycles)
# Bochs keeps emulated time apart from the host's (sync=none), so a loaded
# machine only slows these down: 6 and 29 s alone, 62 and 226 s on two cores
# shared with the other ia32 tests and other work.
set_tests_properties(emulated_boot_bochs PROPERTIES TIMEOUT 300)
set_tests_properties(bochs_power_cycles PROPERTIES TIMEOUT 900)
