#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a short
# fixed time from its seed corpus.  Usage: scripts/fuzz-smoke.sh BUILD_DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-$root/build-fuzz}
seconds=${2:-20}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCUSDLL_FUZZ=ON -DCUSDLL_TESTS=OFF -DCUSDLL_BENCH=OFF >/dev/null
targets=()
for src in "$root"/fuzz/fuzz_*.cpp; do targets+=(--target "$(basename "$src" .cpp)"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}" >/dev/null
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
  "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 "${dict[@]}" "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
