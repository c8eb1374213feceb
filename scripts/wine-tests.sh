#!/usr/bin/env bash
# Builds the 32-bit Windows configuration (cusdll.dll, cmake/i686-w64-mingw32.cmake)
# in BUILD_DIR and runs its tests under Wine: the test suite in one Wine
# process (tests/win/excluded.txt names what it leaves out, and why), the
# DLL's export table, a C host loading and unloading the DLL, a host built
# with another default calling convention, and the zip package.
#
# Usage: scripts/wine-tests.sh BUILD_DIR [--junit FILE] [--profile ce]
#   --junit FILE  ctest's JUnit report; the suite's own per-case report is
#                 BUILD_DIR/wine-suite.xml
#   --profile ce  the DLL built with the CE profile (CUSDLL_WIN_PROFILE=ce):
#                 only the calls the CE DLL makes, so the CE code paths run
# Exit status non-zero when the build or any test failed.  The Wine prefix
# is made once and reused ($CUSDLL_WINEPREFIX, else build-wine-prefix in
# the tree).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [--junit FILE] [--profile ce]" >&2; exit 2; }
build=$1
shift
junit=()
profile=desktop
while [ $# -gt 0 ]; do
  case $1 in
  --junit)
    [ $# -ge 2 ] || { echo "--junit needs a file" >&2; exit 2; }
    junit=(--output-junit "$(realpath -m "$2")")
    shift 2 ;;
  --profile)
    [ $# -ge 2 ] && { [ "$2" = ce ] || [ "$2" = desktop ]; } || { echo "--profile takes ce or desktop" >&2; exit 2; }
    profile=$2
    shift 2 ;;
  *) echo "usage: $0 BUILD_DIR [--junit FILE] [--profile ce]" >&2; exit 2 ;;
  esac
done
jobs=${JOBS:-${CUSDLL_JOBS:-4}}

start=$(date +%s)
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUSDLL_WIN_PROFILE="$profile" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$jobs"
built=$(date +%s)
# The prefix is made before the tests start, not by several of them at once.
"$root/scripts/wine-run.sh" wineboot -i >/dev/null 2>&1 || true
status=0
(cd "$build" && ctest -j"$jobs" --output-on-failure "${junit[@]}") || status=$?
end=$(date +%s)
echo "wine-tests: build $((built - start)) s, tests $((end - built)) s"
exit $status
