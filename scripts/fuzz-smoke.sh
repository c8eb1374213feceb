#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a short
# fixed time from its seed corpus.
# Usage: scripts/fuzz-smoke.sh BUILD_DIR [SECONDS] [STATUS_FILE]
# STATUS_FILE receives one "target exit-status" line per target.  The exit
# status is non-zero when the build failed or any target found a fault.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-$root/build-fuzz}
seconds=${2:-20}
status_file=${3:-/dev/null}
: >"$status_file"
if ! CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCUSDLL_FUZZ=ON -DCUSDLL_TESTS=OFF -DCUSDLL_BENCH=OFF >"$build.log" 2>&1; then
  tail -n 40 "$build.log"
  exit 1
fi
targets=()
for src in "$root"/fuzz/fuzz_*.cpp; do targets+=(--target "$(basename "$src" .cpp)"); done
if ! cmake --build "$build" -j"${JOBS:-$(nproc)}" "${targets[@]}" >>"$build.log" 2>&1; then
  tail -n 40 "$build.log"
  exit 1
fi
overall=0
for src in "$root"/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  corpus=$(mktemp -d)
  # Seeds: a committed corpus, and/or a script that makes seeds (e.g. from
  # the shared GPS captures beside the clone).
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  fi
  if [ -x "$root/fuzz/seeds-$name.sh" ]; then
    "$root/fuzz/seeds-$name.sh" "$corpus"
  fi
  dict=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  echo "--- $name: ${seconds}s from $(ls "$corpus" | wc -l) seeds"
  # A finding is kept beside the build, where the run's output names it.
  mkdir -p "$build/findings"
  "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/findings/$name-" \
    "${dict[@]}" "$corpus" >"$corpus.log" 2>&1
  st=$?
  if [ $st = 0 ]; then tail -n 3 "$corpus.log"; else tail -n 60 "$corpus.log"; overall=1; fi
  echo "$name $st" >>"$status_file"
  rm -rf "$corpus" "$corpus.log"
done
exit $overall
