#!/bin/sh
# Runs the DuckPulse* tests ('cusdll-host duck' on a real sound server):
# starts a private PulseAudio daemon with a null sink in a runtime
# directory of its own, runs the cases (their prompts play through the ALSA
# device "pulse" into the same daemon), stops the daemon by its PID and
# exits with the tests' status.
#
# Usage: scripts/duck-pulse-tests.sh BUILD_DIR [--bench] [--junit FILE]
# With --bench, BUILD_DIR/bench/bench_voice_lease then runs with its duck
# figures.
# Needs: pulseaudio, pulseaudio-utils (paplay, pactl), libasound2-plugins.
set -u

usage() {
    echo "usage: $0 BUILD_DIR [--bench] [--junit FILE]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
build=$1
shift
junit=
bench=
while [ $# -gt 0 ]; do
    case $1 in
    --bench) bench="$build/bench/bench_voice_lease" ;;
    --junit) [ $# -ge 2 ] || usage; junit=$2; shift ;;
    *) usage ;;
    esac
    shift
done
tests="$build/tests/cusdll_tests"
if [ ! -x "$tests" ]; then
    echo "$0: $tests not found" >&2
    exit 2
fi
for p in pulseaudio paplay pactl; do
    if ! command -v $p >/dev/null 2>&1; then
        echo "$0: $p is not installed" >&2
        exit 2
    fi
done

runtime=$(mktemp -d /tmp/cusdll-duck-XXXXXX) || exit 2
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
export PULSE_RUNTIME_PATH="$runtime/pulse"
export PULSE_STATE_PATH="$runtime/state"
export PULSE_CONFIG_PATH="$runtime/config"
export HOME="$runtime"
unset PULSE_SERVER DBUS_SESSION_BUS_ADDRESS

. "$(dirname "$0")/sound-servers.sh"
stop_daemon() {
    server_stop_all
    rm -rf "$runtime"
}
trap stop_daemon EXIT
trap 'exit 130' INT TERM

start_pulseaudio "$runtime/pulseaudio.log" -- -L module-native-protocol-unix -L module-null-sink
server_wait_socket "$PULSE_RUNTIME_PATH/native" PulseAudio "$server_pid" "$runtime/pulseaudio.log"

export CUSDLL_TEST_DUCK_PULSE=1 CUSDLL_AUDIO=alsa CUSDLL_ALSA_DEVICE=pulse
if [ -n "$junit" ]; then
    (cd "$build" && ctest --output-on-failure -R '^DuckPulse' --timeout 120 --output-junit "$junit")
else
    "$tests" --gtest_filter='DuckPulse*'
fi
status=$?
if [ -n "$bench" ] && [ $status -eq 0 ]; then
    CUSDLL_BENCH_DUCK=1 CUSDLL_BENCH_HOST_TOOL="$build/tools/cusdll-host" "$bench"
    status=$?
fi
exit $status
