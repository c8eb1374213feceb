#!/usr/bin/env bash
# Builds and runs every test configuration: source formatting, 64-bit,
# 32-bit (-m32, with an unsigned char), ASan+UBSan, TSan, ARM32 under
# qemu-arm, the 32-bit Windows DLL under Wine (also built with the CE
# profile), the CE DLL for ARM (its PE read, no device here), the ALSA runs
# through
# PulseAudio and PipeWire and the duck run, the short stress runs, the fuzz
# targets for a short fixed time, and the Debian packages (built, checked
# with lintian, installed, linked against, purged again); last, that every
# test case ran in one of them.
#
# Usage: scripts/test-all.sh [--quick] [-j N]
#   --quick   only the 64-bit build and its tests
#   -j N      build and test jobs (default: JOBS, else the processor count)
#
# Every configuration runs even when an earlier one fails; the last line
# counts the cases over all of them, and the exit status is non-zero when a
# case failed or a configuration did not build.  Counts come from ctest's
# JUnit output, never from its human-readable text.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
quick=0
while [ $# -gt 0 ]; do
  case $1 in
  --quick) quick=1 ;;
  -j) [ $# -ge 2 ] || { echo "usage: $0 [--quick] [-j N]" >&2; exit 2; }; jobs=$2; shift ;;
  -j*) jobs=${1#-j} ;;
  *) echo "usage: $0 [--quick] [-j N]" >&2; exit 2 ;;
  esac
  shift
done
case $jobs in '' | *[!0-9]* | 0) echo "$0: the job count must be a positive number (got '$jobs')" >&2; exit 2 ;; esac
export JOBS=$jobs

# Each step's header shows the time since the start, minutes:seconds.
since() { printf '%d:%02d' $((SECONDS / 60)) $((SECONDS % 60)); }

passed=0
failed=0
skipped=0
broken=() # configurations that did not build or did not run to the end
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# The value of one attribute of the first <testsuite ...> element.
junit_attr() { # file, attribute
  tr '\n\t' '  ' <"$2" | grep -o "<testsuite [^>]*" | head -n 1 |
    grep -o " $1=\"[0-9]*\"" | grep -o '[0-9][0-9]*' || echo 0
}

# Adds the counts of one ctest JUnit file; a missing or empty file is a
# configuration that did not run.
count_junit() { # name, file
  local name=$1 file=$2
  if [ ! -s "$file" ]; then
    broken+=("$name (no test results)")
    return 1
  fi
  local t f s d
  t=$(junit_attr tests "$file")
  f=$(junit_attr failures "$file")
  s=$(junit_attr skipped "$file")
  d=$(junit_attr disabled "$file")
  if [ "$t" = 0 ]; then
    broken+=("$name (no tests found)")
    return 1
  fi
  passed=$((passed + t - f - s - d))
  failed=$((failed + f))
  skipped=$((skipped + s + d))
  echo "=== [$(since)] ${name}: $((t - f - s - d)) passed, ${f} failed, $((s + d)) skipped"
  if [ "$f" != 0 ]; then
    tr '\n\t' '  ' <"$file" | grep -o '<testcase name="[^"]*"[^>]*status="fail"' |
      sed -E 's/<testcase name="([^"]*)".*/    failed: \1/'
  fi
  tr '\n\t' '  ' <"$file" | grep -o '<testcase name="[^"]*"[^>]*status="\(notrun\|disabled\)"' |
    sed -E 's/<testcase name="([^"]*)".*/    skipped: \1/'
  return 0
}

# One pass/fail case that is not a ctest case (formatting, a fuzz target).
count_case() { # name, status
  if [ "$2" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "    failed: $1"
  fi
}

run_suite() { # name, extra cmake args...
  local name=$1
  shift
  local dir="$root/build-ci-$name"
  echo "=== [$(since)] ${name}: configure and build"
  # Line tables only: enough for a sanitizer's or debugger's file and line,
  # at a fraction of full debug information's build time.
  if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    "$@" >"$results/$name.build.log" 2>&1 ||
    ! cmake --build "$dir" -j"$jobs" >>"$results/$name.build.log" 2>&1; then
    tail -n 40 "$results/$name.build.log"
    broken+=("$name (build failed)")
    return 1
  fi
  echo "=== [$(since)] ${name}: tests"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 --output-junit "$results/$name.xml") \
    >"$results/$name.log" 2>&1
  # Only what went wrong is worth reading in the log; the counts follow.
  grep -E -A 60 '^[[:space:]]*[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout)' \
    "$results/$name.log" | head -n 400
  list_skips "$results/$name.xml"
  count_junit "$name" "$results/$name.xml"
}

