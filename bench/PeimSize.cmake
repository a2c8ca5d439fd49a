# Flash and stack report of the PE32 PEIM (code, read-only data, relocations,
# whole image, peak stack of the entry and of each PPI operation), and its
# budgets as a test. Included by the IA32 build after the image's targets.
# The frames come from -fstack-usage; with link-time optimisation the final
# code is generated at link time, so the link writes them as well.
# The report demangles with the host's binutils (c++filt): required with the
# platform tests, and skipped with a message by a build of the artifacts alone
# on a machine without it.
find_program(CMOS_CXXFILT c++filt)
if(NOT CMOS_CXXFILT)
  if(CMOS_BUILD_PLATFORM_TESTS)
    message(FATAL_ERROR "c++filt (binutils) not found: the PEIM's flash and stack report needs it")
  endif()
  message(STATUS "The PEIM's flash and stack report skipped: c++filt (binutils) not found")
  return()
endif()
target_compile_options(cmos_pei PRIVATE -fstack-usage)
target_compile_options(cmos_peim PRIVATE -fstack-usage)
target_link_options(cmos_peim PRIVATE -fstack-usage)

set(CMOS_SIZE_REPORT ${CMAKE_BINARY_DIR}/CmosPei.size.txt)
set(CMOS_SIZE_REPORT_COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/size-report.sh
    $<TARGET_FILE:cmos_peim> ${CMAKE_BINARY_DIR} ${CMAKE_OBJDUMP})
add_custom_command(OUTPUT ${CMOS_SIZE_REPORT}
  COMMAND ${CMOS_SIZE_REPORT_COMMAND} --out ${CMOS_SIZE_REPORT}
  DEPENDS cmos_peim ${PROJECT_SOURCE_DIR}/scripts/size-report.sh
  VERBATIM)
add_custom_target(cmos_peim_size_report ALL DEPENDS ${CMOS_SIZE_REPORT})
add_test(NAME peim_flash_and_stack_budgets COMMAND ${CMOS_SIZE_REPORT_COMMAND} --budget)
