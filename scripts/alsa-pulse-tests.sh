#!/bin/sh
# Runs the ALSA output's real-server tests: starts a private sound server
# with a null sink at 16 kHz mono, plays through ALSA into it, stops the
# server by its PID and exits with the tests' status.  The server gets no
# warm-up: no recorder is kept running and nothing waits before the tests.
#
#   --server pulseaudio (the default): PulseAudio; ALSA device "pulse".  A
#     second daemon has a null sink that rewinds, as a default one does.  The
#     AlsaPulse* cases run too: they get the daemon's PID
#     (CUSDLL_TEST_PULSE_PID) to stop and continue it (SIGSTOP/SIGCONT), as
#     a sound server that hangs.
#   --server pipewire: PipeWire, WirePlumber and pipewire-pulse on a
#     private session bus; ALSA device "pipewire".
#
# The SoundHeard* cases record the sink's monitor (parec) and find each
# sound in the recording (tests/test_audio_alsa_pulse.cpp).
#
# Usage: scripts/alsa-pulse-tests.sh BUILD_DIR [--server NAME] [--bench] [--junit FILE]
# With --bench, BUILD_DIR/bench/bench_audio, bench_speech and bench_tts then
# run with their ALSA figures, and bench_heard times the first audible sample.
# With --junit, the cases run through ctest, which writes its JUnit results
# to FILE.  CUSDLL_TEST_FILTER (a GoogleTest filter) runs only some cases.
# Needs: pulseaudio, pulseaudio-utils, libasound2-plugins (the "pulse" PCM);
# for PipeWire: pipewire, wireplumber, pipewire-pulse, dbus and the
# pipewire-alsa plugin (installed, or unpacked by scripts/install-deps.sh:
# the package conflicts with pulseaudio).
set -u

usage() {
    echo "usage: $0 BUILD_DIR [--server pulseaudio|pipewire] [--bench] [--junit FILE]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
build=$1
shift
bench=
junit=
server=pulseaudio
while [ $# -gt 0 ]; do
    case $1 in
    --bench) bench="$build/bench/bench_audio" ;;
    --junit)
        [ $# -ge 2 ] || usage
        junit=$2
        shift
        ;;
    --server)
        [ $# -ge 2 ] || usage
        server=$2
        shift
        ;;
    *) usage ;;
    esac
    shift
done
case $server in pulseaudio | pipewire) ;; *) usage ;; esac
tests="$build/tests/cusdll_tests"
if [ ! -x "$tests" ]; then
    echo "$0: $tests not found" >&2
    exit 2
fi
for tool in parec "$server"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is not installed" >&2
        exit 2
    fi
done

runtime=$(mktemp -d /tmp/cusdll-sound-XXXXXX) || exit 2
chmod 700 "$runtime"
# The server and its clients find each other through these; HOME and the
# XDG directories keep its cookie, state and configuration out of the
# user's own.
export XDG_RUNTIME_DIR="$runtime" HOME="$runtime" XDG_CONFIG_HOME="$runtime/config" \
    XDG_STATE_HOME="$runtime/state" XDG_DATA_HOME="$runtime/data"
unset PULSE_SERVER PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME"

. "$(dirname "$0")/sound-servers.sh"
stop_server() {
    server_stop_all
    rm -rf "$runtime"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

if [ "$server" = pulseaudio ]; then
    export PULSE_RUNTIME_PATH="$runtime" PULSE_STATE_PATH="$runtime/state" PULSE_CONFIG_PATH="$runtime/config"
    start_pulseaudio "$runtime/pulseaudio.log" -- \
        -L module-native-protocol-unix -L "module-null-sink rate=16000 norewinds=1"
    daemon=$server_pid
    server_wait_socket "$runtime/native" PulseAudio "$daemon" "$runtime"/*.log
    # One case plays into a daemon whose sink rewinds (SoundHeard.OnARewindingSink).
    start_rewinding_pulseaudio "$runtime/rewinding" "$runtime/pulseaudio-rewinding.log"
    export CUSDLL_TEST_REWINDING_SERVER="$rewinding_server"
    device=pulse
else
    start_pipewire "$runtime" 16000
    device=pipewire
fi

# CUSDLL_TEST_SERVER_PID: the daemon the ServerHiccup cases stop and
# continue.
export CUSDLL_TEST_SOUND_SERVER=$server CUSDLL_AUDIO=alsa CUSDLL_ALSA_DEVICE=$device CUSDLL_TEST_SERVER_PID=$daemon
filter='SoundHeard.*:ServerHiccup.*'
regex='^(SoundHeard|ServerHiccup)\.'
if [ "$server" = pulseaudio ]; then
    export CUSDLL_TEST_ALSA_PULSE=1 CUSDLL_TEST_PULSE_PID=$daemon
    filter='AlsaPulse.*:SoundHeard.*:ServerHiccup.*'
    regex='^(AlsaPulse|SoundHeard|ServerHiccup)\.'
fi
if [ -n "$junit" ]; then
    # One case at a time: they share the one sink and its timing.
    (cd "$build" && ctest --output-on-failure -R "$regex" --timeout 300 --output-junit "$junit")
else
    "$tests" --gtest_filter="${CUSDLL_TEST_FILTER:-$filter}"
fi
status=$?
if [ -n "$bench" ] && [ $status -eq 0 ]; then
    CUSDLL_BENCH_ALSA=1 "$bench"
    status=$?
    speech="$build/bench/bench_speech"
    if [ -x "$speech" ] && [ $status -eq 0 ]; then
        CUSDLL_BENCH_ALSA=1 "$speech"
        status=$?
    fi
    tts="$build/bench/bench_tts"
    if [ -x "$tts" ] && [ $status -eq 0 ]; then
        CUSDLL_BENCH_ALSA=1 "$tts"
        status=$?
    fi
    heard="$build/bench/bench_heard"
    if [ -x "$heard" ] && [ $status -eq 0 ]; then
        "$heard"
        status=$?
    fi
fi
exit $status
