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
#   --desktop: the server as a desktop runs it instead (PulseAudio's default
#     null sink, 44.1 kHz stereo; PipeWire at 48 kHz with a stereo sink),
#     for the cases of when the voice ends (SoundHeard.VoiceEnd*), which
#     run only there, and the streaming cases (AlsaPulse: buffers back on
#     time, no underrun).  A sink at another rate than the sounds resamples
#     them, which the heard cases' sample-for-sample match does not survive.
#
# The ServerHiccup cases also kill the server and start it again with the
# command in CUSDLL_TEST_SERVER_RESTART (this script with --restart-server,
# in the environment it gave the tests), as a session manager restarts a
# server that crashed; the servers it starts go at this script's end too.
#
# Usage: scripts/alsa-pulse-tests.sh BUILD_DIR [--server NAME] [--desktop] [--bench] [--junit FILE]
# With --bench, BUILD_DIR/bench/bench_audio, bench_speech and bench_tts then
# run with their ALSA figures, bench_heard times the first audible sample and
# bench_voice_end the voice end after the last (beside aplay's drain).
# With --junit, the cases run through ctest, which writes its JUnit results
# to FILE.  CUSDLL_TEST_FILTER (a GoogleTest filter) runs only some cases.
# Needs: pulseaudio, pulseaudio-utils, libasound2-plugins (the "pulse" PCM);
# for PipeWire: pipewire, wireplumber, pipewire-pulse, dbus and the
# pipewire-alsa plugin (installed, or unpacked by scripts/install-deps.sh:
# the package conflicts with pulseaudio).
set -u

usage() {
    echo "usage: $0 BUILD_DIR [--server pulseaudio|pipewire] [--desktop] [--bench] [--junit FILE]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
build=$1
shift
bench=
desktop=
restart=
junit=
server=pulseaudio
while [ $# -gt 0 ]; do
    case $1 in
    --bench) bench="$build/bench/bench_audio" ;;
    --desktop) desktop=1 ;;
    --restart-server) restart=1 ;;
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

if [ -n "$restart" ]; then
    # Run by a test, with the environment this script gave it.
    runtime=$XDG_RUNTIME_DIR
else
    runtime=$(mktemp -d /tmp/cusdll-sound-XXXXXX) || exit 2
    chmod 700 "$runtime"
    # The server and its clients find each other through these; HOME and the
    # XDG directories keep its cookie, state and configuration out of the
    # user's own.
    export XDG_RUNTIME_DIR="$runtime" HOME="$runtime" XDG_CONFIG_HOME="$runtime/config" \
        XDG_STATE_HOME="$runtime/state" XDG_DATA_HOME="$runtime/data"
    unset PULSE_SERVER PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
fi
. "$(dirname "$0")/sound-servers.sh"
if [ -z "$restart" ]; then
    stop_server() {
        server_stop_all
        rm -rf "$runtime"
    }
    trap stop_server EXIT
    trap 'exit 130' INT TERM
fi

