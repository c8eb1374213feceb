#!/bin/sh
# Runs the short version of each stress program (stress/) against a build:
# load/unload cycles, GPS reader start/stop churn and GPS port yanks.
# Exits non-zero if any of them fails.  The full versions are the programs'
# defaults (a few minutes each).
#
# Usage: scripts/stress-short.sh BUILD_DIR
set -u
if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$1
for p in stress_load_unload stress_gps_churn stress_port_yank; do
    if [ ! -x "$build/stress/$p" ]; then
        echo "$0: $build/stress/$p not found (configure with -DCUSDLL_STRESS=ON)" >&2
        exit 2
    fi
done
lib=$(ls "$build"/libcusdll.so 2>/dev/null)
if [ -z "$lib" ]; then
    echo "$0: $build/libcusdll.so not found" >&2
    exit 2
fi
status=0
run() {
    echo "--- $*"
    if ! "$@"; then
        echo "FAILED: $*" >&2
        status=1
    fi
}
# The outputs play on the null backend whatever the environment says.
CUSDLL_AUDIO=null run "$build/stress/stress_load_unload" "$lib" --cycles 60
run "$build/stress/stress_gps_churn" --cycles 4000 --seconds 15
run "$build/stress/stress_port_yank" --yanks 2
exit $status
