# Private servers for the test scripts, sourced (". scripts/sound-servers.sh"):
# PulseAudio, PipeWire with its session bus, and whatever else a script
# starts beside them (an X display).  Each runs in the caller's private
# runtime directory, is remembered by its PID and goes at server_stop_all,
# which the caller's exit trap runs.
#
#   server_track PID
#       remembers a server the caller started itself.
#   server_wait_socket SOCKET NAME PID LOG...
#       waits up to 10 s for a server's socket; when the server ends or the
#       time is up, says that NAME did not start, prints the LOGs and exits 1.
#   start_pulseaudio LOG [NAME=VALUE...] [-- ARGUMENTS...]
#       a PulseAudio daemon that stays (no idle exit, no exit on a client's
#       request), with NAME=VALUE added to its environment, ARGUMENTS (its
#       modules) and its output in LOG.  Its PID is $server_pid.
#   start_rewinding_pulseaudio DIR LOG
#       a second PulseAudio daemon as a user's is: its only sink is a null
#       sink at 16 kHz that rewinds; runtime and state under DIR, anonymous
#       clients, its output in LOG.  Its address is $rewinding_server.
#   start_pipewire RUNTIME RATE [desktop]
#       a private session bus, PipeWire with a null sink at RATE Hz mono
#       (with "desktop": the server's own clock and a stereo sink at RATE, as
#       a desktop has one), WirePlumber and pipewire-pulse, and an .asoundrc in $HOME that gives
#       ALSA the "pipewire" device.  RUNTIME is $XDG_RUNTIME_DIR; the
#       configuration goes under $XDG_CONFIG_HOME.  Exits 2 when the
#       pipewire-alsa plugin is missing, 1 when a server does not start.
#       PipeWire's PID is $server_pid.
#   $server_set: the PIDs of the server the last start_* started (on
#       PipeWire the daemon, WirePlumber and pipewire-pulse).
#   start_pipewire_daemons RUNTIME
#       PipeWire, WirePlumber and pipewire-pulse alone, on the bus and the
#       configuration start_pipewire made (start_pipewire runs it).
#   server_restart_prepare PIDS... -- SOCKETS...
#       before a server killed by a test is started again: kills what is
#       left of its set (PIDS; a crash takes them down together, as a
#       user's session manager does) and removes what they left behind
#       (SOCKETS and pid files), so that the wait for a socket means the new
#       one.
#   server_stop_all
#       continues (a test may have stopped one), ends, and after 5 s kills
#       every remembered server, and every one started again by a test
#       (listed in $XDG_RUNTIME_DIR/restarted.pids).

server_pids=
server_pid=

server_track() {
    server_pids="$1 $server_pids"
}

server_wait_socket() { # socket, name, pid, logs...
    _socket=$1
    _name=$2
    _pid=$3
    shift 3
    _i=0
    while [ ! -S "$_socket" ]; do
        if ! kill -0 "$_pid" 2>/dev/null || [ $_i -ge 200 ]; then
            echo "$0: $_name did not start:" >&2
            cat "$@" >&2
            exit 1
        fi
        sleep 0.05
        _i=$((_i + 1))
    done
}

start_pulseaudio() { # log, [NAME=VALUE...] [-- arguments...]
    _log=$1
    shift
    _env=
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        _env="$_env $1"
        shift
    done
    [ "${1:-}" = -- ] && shift
    # shellcheck disable=SC2086
    env $_env pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit "$@" >"$_log" 2>&1 &
    server_pid=$!
    server_track "$server_pid"
    server_set=$server_pid
}

start_rewinding_pulseaudio() { # dir, log
    mkdir -p "$1/state"
    start_pulseaudio "$2" PULSE_RUNTIME_PATH="$1" PULSE_STATE_PATH="$1/state" -- \
        -L "module-native-protocol-unix auth-anonymous=1" -L "module-null-sink rate=16000"
    server_wait_socket "$1/native" "PulseAudio (rewinding sink)" "$server_pid" "$2"
    rewinding_server="unix:$1/native"
}

