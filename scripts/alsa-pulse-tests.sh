#!/bin/sh
# Runs the ALSA output's real-server tests: starts a private sound server
# with a null sink at 16 kHz mono, plays through ALSA into it, stops the
# server by its PID and exits with the tests' status.  The server gets no
# warm-up: no recorder is kept running and nothing waits before the tests.
#
#   --server pulseaudio (the default): PulseAudio; ALSA device "pulse".  A
#     second daemon has a null sink that rewinds, as a default one does.  The
#     AlsaPulse* cases (AlsaPulseFaults too) run as well: they get the daemon's PID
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
# to FILE.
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

pids=
stop_server() {
    for pid in $pids; do
        kill -CONT "$pid" 2>/dev/null # a test may have left it stopped
        kill "$pid" 2>/dev/null
    done
    for pid in $pids; do
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$runtime"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# wait_for PATH NAME PID: up to 10 s for a server's socket.
wait_for() {
    i=0
    while [ ! -S "$1" ]; do
        if ! kill -0 "$3" 2>/dev/null || [ $i -ge 200 ]; then
            echo "$0: $2 did not start:" >&2
            cat "$runtime"/*.log >&2
            exit 1
        fi
        sleep 0.05
        i=$((i + 1))
    done
}

if [ "$server" = pulseaudio ]; then
    export PULSE_RUNTIME_PATH="$runtime" PULSE_STATE_PATH="$runtime/state" PULSE_CONFIG_PATH="$runtime/config"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
        -L module-native-protocol-unix -L "module-null-sink rate=16000 norewinds=1" \
        >"$runtime/pulseaudio.log" 2>&1 &
    daemon=$!
    pids=$daemon
    wait_for "$runtime/native" PulseAudio "$daemon"
    # A second daemon as a user's is: its only sink is a null sink that
    # rewinds.  One case plays into it (SoundHeard.OnARewindingSink).
    mkdir -p "$runtime/rewinding/state"
    PULSE_RUNTIME_PATH="$runtime/rewinding" PULSE_STATE_PATH="$runtime/rewinding/state" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
        -L "module-native-protocol-unix auth-anonymous=1" -L "module-null-sink rate=16000" \
        >"$runtime/pulseaudio-rewinding.log" 2>&1 &
    pids="$! $pids"
    wait_for "$runtime/rewinding/native" "PulseAudio (rewinding sink)" "$!"
    export CUSDLL_TEST_REWINDING_SERVER="unix:$runtime/rewinding/native"
    device=pulse
else
    # WirePlumber asks the session bus for device reservation: a private
    # bus, as a user session has one.
    bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile 2>"$runtime/dbus.log") || {
        echo "$0: no session bus:" >&2
        cat "$runtime/dbus.log" >&2
        exit 1
    }
    DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
    export DBUS_SESSION_BUS_ADDRESS
    pids=$(echo "$bus" | sed -n 2p)
    mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
    cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/cusdll-null-sink.conf" <<'CONF'
context.properties = { default.clock.rate = 16000 default.clock.allowed-rates = [ 16000 ] }
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "null" node.description = "Null sink"
             media.class = "Audio/Sink" audio.position = [ MONO ] audio.rate = 16000
             monitor.channel-volumes = true } }
]
CONF
    # The ALSA plugin: the system's when pipewire-alsa is installed, else
    # the one install-deps.sh unpacked.
    plugin=
    for dir in /usr/lib/*/alsa-lib /usr/local/lib/cusdll-test/pipewire-alsa; do
        if [ -e "$dir/libasound_module_pcm_pipewire.so" ]; then
            plugin="$dir/libasound_module_pcm_pipewire.so"
            break
        fi
    done
    if [ -z "$plugin" ]; then
        echo "$0: the pipewire-alsa plugin is missing (scripts/install-deps.sh unpacks it)" >&2
        exit 2
    fi
    cat >"$HOME/.asoundrc" <<CONF
pcm_type.pipewire { lib "$plugin" }
pcm.pipewire { type pipewire }
CONF
    pipewire >"$runtime/pipewire.log" 2>&1 &
    daemon=$!
    pids="$daemon $pids"
    wait_for "$runtime/pipewire-0" PipeWire "$daemon"
    wireplumber >"$runtime/wireplumber.log" 2>&1 &
    pids="$! $pids"
    pipewire-pulse >"$runtime/pipewire-pulse.log" 2>&1 &
    pids="$! $pids"
    wait_for "$runtime/pulse/native" pipewire-pulse "$daemon"
    device=pipewire
fi

export CUSDLL_TEST_SOUND_SERVER=$server CUSDLL_AUDIO=alsa CUSDLL_ALSA_DEVICE=$device
filter='SoundHeard.*'
regex='^SoundHeard\.'
if [ "$server" = pulseaudio ]; then
    export CUSDLL_TEST_ALSA_PULSE=1 CUSDLL_TEST_PULSE_PID=$daemon
    filter='AlsaPulse*:SoundHeard.*'
    regex='^(AlsaPulse|AlsaPulseFaults|SoundHeard)\.'
fi
if [ -n "$junit" ]; then
    # One case at a time: they share the one sink and its timing.
    (cd "$build" && ctest --output-on-failure -R "$regex" --timeout 300 --output-junit "$junit")
else
    "$tests" --gtest_filter="$filter"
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
