#!/bin/sh
# Runs a Windows program under Wine in one prefix that every run reuses
# ($CUSDLL_WINEPREFIX, else build-wine-prefix in the tree), quietly.  The
# cross-built tests run through this (CMAKE_CROSSCOMPILING_EMULATOR).
root=$(cd "$(dirname "$0")/.." && pwd)
WINEPREFIX=${CUSDLL_WINEPREFIX:-$root/build-wine-prefix}
WINEDEBUG=${WINEDEBUG:--all}
WINEARCH=win32
export WINEPREFIX WINEDEBUG WINEARCH
exec wine "$@"
