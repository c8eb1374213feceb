#!/usr/bin/env bash
# Seeds for the framing fuzzer: the first 3000 bytes of a few shared GPS
# captures, each behind two control bytes (polled method, 1024-byte buffer, write
# splits).  Usage: fuzz/seeds-fuzz_gps_framing.sh CORPUS_DIR
set -euo pipefail
corpus=$1
captures="$(dirname "$0")/../../shared/gps-captures"
[ -d "$captures" ] || exit 0
for f in $(ls "$captures"/*.log | head -40); do
  { printf '\004\045'; head -c 3000 "$f"; } > "$corpus/$(basename "$f")"
done
