#!/usr/bin/env bash
# Builds and runs every test configuration: 64-bit, 32-bit (-m32),
# ASan+UBSan, TSan, the ALSA run through PulseAudio, and the fuzz targets
# for a short fixed time.  Usage: scripts/test-all.sh [--quick]
#   --quick   only the 64-bit build and its tests
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
quick=0
passed=0
failed=0
skipped=0
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
[ "${1:-}" = "--quick" ] && quick=1

run_suite() { # name, extra cmake args...
  local name=$1; shift
  echo "=== ${name}: configure and build"
  cmake -S "$root" -B "$root/build-ci-$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$root/build-ci-$name" -j"$jobs" >/dev/null
  echo "=== ${name}: tests"
  local rc=0
  (cd "$root/build-ci-$name" && ctest --output-on-failure -j"$jobs" --timeout 300) | tee "$summary" || rc=$?
  # "100% tests passed, 0 tests failed out of 168"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$summary" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local f t
    f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    t=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
    local k
    k=$(grep -c -E '^[[:space:]]*[0-9]+ - .*\(Skipped\)' "$summary" || true)
    passed=$((passed + t - f - k))
    failed=$((failed + f))
    skipped=$((skipped + k))
  fi
  return "$rc"
}

run_suite x64
if [ "$quick" = 0 ]; then
  run_suite m32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/m32.cmake" -DCUSDLL_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite asan -DCUSDLL_SANITIZE=address -DCUSDLL_BENCH=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite tsan -DCUSDLL_SANITIZE=thread -DCUSDLL_BENCH=OFF
  if [ -x scripts/alsa-pulse-tests.sh ]; then
    echo "=== ALSA through PulseAudio"
    scripts/alsa-pulse-tests.sh "$root/build-ci-x64"
  fi
  if [ -x scripts/fuzz-smoke.sh ]; then
    echo "=== fuzz targets"
    scripts/fuzz-smoke.sh "$root/build-ci-fuzz"
  fi
fi
echo "all test configurations passed"
echo "${passed} passed, ${failed} failed, ${skipped} skipped"