start_pipewire() { # runtime, rate, [desktop]
    _runtime=$1
    _rate=$2
    _desktop=${3:-}
    # WirePlumber asks the session bus for device reservation: a private
    # bus, as a user session has one.
    _bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile 2>"$_runtime/dbus.log") || {
        echo "$0: no session bus:" >&2
        cat "$_runtime/dbus.log" >&2
        exit 1
    }
    DBUS_SESSION_BUS_ADDRESS=$(echo "$_bus" | sed -n 1p)
    export DBUS_SESSION_BUS_ADDRESS
    server_track "$(echo "$_bus" | sed -n 2p)"
    mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
    if [ -n "$_desktop" ]; then
        # As a desktop runs it: the server's own clock and a stereo sink.
        cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/cusdll-null-sink.conf" <<CONF
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "null" node.description = "Null sink"
             media.class = "Audio/Sink" audio.position = [ FL FR ] audio.rate = $_rate
             monitor.channel-volumes = true } }
]
CONF
    else
        cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/cusdll-null-sink.conf" <<CONF
context.properties = { default.clock.rate = $_rate default.clock.allowed-rates = [ $_rate ] }
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "null" node.description = "Null sink"
             media.class = "Audio/Sink" audio.position = [ MONO ] audio.rate = $_rate
             monitor.channel-volumes = true } }
]
CONF
    fi
    # The ALSA plugin: the system's when pipewire-alsa is installed, else
    # the one install-deps.sh unpacked.
    _plugin=
    for _dir in /usr/lib/*/alsa-lib /usr/local/lib/cusdll-test/pipewire-alsa; do
        if [ -e "$_dir/libasound_module_pcm_pipewire.so" ]; then
            _plugin="$_dir/libasound_module_pcm_pipewire.so"
            break
        fi
    done
    if [ -z "$_plugin" ]; then
        echo "$0: the pipewire-alsa plugin is missing (scripts/install-deps.sh unpacks it)" >&2
        exit 2
    fi
    cat >"$HOME/.asoundrc" <<CONF
pcm_type.pipewire { lib "$_plugin" }
pcm.pipewire { type pipewire }
CONF
    start_pipewire_daemons "$_runtime"
}

start_pipewire_daemons() { # runtime
    _runtime=$1
    pipewire >>"$_runtime/pipewire.log" 2>&1 &
    server_pid=$!
    _daemon=$server_pid
    server_track "$_daemon"
    server_set=$_daemon
    server_wait_socket "$_runtime/pipewire-0" PipeWire "$_daemon" "$_runtime"/*.log
    wireplumber >>"$_runtime/wireplumber.log" 2>&1 &
    server_track "$!"
    server_set="$server_set $!"
    pipewire-pulse >>"$_runtime/pipewire-pulse.log" 2>&1 &
    server_track "$!"
    server_set="$server_set $!"
    server_wait_socket "$_runtime/pulse/native" pipewire-pulse "$_daemon" "$_runtime"/*.log
}

server_gone() { # pid: ended (a zombie has ended too)
    [ ! -e "/proc/$1/stat" ] || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]
}

server_restart_prepare() { # pids... -- sockets...
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        kill -9 "$1" 2>/dev/null
        _i=0
        while ! server_gone "$1" && [ $_i -lt 100 ]; do
            sleep 0.02
            _i=$((_i + 1))
        done
        shift
    done
    [ "${1:-}" = -- ] && shift
    for _socket in "$@"; do
        rm -f "$_socket" "$(dirname "$_socket")/pid"
    done
}

server_stop_all() {
    if [ -s "${XDG_RUNTIME_DIR:-/nonexistent}/restarted.pids" ]; then
        server_pids="$server_pids $(cat "${XDG_RUNTIME_DIR:-/nonexistent}/restarted.pids")"
    fi
    for _pid in $server_pids; do
        kill -CONT "$_pid" 2>/dev/null # a test may have left it stopped
        kill "$_pid" 2>/dev/null
    done
    for _pid in $server_pids; do
        _i=0
        while kill -0 "$_pid" 2>/dev/null && [ $_i -lt 50 ]; do
            sleep 0.1
            _i=$((_i + 1))
        done
        kill -9 "$_pid" 2>/dev/null
        wait "$_pid" 2>/dev/null
    done
    server_pids=
}
