#!/bin/sh
# Runs stress/stress_server_hiccup against a private PulseAudio with a null
# sink: prompts and speech through ALSA while the program kills, restarts
# and stops the server at random.  The server's state stays in a private
# runtime directory, removed at the end.
#
# Usage: scripts/stress-server-hiccup.sh BUILD_DIR [--seconds N] [--seed S]
# (default 600 s).  Needs pulseaudio and libasound2-plugins (the "pulse" PCM).
set -u
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [--seconds N] [--seed S]" >&2
    exit 2
fi
build=$1
shift
program="$build/stress/stress_server_hiccup"
if [ ! -x "$program" ]; then
    echo "$0: $program not found" >&2
    exit 2
fi
if ! command -v pulseaudio >/dev/null 2>&1; then
    echo "$0: pulseaudio is not installed" >&2
    exit 2
fi
runtime=$(mktemp -d /tmp/cusdll-hiccup-XXXXXX) || exit 2
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
trap 'exit 130' INT TERM
export XDG_RUNTIME_DIR="$runtime" HOME="$runtime" XDG_CONFIG_HOME="$runtime/config" \
    XDG_STATE_HOME="$runtime/state" XDG_DATA_HOME="$runtime/data" \
    PULSE_RUNTIME_PATH="$runtime" PULSE_STATE_PATH="$runtime/state" PULSE_CONFIG_PATH="$runtime/config"
unset PULSE_SERVER PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
export CUSDLL_ALSA_DEVICE=pulse CUSDLL_WINDOW_DIR="$runtime/windows"
export CUSDLL_STRESS_SERVER="exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
-L module-native-protocol-unix -L 'module-null-sink rate=16000' >>'$runtime/pulseaudio.log' 2>&1"
"$program" "$@"