# Each skipped case with its reason: the line after GoogleTest's "Skipped",
# or the script's own last line.
list_skips() { # junit file
  [ -f "$1" ] || return 0
  awk '
    /<testcase / { match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7); skipped = 0; why = ""; next_is = 0 }
    /<skipped/ { skipped = 1 }
    next_is == 1 { why = $0; next_is = 0 }
    /: Skipped$/ { next_is = 1 }
    { line = $0; sub(/<\/system-out>.*/, "", line); sub(/.*<system-out>/, "", line) }
    line != "" && line !~ /^[[:space:]]*(<|\[)/ && line !~ /^(Running main|Note: Google Test)/ { last = line }
    /<\/testcase>/ { if (skipped) printf "    skipped: %s: %s\n", name, (why != "" ? why : last != "" ? last : "(no reason given)"); last = "" }
  ' "$1" | sed 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&apos;/'"'"'/g; s/&amp;/\&/g'
}

check_format() {
  echo "=== [$(since)] format: clang-format-14 over the sources"
  if ! command -v clang-format-14 >/dev/null; then
    broken+=("format (clang-format-14 is not installed)")
    return 1
  fi
  local files
  mapfile -t files < <(git -C "$root" ls-files '*.c' '*.cpp' '*.h' '*.hpp')
  (cd "$root" && clang-format-14 --dry-run --Werror "${files[@]}") >"$results/format.log" 2>&1
  local status=$?
  if [ $status != 0 ]; then
    grep -E '^[^ ].*: (error|warning):' "$results/format.log" | cut -d: -f1 | sort -u | sed 's/^/    differs: /'
  fi
  count_case "format" $status
}

