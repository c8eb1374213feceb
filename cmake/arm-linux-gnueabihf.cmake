# Toolchain file for the 32-bit ARM (hard-float) build on a 64-bit Debian
# host: Debian's cross compilers (g++-arm-linux-gnueabihf) and the armhf
# libraries of a multiarch install (dpkg --add-architecture armhf).
#
# Programs and tests run under qemu-arm with the multiarch armhf root (the
# default prefix "/").  The cross compilers' own sysroot
# (-L /usr/arm-linux-gnueabihf) cannot serve as the run-time root once armhf
# libraries are installed: its loader then finds the multiarch C library of
# another build and the first thread start crashes.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
