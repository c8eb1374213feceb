# Toolchain file for the Windows CE build on ARM: cusdll.dll for CE 6/7
# head units, with Debian's clang-14 and lld-14.
#
# clang emits ARMv7 Thumb-2 code for Windows targets; the DLL is linked
# without any C runtime of the toolchain (-nostdlib) against one import
# library made from the coredll export list in cmake/wince/, so a call to
# anything CE does not provide fails the link.  scripts/wince-pe-check.sh
# then reads the PE's header, imports, exports and relocations.
#
# The Win32 declarations come from the mingw-w64 headers (the same ones the
# x86 build compiles against) and the header-only parts of the C++ library
# (<atomic>, <type_traits>) from the mingw-w64 GCC's libstdc++; nothing of
# either is linked.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_SYSTEM_VERSION 6.0)
set(CUSDLL_WINCE ON CACHE BOOL "Windows CE build" FORCE)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET thumbv7-w64-windows-gnu)
set(CMAKE_CXX_COMPILER_TARGET thumbv7-w64-windows-gnu)
set(CMAKE_AR llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-14 CACHE FILEPATH "")
set(CMAKE_DLLTOOL llvm-dlltool-14 CACHE FILEPATH "")
# No test program can run here: try_compile builds a library, not a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(_cusdll_mingw_cxx /usr/lib/gcc/i686-w64-mingw32/12-posix/include/c++)
# Floating point on VFPv3 with 16 double registers, no NEON: the least an
# ARMv7 CE unit has, and all that a kernel saving only d0-d15 at a thread
# switch keeps (clang's Windows default uses d16-d31 too).
set(_cusdll_fpu "-mfpu=vfpv3-d16")
set(CMAKE_C_FLAGS_INIT "${_cusdll_fpu} -isystem /usr/i686-w64-mingw32/include")
# Function-local statics keep their thread-safe guards: the guard calls are
# the module's own (src/platform/wince/pl_wince_guard.cpp).
set(CMAKE_CXX_FLAGS_INIT "${_cusdll_fpu} -nostdinc++ -isystem ${_cusdll_mingw_cxx} -isystem ${_cusdll_mingw_cxx}/i686-w64-mingw32 -isystem /usr/i686-w64-mingw32/include -fno-exceptions -fno-rtti -Wno-unused-command-line-argument")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
