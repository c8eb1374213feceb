# The Windows build (cmake/i686-w64-mingw32.cmake): cusdll.dll and its
# import library, the test suite under Wine, and the zip package.

if(CUSDLL_TESTS)
  enable_testing()
  add_subdirectory(tests/win)
  # The Win32 host of the end-to-end run (scripts/wine-host-tests.sh).
  add_subdirectory(tests/win-host)
endif()

# ---- The zip package (cpack -G ZIP) -----------------------------------------
# The DLL, its symbols, import library and .def file, the header, the guide,
# a readme for Windows integrators and the licence, in one folder.
install(TARGETS cusdll RUNTIME DESTINATION . COMPONENT dll ARCHIVE DESTINATION . COMPONENT dll)
install(FILES src/host/cusdll.def include/cusdll.h doc/integrating.md doc/README-Windows.txt
  ${CMAKE_BINARY_DIR}/cusdll.dll.debug DESTINATION . COMPONENT dll)
install(FILES cmake/deb/copyright DESTINATION . COMPONENT dll RENAME LICENSE.txt)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME cusdll)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win32)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL dll)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The DLL without its debugging sections (about 240 KB instead of 1.3 MB).
set(CPACK_STRIP_FILES ON)
include(CPack)
