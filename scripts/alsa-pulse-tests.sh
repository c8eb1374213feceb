#!/bin/sh
# Runs the AlsaPulse* tests through the real ALSA output: starts a private
# PulseAudio daemon with a null sink, plays through the ALSA device "pulse",
# stops the daemon by its PID and exits with the tests' status.
#
# Usage: scripts/alsa-pulse-tests.sh BUILD_DIR [--bench] [--junit FILE]
# With --bench, BUILD_DIR/bench/bench_audio and bench_speech then run with
# their ALSA figures.
# With --junit, the cases run through ctest, which writes its JUnit results
# to FILE.
# Needs: pulseaudio, libasound2-plugins (the "pulse" PCM and control).
set -u

usage() {
    echo "usage: $0 BUILD_DIR [--bench] [--junit FILE]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
build=$1
shift
bench=
junit=
while [ $# -gt 0 ]; do
    case $1 in
    --bench) bench="$build/bench/bench_audio" ;;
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
if ! command -v pulseaudio >/dev/null 2>&1; then
    echo "$0: pulseaudio is not installed" >&2
    exit 2
fi

runtime=$(mktemp -d /tmp/cusdll-pulse-XXXXXX) || exit 2
chmod 700 "$runtime"
# The daemon and the ALSA plugin find each other through these; HOME keeps
# the daemon's cookie and state out of the user's own.
export XDG_RUNTIME_DIR="$runtime"
export PULSE_RUNTIME_PATH="$runtime"
export PULSE_STATE_PATH="$runtime/state"
export PULSE_CONFIG_PATH="$runtime/config"
export HOME="$runtime"
unset PULSE_SERVER DBUS_SESSION_BUS_ADDRESS

pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
    -L module-native-protocol-unix -L module-null-sink \
    >"$runtime/pulseaudio.log" 2>&1 &
daemon=$!

monitor=
stop_daemon() {
    if [ -n "$monitor" ]; then
        kill "$monitor" 2>/dev/null
        wait "$monitor" 2>/dev/null
    fi
    if kill -0 "$daemon" 2>/dev/null; then
        kill "$daemon" 2>/dev/null
        i=0
        while kill -0 "$daemon" 2>/dev/null && [ $i -lt 50 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        kill -9 "$daemon" 2>/dev/null
    fi
    wait "$daemon" 2>/dev/null
    rm -rf "$runtime"
}
trap stop_daemon EXIT
trap 'exit 130' INT TERM

# Wait (up to 10 s) for the daemon's socket.
i=0
while [ ! -S "$runtime/native" ]; do
    if ! kill -0 "$daemon" 2>/dev/null || [ $i -ge 100 ]; then
        echo "$0: PulseAudio did not start:" >&2
        cat "$runtime/pulseaudio.log" >&2
        exit 1
    fi
    sleep 0.1
    i=$((i + 1))
done

# With no client asking for a latency, the null sink renders 2 s ahead, and
# a stream that connects then waits that long before it is consumed.  A
# low-latency recorder on the sink's monitor keeps the sink at the latency
# of a sound card, so a prompt takes its own duration.  What the sink had
# already rendered ahead before the recorder came takes up to 2 s to pass.
if command -v parec >/dev/null 2>&1; then
    parec --latency-msec=20 -d null.monitor >/dev/null 2>>"$runtime/pulseaudio.log" &
    monitor=$!
    sleep 2.5
else
    echo "$0: parec not found; the null sink's 2 s latency will show in the timings" >&2
fi

export CUSDLL_TEST_ALSA_PULSE=1 CUSDLL_AUDIO=alsa CUSDLL_ALSA_DEVICE=pulse
if [ -n "$junit" ]; then
    # One case at a time: they share the one sink and its timing.
    (cd "$build" && ctest --output-on-failure -R '^AlsaPulse' --timeout 300 --output-junit "$junit")
else
    "$tests" --gtest_filter='AlsaPulse*'
fi
status=$?
if [ -n "$bench" ] && [ $status -eq 0 ]; then
    CUSDLL_BENCH_ALSA=1 CUSDLL_ALSA_DEVICE=pulse "$bench"
    status=$?
    speech="$build/bench/bench_speech"
    if [ -x "$speech" ] && [ $status -eq 0 ]; then
        CUSDLL_BENCH_ALSA=1 CUSDLL_ALSA_DEVICE=pulse "$speech"
        status=$?
    fi
fi
exit $status
