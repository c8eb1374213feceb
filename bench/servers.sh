#!/bin/sh
# The streaming figures on each sound server as a desktop runs it, beside
# aplay of the same files, in one run.  Each server is started privately
# through scripts/sound-servers.sh (PulseAudio with its default null sink,
# 44.1 kHz stereo; PipeWire, WirePlumber and pipewire-pulse with a 48 kHz
# stereo sink), with no warm-up, and goes before the next:
#
#   - bench_audio's ALSA figures: a 100 ms buffer's waveOutWrite -> WHDR_DONE,
#     written one at a time; underruns; and a long double-buffered stream
#     (CUSDLL_BENCH_STREAM_S, 60 s here) with its underruns;
#   - bench_heard: CusDLL_PlaySound and aplay to the first audible sample at
#     the sink's monitor, alternating;
#   - bench_players: CPU and wake-ups per second of audio of `cusdll-host
#     prompt`, `cusdll-host speak --wav` and aplay of the same files, in
#     alternating rounds (medians).
#
# CUSDLL_BENCH_OTHER_LIB=PATH adds another build's library to the players'
# rounds (before and after a change, beside the same aplay runs);
# CUSDLL_BENCH_OTHER_HOST=PATH runs it with that build's cusdll-host.
#
# Usage: bench/servers.sh BUILD_DIR [--rounds N] [--server pulseaudio|pipewire]...
# Needs what scripts/alsa-pulse-tests.sh needs.
set -u

usage() {
    echo "usage: $0 BUILD_DIR [--rounds N] [--server pulseaudio|pipewire]..." >&2
    exit 2
}
[ $# -ge 1 ] || usage
build=$(realpath "$1")
shift
rounds=5
servers=
while [ $# -gt 0 ]; do
    case $1 in
    --rounds)
        [ $# -ge 2 ] || usage
        rounds=$2
        shift
        ;;
    --server)
        [ $# -ge 2 ] || usage
        servers="$servers $2"
        shift
        ;;
    *) usage ;;
    esac
    shift
done
[ -n "$servers" ] || servers="pulseaudio pipewire"
for tool in "$build/bench/bench_audio" "$build/bench/bench_heard" "$build/bench/bench_players"; do
    [ -x "$tool" ] || {
        echo "$0: $tool not found" >&2
        exit 2
    }
done
for tool in aplay parec; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "$0: $tool is not installed" >&2
        exit 2
    }
done
scripts=$(cd "$(dirname "$0")/../scripts" && pwd)

status=0
for server in $servers; do
    case $server in pulseaudio | pipewire) ;; *) usage ;; esac
    echo "=== $server, as a desktop runs it"
    (
        runtime=$(mktemp -d /tmp/cusdll-sound-XXXXXX) || exit 2
        chmod 700 "$runtime"
        export XDG_RUNTIME_DIR="$runtime" HOME="$runtime" XDG_CONFIG_HOME="$runtime/config" \
            XDG_STATE_HOME="$runtime/state" XDG_DATA_HOME="$runtime/data"
        unset PULSE_SERVER PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS
        mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
        . "$scripts/sound-servers.sh"
        trap 'server_stop_all; rm -rf "$runtime"' EXIT
        trap 'exit 130' INT TERM
        if [ "$server" = pulseaudio ]; then
            export PULSE_RUNTIME_PATH="$runtime" PULSE_STATE_PATH="$runtime/state" PULSE_CONFIG_PATH="$runtime/config"
            start_pulseaudio "$runtime/pulseaudio.log" -- -L module-native-protocol-unix -L module-null-sink
            server_wait_socket "$runtime/native" PulseAudio "$server_pid" "$runtime"/*.log
            device=pulse
        else
            start_pipewire "$runtime" 48000 desktop
            device=pipewire
        fi
        export CUSDLL_TEST_SOUND_SERVER=$server CUSDLL_ALSA_DEVICE=$device
        rc=0
        CUSDLL_BENCH_ROUNDS=$rounds "$build/bench/bench_players" || rc=1
        CUSDLL_BENCH_ALSA=1 CUSDLL_BENCH_STREAM_S=60 "$build/bench/bench_audio" | grep '^alsa' || rc=1
        CUSDLL_BENCH_HEARD_TRIALS=$((rounds * 20)) "$build/bench/bench_heard" || rc=1
        exit $rc
    ) || status=1
done
exit $status
