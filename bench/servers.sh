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
#   - CPU and wake-ups per second of audio: `cusdll-host prompt`, `cusdll-host
#     speak --wav` and aplay of the same 10 s and 0.5 s files, in alternating
#     rounds; per player the median of the rounds' (long - short) / 9.5 s, so
#     that start-up and exit cancel out.  CPU is user + system time of the
#     process and all its threads, wake-ups its voluntary and involuntary
#     context switches (GNU time's %U %S %w %c).
#
# Usage: bench/servers.sh BUILD_DIR [--rounds N] [--server pulseaudio|pipewire]...
# Needs what scripts/alsa-pulse-tests.sh needs, sox and GNU time.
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
host="$build/tools/cusdll-host"
for tool in "$build/bench/bench_audio" "$build/bench/bench_heard" "$host"; do
    [ -x "$tool" ] || {
        echo "$0: $tool not found" >&2
        exit 2
    }
done
for tool in sox aplay parec /usr/bin/time; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "$0: $tool is not installed" >&2
        exit 2
    }
done
scripts=$(cd "$(dirname "$0")/../scripts" && pwd)

files=$(mktemp -d /tmp/cusdll-bench-servers-XXXXXX) || exit 2
sox -n -r 16000 -c 1 -b 16 "$files/long.wav" synth 10 sine 440 vol 0.3
sox -n -r 16000 -c 1 -b 16 "$files/short.wav" synth 0.5 sine 440 vol 0.3

# One run of a player: "cpu_ms switches" (all its threads) on standard output.
measure() {
    /usr/bin/time -f '%U %S %w %c' -o "$files/time" "$@" >/dev/null 2>&1 || return 1
    awk '{ printf "%.1f %d\n", ($1 + $2) * 1000, $3 + $4 }' "$files/time"
}

# The median of the numbers on standard input.
median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Alternating rounds of the three players; per player and round the cost of
# the 9.5 s between the two files, per second of audio.
cpu_rounds() {
    : >"$files/cpu"
    i=0
    while [ $i -lt "$rounds" ]; do
        for player in aplay prompt speech; do
            case $player in
            aplay) set -- aplay -q -D "$CUSDLL_ALSA_DEVICE" ;;
            prompt) set -- env CUSDLL_AUDIO=alsa "$host" prompt ;;
            speech) set -- env CUSDLL_AUDIO=alsa "$host" speak --wav ;;
            esac
            long=$(measure "$@" "$files/long.wav") || long=
            short=$(measure "$@" "$files/short.wav") || short=
            if [ -n "$long" ] && [ -n "$short" ]; then
                echo "$player $long $short" | awk '{ printf "%s %.3f %.2f\n", $1, ($2 - $4) / 9.5, ($3 - $5) / 9.5 }' \
                    >>"$files/cpu"
            else
                echo "$0: $player failed in round $i" >&2
            fi
        done
        i=$((i + 1))
    done
    for player in aplay prompt speech; do
        cpu=$(awk -v p=$player '$1 == p { print $2 }' "$files/cpu" | median)
        wake=$(awk -v p=$player '$1 == p { print $3 }' "$files/cpu" | median)
        printf '%s: %-28s %6s ms CPU and %6s wake-ups per second of audio (median of %d rounds)\n' "$server" \
            "$player" "$cpu" "$wake" "$rounds"
    done
}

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
        cpu_rounds
        CUSDLL_BENCH_ALSA=1 CUSDLL_BENCH_STREAM_S=60 "$build/bench/bench_audio" | grep '^alsa' || rc=1
        "$build/bench/bench_heard" || rc=1
        exit $rc
    ) || status=1
done
rm -rf "$files"
exit $status