check_format
run_suite x64
if [ "$quick" = 0 ]; then
  # ARM's char is unsigned: byte handling must not depend on it on x86
  # either.  The 32-bit x86 build has it, so the 64-bit builds keep x86's
  # signed char.
  # (Through the environment: a CMAKE_C_FLAGS given here would replace the
  # toolchain's -m32.)
  CFLAGS=-funsigned-char CXXFLAGS=-funsigned-char \
    run_suite m32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/m32.cmake" -DCUSDLL_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite asan -DCUSDLL_SANITIZE=address -DCUSDLL_BENCH=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite tsan -DCUSDLL_SANITIZE=thread -DCUSDLL_BENCH=OFF
  run_suite arm32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" -DCUSDLL_BENCH=OFF
  # The Windows DLL, its tests run under Wine.  CTest counts the suite as one
  # case; its own per-case report is printed beside it.
  echo "=== [$(since)] wine: the 32-bit Windows DLL and its tests under Wine"
  CUSDLL_JOBS=$jobs scripts/wine-tests.sh "$root/build-ci-wine" --junit "$results/wine.xml" \
    >"$results/wine.log" 2>&1
  wine_status=$?
  count_junit wine "$results/wine.xml" || tail -n 40 "$results/wine.log"
  if [ -s "$root/build-ci-wine/wine-suite.xml" ]; then
    suite=$(tr '\n\t' '  ' <"$root/build-ci-wine/wine-suite.xml" | grep -o '<testsuites [^>]*' | head -n 1)
    echo "    the suite under Wine: $(echo "$suite" | grep -o ' tests="[0-9]*"' | grep -o '[0-9]*') cases," \
      "$(echo "$suite" | grep -o ' failures="[0-9]*"' | grep -o '[0-9]*') failed"
  fi
  # What failed inside the suite, with the lines GoogleTest printed about it.
  [ $wine_status != 0 ] && grep -E -B 12 '^\[  FAILED  \] [A-Za-z]' "$results/wine.log" | head -n 80
  [ $wine_status != 0 ] && [ -s "$results/wine.xml" ] && grep -q 'failures="0"' "$results/wine.xml" &&
    broken+=("wine (exit status $wine_status)") && tail -n 40 "$results/wine.log"
  # The same DLL built with the CE profile: only the calls the CE DLL makes,
  # so its code paths (registry settings, own formatting and number
  # conversion, waits woken by events) run under Wine.
  echo "=== [$(since)] wine-ce: the 32-bit Windows DLL of the CE profile and its tests under Wine"
  CUSDLL_JOBS=$jobs scripts/wine-tests.sh "$root/build-ci-wine-ce" --profile ce --junit "$results/wine-ce.xml" \
    >"$results/wine-ce.log" 2>&1
  wine_status=$?
  count_junit wine-ce "$results/wine-ce.xml" || tail -n 40 "$results/wine-ce.log"
  [ $wine_status != 0 ] && grep -E -B 12 '^\[  FAILED  \] [A-Za-z]' "$results/wine-ce.log" | head -80
  [ $wine_status != 0 ] && [ -s "$results/wine-ce.xml" ] && grep -q 'failures="0"' "$results/wine-ce.xml" &&
    broken+=("wine-ce (exit status $wine_status)") && tail -n 40 "$results/wine-ce.log"
  # The Windows CE DLL for ARM: built with clang and lld, its PE read.
  echo "=== [$(since)] wince: the CE build for ARM and its PE checks"
  CUSDLL_JOBS=$jobs scripts/wince-tests.sh "$root/build-ci-wince-arm" >"$results/wince.log" 2>&1
  status=$?
  grep -E '^(FAILED|ok: the module)' "$results/wince.log" | sed 's/^/    /'
  [ $status != 0 ] && tail -n 30 "$results/wince.log"
  count_case "wince" $status
  if [ -d "$root/build-ci-x64" ] && [ -d "$root/build-ci-wine" ]; then
    # A Win32 host loads the DLL under Wine: route digests against the Linux
    # build's, GPS through a COM port on a pty, prompts and speech heard
    # through a private PulseAudio, the voice window, threads after unload.
    echo "=== [$(since)] wine-host: the DLL end to end under Wine"
    CUSDLL_JOBS=$jobs scripts/wine-host-tests.sh "$root/build-ci-wine" --linux-build "$root/build-ci-x64" \
      --junit "$results/wine-host.xml" >"$results/wine-host.log" 2>&1
    wine_host_status=$?
    count_junit wine-host "$results/wine-host.xml" || tail -n 40 "$results/wine-host.log"
    [ $wine_host_status != 0 ] && [ -s "$results/wine-host.xml" ] && grep -q 'failures="0"' "$results/wine-host.xml" &&
      broken+=("wine-host (exit status $wine_host_status)") && tail -n 40 "$results/wine-host.log"
  fi
  if [ -d "$root/build-ci-x64" ] && [ -d "$root/build-ci-wine-ce" ]; then
    # The same end to end with the DLL of the CE profile: its serial stop
    # (a purge, not a cancelled read) and its event-woken thread ends.
    echo "=== [$(since)] wine-host-ce: the DLL of the CE profile end to end under Wine"
    CUSDLL_JOBS=$jobs scripts/wine-host-tests.sh "$root/build-ci-wine-ce" --linux-build "$root/build-ci-x64" \
      --junit "$results/wine-host-ce.xml" >"$results/wine-host-ce.log" 2>&1
    wine_host_status=$?
    count_junit wine-host-ce "$results/wine-host-ce.xml" || tail -n 40 "$results/wine-host-ce.log"
    [ $wine_host_status != 0 ] && [ -s "$results/wine-host-ce.xml" ] && grep -q 'failures="0"' "$results/wine-host-ce.xml" &&
      broken+=("wine-host-ce (exit status $wine_host_status)") && tail -n 40 "$results/wine-host-ce.log"
  fi
  if [ -d "$root/build-ci-x64" ]; then
    # Sound heard through each server, recorded on its sink's monitor.
    for server in pulseaudio pipewire; do
      echo "=== [$(since)] alsa ($server): the ALSA cases through a private $server"
      scripts/alsa-pulse-tests.sh "$root/build-ci-x64" --server $server --junit "$results/alsa-$server.xml" \
        >"$results/alsa-$server.log" 2>&1
      alsa_status=$?
      count_junit "alsa-$server" "$results/alsa-$server.xml" || tail -n 40 "$results/alsa-$server.log"
      # A server that did not start fails the run without writing results.
      [ $alsa_status != 0 ] && [ -s "$results/alsa-$server.xml" ] &&
        grep -q 'failures="0"' "$results/alsa-$server.xml" &&
        broken+=("alsa-$server (exit status $alsa_status)") && tail -n 40 "$results/alsa-$server.log"
      # When the voice ends, on the server as a desktop runs it.
      echo "=== [$(since)] alsa ($server, desktop): the voice end beside aplay's on a desktop's sink"
      scripts/alsa-pulse-tests.sh "$root/build-ci-x64" --server $server --desktop \
        --junit "$results/alsa-$server-desktop.xml" >"$results/alsa-$server-desktop.log" 2>&1
      alsa_status=$?
      count_junit "alsa-$server-desktop" "$results/alsa-$server-desktop.xml" ||
        tail -n 40 "$results/alsa-$server-desktop.log"
      [ $alsa_status != 0 ] && [ -s "$results/alsa-$server-desktop.xml" ] &&
        grep -q 'failures="0"' "$results/alsa-$server-desktop.xml" &&
        broken+=("alsa-$server-desktop (exit status $alsa_status)") && tail -n 40 "$results/alsa-$server-desktop.log"
    done
  fi
  if [ -d "$root/build-ci-x64" ]; then
    echo "=== [$(since)] duck: the head unit's stand-in on a private PulseAudio daemon"
    scripts/duck-pulse-tests.sh "$root/build-ci-x64" --junit "$results/duck.xml" >"$results/duck.log" 2>&1
    duck_status=$?
    count_junit duck "$results/duck.xml" || tail -n 40 "$results/duck.log"
    [ $duck_status != 0 ] && [ -s "$results/duck.xml" ] && grep -q 'failures="0"' "$results/duck.xml" &&
      broken+=("duck (exit status $duck_status)") && tail -n 40 "$results/duck.log"
  fi
  # The stress programs under the sanitizers: unloading with threads that
  # outlive the library (ASan) and start/stop churn against a closing port
  # (TSan).
  for build in asan tsan; do
    [ -d "$root/build-ci-$build" ] || continue
    echo "=== [$(since)] stress ($build): short runs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 TSAN_OPTIONS=halt_on_error=1 \
      scripts/stress-short.sh "$root/build-ci-$build" >"$results/stress-$build.log" 2>&1
    status=$?
    [ $status != 0 ] && tail -n 40 "$results/stress-$build.log"
    count_case "stress ($build)" $status
  done
  echo "=== [$(since)] fuzz: each target for a short fixed time"
  scripts/fuzz-smoke.sh "$root/build-ci-fuzz" 15 "$results/fuzz.status"
  status=$?
  if [ -s "$results/fuzz.status" ]; then
    while read -r target st; do count_case "fuzz $target" "$st"; done <"$results/fuzz.status"
  fi
  [ $status != 0 ] && [ ! -s "$results/fuzz.status" ] && broken+=("fuzz (build failed)")
  echo "=== [$(since)] package: the Debian packages, installed and linked against"
  scripts/package-check.sh "$root/build-ci-package" >"$results/package.log" 2>&1
  status=$?
  [ $status != 0 ] && tail -n 40 "$results/package.log"
  count_case "package" $status
  # Every case of the tree ran in some step above, or is named with the
  # reason it cannot (tests/not-run-in-ci.txt).
  if [ -d "$root/build-ci-x64" ]; then
    echo "=== [$(since)] coverage: cases that no step ran"
    scripts/case-coverage.sh "$root/build-ci-x64" "$results"/*.xml "$root/build-ci-wine/wine-suite.xml"
    count_case "coverage" $?
  fi
fi

for b in "${broken[@]}"; do echo "configuration failed: $b"; done
echo "${passed} passed, ${failed} failed, ${skipped} skipped ($(since))"
if [ "$failed" != 0 ] || [ ${#broken[@]} != 0 ]; then
  echo "FAILED"
  exit 1
fi
echo "all test configurations passed"
