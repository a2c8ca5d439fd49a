# fwimage in the build: FFS files of the project's PEIMs and DXE drivers. Included by the
# top-level CMakeLists.txt for the IA32 build.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CMOS_FWIMAGE ${CMAKE_CURRENT_LIST_DIR}/fwimage.py)
file(GLOB CMOS_FWIMAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fwimage/*.py)

set(CMOS_ACCESS_PPI_GUID_TEXT 13CFE225-E07B-40F3-9703-EBE99318766E)
set(CMOS_MEMORY_DISCOVERED_PPI_GUID_TEXT F894643D-C449-42D1-8EA8-85BDD8C65BDE)
# DXE architectural protocols a driver that reaches UEFI variables waits for.
set(CMOS_VARIABLE_ARCH_PROTOCOL_GUID_TEXT 1E5668E2-8481-11D4-BCF1-0080C73C8881)
set(CMOS_VARIABLE_WRITE_ARCH_PROTOCOL_GUID_TEXT 6441F818-6362-4E44-B570-7DBA31DD2453)

# cmos_add_ffs(OUTPUT GUID UI PEIM_TARGET [DEPEX_PPI_GUID...]): the PEIM file
# OUTPUT named GUID and UI, holding the image of PEIM_TARGET without its
# symbol table; its dependency expression is the AND of the PPIs, TRUE for none.
function(cmos_add_ffs Output Guid Ui Peim)
  set(depex)
  foreach(ppi ${ARGN})
    list(APPEND depex --depex-ppi ${ppi})
  endforeach()
  add_custom_command(OUTPUT ${Output}
    COMMAND ${Python3_EXECUTABLE} ${CMOS_FWIMAGE} ffs --name ${Guid} --ui ${Ui} --pe32 $<TARGET_FILE:${Peim}>
            --strip ${depex} -o ${Output}
    DEPENDS ${Peim} ${CMOS_FWIMAGE} ${CMOS_FWIMAGE_SOURCES}
    VERBATIM)
  add_custom_target(${Ui}_ffs ALL DEPENDS ${Output})
endfunction()

# cmos_add_driver_ffs(OUTPUT GUID UI DRIVER_TARGET [DEPEX EXPRESSION] [PROTOCOL_GUID...]):
# the DXE driver file (type DRIVER) OUTPUT named GUID and UI, holding the
# image of DRIVER_TARGET without its symbol table, its PE32 section on the
# image's section alignment. Its DXE dependency expression is EXPRESSION in
# words (fwimage ffs --depex), else the AND of the protocols, TRUE for none.
function(cmos_add_driver_ffs Output Guid Ui Driver)
  cmake_parse_arguments(PARSE_ARGV 4 ARG "" "DEPEX" "")
  set(depex)
  if(DEFINED ARG_DEPEX)
    if(ARG_UNPARSED_ARGUMENTS)
      message(FATAL_ERROR "cmos_add_driver_ffs(${Ui}): DEPEX and protocol GUIDs both given")
    endif()
    set(depex --depex ${ARG_DEPEX})
  endif()
  foreach(protocol ${ARG_UNPARSED_ARGUMENTS})
    list(APPEND depex --depex-protocol ${protocol})
  endforeach()
  add_custom_command(OUTPUT ${Output}
    COMMAND ${Python3_EXECUTABLE} ${CMOS_FWIMAGE} ffs --type driver --name ${Guid} --ui ${Ui}
            --pe32 $<TARGET_FILE:${Driver}> --strip ${depex} -o ${Output}
    DEPENDS ${Driver} ${CMOS_FWIMAGE} ${CMOS_FWIMAGE_SOURCES}
    VERBATIM)
  add_custom_target(${Ui}_ffs ALL DEPENDS ${Output})
endfunction()
