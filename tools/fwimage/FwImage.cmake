# fwimage in the build: FFS files of the project's PEIMs. Included by the
# top-level CMakeLists.txt for the IA32 build.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CMOS_FWIMAGE ${CMAKE_CURRENT_LIST_DIR}/fwimage.py)
file(GLOB CMOS_FWIMAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fwimage/*.py)

set(CMOS_ACCESS_PPI_GUID_TEXT 13CFE225-E07B-40F3-9703-EBE99318766E)
set(CMOS_MEMORY_DISCOVERED_PPI_GUID_TEXT F894643D-C449-42D1-8EA8-85BDD8C65BDE)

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