# The server proper, as the script starts it and as --restart-server
# starts it again; its PID is $daemon, and its set (the daemon and its
# companions) is listed in $runtime/server-set.pids.
start_server() {
    if [ "$server" = pulseaudio ]; then
        if [ -n "$desktop" ]; then
            start_pulseaudio "$runtime/pulseaudio.log" -- -L module-native-protocol-unix -L module-null-sink
        else
            start_pulseaudio "$runtime/pulseaudio.log" -- \
                -L module-native-protocol-unix -L "module-null-sink rate=16000 norewinds=1"
        fi
        daemon=$server_pid
        server_wait_socket "$runtime/native" PulseAudio "$daemon" "$runtime"/*.log
    elif [ -n "$restart" ]; then
        start_pipewire_daemons "$runtime"
        daemon=$server_pid
    else
        start_pipewire "$runtime" "$([ -n "$desktop" ] && echo 48000 || echo 16000)" $desktop
        daemon=$server_pid
    fi
    echo "$server_set" >"$runtime/server-set.pids"
    echo "$daemon" >"$runtime/server.pid"
}

if [ -n "$restart" ]; then
    # A test killed the server: what is left of its set goes, and the set
    # starts again in the same runtime directory, environment and
    # configuration.  The new servers are the script's to stop at its end.
    # shellcheck disable=SC2046
    server_restart_prepare $(cat "$runtime/server-set.pids") -- \
        "$runtime/native" "$runtime/pipewire-0" "$runtime/pipewire-0-manager" "$runtime/pulse/native"
    start_server
    echo "$server_set" >>"$runtime/restarted.pids"
    echo "$daemon"
    exit 0
fi

[ "$server" = pulseaudio ] && export PULSE_RUNTIME_PATH="$runtime" PULSE_STATE_PATH="$runtime/state" \
    PULSE_CONFIG_PATH="$runtime/config"
start_server
if [ "$server" = pulseaudio ] && [ -z "$desktop" ]; then
    # One case plays into a daemon whose sink rewinds (SoundHeard.OnARewindingSink).
    start_rewinding_pulseaudio "$runtime/rewinding" "$runtime/pulseaudio-rewinding.log"
    export CUSDLL_TEST_REWINDING_SERVER="$rewinding_server"
fi
device=$server
[ "$server" = pulseaudio ] && device=pulse

# CUSDLL_TEST_SERVER_PID: the daemon the ServerHiccup cases stop and
# continue, and kill; CUSDLL_TEST_SERVER_RESTART starts it again (its set
# on PipeWire) and prints its new PID, which $runtime/server.pid holds from
# then on.
restart_args="$(realpath "$build") --server $server --restart-server"
[ -n "$desktop" ] && restart_args="$restart_args --desktop"
export CUSDLL_TEST_SOUND_SERVER=$server CUSDLL_AUDIO=alsa CUSDLL_ALSA_DEVICE=$device CUSDLL_TEST_SERVER_PID=$daemon \
    CUSDLL_TEST_SERVER_RESTART="$(realpath "$0") $restart_args"
filter='SoundHeard.*:ServerHiccup.*:-SoundHeard.VoiceEnd*'
regex='^(SoundHeard|ServerHiccup)\.'
if [ -n "$desktop" ]; then
    # And the streaming cases a desktop's sink shows: buffers back on time,
    # no underrun.  On PulseAudio's default null sink a first stream waits
    # behind the two seconds the idle sink had mixed ahead (aplay's too), so
    # a prompt there takes that much longer than its sound.
    export CUSDLL_TEST_ALSA_PULSE=1
    filter='SoundHeard.VoiceEnd*:AlsaPulse.DoubleBufferedStreamHasNoUnderrun'
    filter="$filter:AlsaPulse.ShortBuffersComeBackWithinTheirLengthAndAPeriod"
    regex='^(SoundHeard\.VoiceEnd|AlsaPulse\.(DoubleBufferedStreamHasNoUnderrun'
    regex="$regex|ShortBuffersComeBackWithinTheirLengthAndAPeriod"
    if [ "$server" = pipewire ]; then
        filter="$filter:AlsaPulse.PromptTakesItsDuration"
        regex="$regex|PromptTakesItsDuration"
    fi
    regex="$regex))"
elif [ "$server" = pulseaudio ]; then
    export CUSDLL_TEST_ALSA_PULSE=1 CUSDLL_TEST_PULSE_PID=$daemon
    filter='AlsaPulse*:SoundHeard.*:ServerHiccup.*:-SoundHeard.VoiceEnd*'
    regex='^(AlsaPulse|AlsaPulseFaults|SoundHeard|ServerHiccup)\.'
fi
if [ -n "$junit" ]; then
    # One case at a time: they share the one sink and its timing.
    exclude='^SoundHeard\.VoiceEnd'
    [ -n "$desktop" ] && exclude='^$'
    (cd "$build" && ctest --output-on-failure -R "$regex" -E "$exclude" --timeout 300 --output-junit "$junit")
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
    ends="$build/bench/bench_voice_end"
    if [ -x "$ends" ] && [ $status -eq 0 ]; then
        "$ends"
        status=$?
    fi
fi
exit $status
