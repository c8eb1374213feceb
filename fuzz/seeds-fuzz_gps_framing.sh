#!/usr/bin/env bash
# Seeds for the framing fuzzer: the first 4000 bytes of a few shared GPS
# captures, each behind two control bytes (read method, buffer size and read
# splits).  Usage: fuzz/seeds-fuzz_gps_framing.sh CORPUS_DIR
set -euo pipefail
corpus=$1
captures="$(dirname "$0")/../../shared/gps-captures"
[ -d "$captures" ] || exit 0
for f in $(ls "$captures"/*.log | head -40); do
  { printf '\006\045'; head -c 4000 "$f"; } > "$corpus/$(basename "$f")"
done
