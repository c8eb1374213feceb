#!/usr/bin/env bash
# Builds and runs the reference host's demo, installing the build's packages
# first only where some are missing (as root, or through sudo where there is
# one).  Each step prints a line with the time since the start, and a long
# step says every 15 s that it is still at work.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
elapsed() { echo "$(($(date +%s) - start))s"; }
ticker=""
step() {
  stop_ticker
  echo "[demo $(elapsed)] $*"
  (while sleep 15; do echo "[demo $(elapsed)]   ... still at it: $*"; done) &
  ticker=$!
}
stop_ticker() {
  if [ -n "$ticker" ]; then
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
    ticker=""
  fi
}
trap stop_ticker EXIT

# What building the library and its reference host needs.
missing=()
for tool in cmake c++ pkg-config; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if command -v pkg-config >/dev/null; then
  pkg-config --exists sndfile || missing+=("libsndfile1-dev")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" != 0 ] && ! command -v sudo >/dev/null; then
    echo "demo: missing: ${missing[*]}; there is no sudo: as root run scripts/install-deps.sh, then run this again" >&2
    exit 1
  fi
  step "installing the packages (missing: ${missing[*]}); the first time takes a few minutes"
  log=$(mktemp /tmp/cusdll-demo-install-XXXXXX.log)
  scripts/install-deps.sh >"$log" 2>&1 || {
    stop_ticker
    tail -n 20 "$log" >&2
    echo "demo: installing the packages failed (the whole log: $log)" >&2
    exit 1
  }
  rm -f "$log"
else
  echo "[demo $(elapsed)] the packages the build needs are installed"
fi
step "configuring the build in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
step "building (cmake --build build -j${JOBS:-$(nproc)})"
cmake --build build -j"${JOBS:-$(nproc)}" >/dev/null
stop_ticker
echo "[demo $(elapsed)] running the demo"
build/tools/cusdll-host demo
echo "[demo $(elapsed)] done"
