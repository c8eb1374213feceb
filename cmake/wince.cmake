# The Windows CE build on ARM (cmake/arm-wince.cmake): the import library of
# coredll.dll made from cmake/wince/coredll.txt, a probe DLL that shows the
# toolchain's output is what a CE loader reads, and the module's DLL.
#
# Every DLL here is linked against that import library alone, so a name CE
# does not export is an undefined symbol and fails the link; each DLL is
# then marked THUMB and WINDOWS_CE_GUI (lld writes ARMNT for Thumb-2 code, which CE's
# loader does not know) and read by scripts/wince-pe-check.sh.

# Nothing of the desktop system libraries CMake adds for Windows.
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")

set(CUSDLL_COREDLL_LIST ${PROJECT_SOURCE_DIR}/cmake/wince/coredll.txt)
set(CUSDLL_COREDLL_DEF ${CMAKE_BINARY_DIR}/coredll.def)
set(CUSDLL_COREDLL_LIB ${CMAKE_BINARY_DIR}/libcoredll.a)
# The subsystem version CE 6 and 7 load; lld knows no CE subsystem, so the
# subsystem field is set after the link with the machine.
set(CUSDLL_WINCE_SUBSYSTEM "windows:6.00")

file(STRINGS ${CUSDLL_COREDLL_LIST} _cusdll_lines REGEX "^[A-Za-z_]")
set(_cusdll_def "LIBRARY coredll.dll\nEXPORTS\n")
foreach(_line IN LISTS _cusdll_lines)
  string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" _name "${_line}")
  string(APPEND _cusdll_def "    ${_name}\n")
endforeach()
file(GENERATE OUTPUT ${CUSDLL_COREDLL_DEF} CONTENT "${_cusdll_def}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CUSDLL_COREDLL_LIST})
add_custom_command(OUTPUT ${CUSDLL_COREDLL_LIB}
  COMMAND ${CMAKE_DLLTOOL} -m arm -d ${CUSDLL_COREDLL_DEF} -l ${CUSDLL_COREDLL_LIB}
  DEPENDS ${CUSDLL_COREDLL_DEF} ${CUSDLL_COREDLL_LIST}
  COMMENT "Import library of coredll.dll")
add_custom_target(coredll_import DEPENDS ${CUSDLL_COREDLL_LIB})

# One CE DLL: its sources, its module-definition file, the machine field
# set to THUMB after the link, and the PE check run on it.
function(cusdll_wince_dll target def)
  add_library(${target} SHARED ${ARGN} ${def})
  add_dependencies(${target} coredll_import)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target})
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE _WIN32_WCE=0x600 CUSDLL_WINCE=1)
  # Without the debugging sections: a device maps what it is given.
  target_link_options(${target} PRIVATE -nostdlib -Wl,--entry,DllMain -Wl,--strip-debug
    -Wl,--subsystem,${CUSDLL_WINCE_SUBSYSTEM} -Wl,--no-insert-timestamp)
  target_link_libraries(${target} PRIVATE ${CUSDLL_COREDLL_LIB})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/wince-pe-check.sh --mark-ce $<TARGET_FILE:${target}>
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/wince-pe-check.sh $<TARGET_FILE:${target}>
      --coredll ${CUSDLL_COREDLL_LIST} --exports ${def}
    VERBATIM)
endfunction()

cusdll_wince_dll(wince_probe ${PROJECT_SOURCE_DIR}/tests/wince/probe.def
  ${PROJECT_SOURCE_DIR}/tests/wince/probe.cpp ${PROJECT_SOURCE_DIR}/src/platform/wince/pl_wince_entry.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/wince/pl_wince_divide.cpp)

# The module itself: the Windows family's CE profile (src/platform/win/ce/)
# and the services the CE build carries itself (src/platform/wince/).
file(GLOB_RECURSE CUSDLL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER CUSDLL_SOURCES EXCLUDE REGEX "/src/platform/")
file(GLOB CUSDLL_WIN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/win/*.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/win/ce/*.cpp ${PROJECT_SOURCE_DIR}/src/platform/wince/*.cpp)
cusdll_wince_dll(cusdll ${PROJECT_SOURCE_DIR}/src/host/cusdll.def
  ${CUSDLL_SOURCES} ${CUSDLL_WIN_SOURCES} ${PROJECT_SOURCE_DIR}/src/platform/text/pl_wchar.cpp)
# CE's forms of what differs from desktop Windows (src/platform/win/desktop/).
target_include_directories(cusdll PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/src/platform/win/ce)
target_compile_definitions(cusdll PRIVATE CUSDLL_BUILDING)
target_compile_options(cusdll PRIVATE ${CUSDLL_WARNINGS})

# Built on request by scripts/wince-tests.sh, which expects its link to fail.
cusdll_wince_dll(wince_outside ${PROJECT_SOURCE_DIR}/tests/wince/outside.def
  ${PROJECT_SOURCE_DIR}/tests/wince/outside.cpp ${PROJECT_SOURCE_DIR}/src/platform/wince/pl_wince_entry.cpp)
set_target_properties(wince_outside PROPERTIES EXCLUDE_FROM_ALL ON)
