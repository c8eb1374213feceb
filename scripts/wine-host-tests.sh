#!/bin/sh
# The Windows DLL end to end under Wine: the Win32 host (tests/win-host)
# loads BUILD_DIR's cusdll.dll and drives it as a navigation host does.
#
#   route   the route messages of the route tests and two seeded runs give
#           the same digests as the Linux build's library (route-digest);
#   gps     a shared capture through a Wine COM port whose device is a pty
#           (wine-pty-feeder plays the receiver), once per read method:
#           every sentence of the capture reaches the host's sink;
#   prompt  a prompt through winmm (PlaySoundW, and the module's wave-out
#           device) into a private PulseAudio, recorded from the null sink's
#           monitor beside aplay of the same file: heard whole (wine-heard,
#           the measure of the ALSA tests);
#   speech  the same file as a speech job (speechMode 1: the speech worker,
#           the wave-output thread), heard whole the same way;
#   voice   the voice start and end reach a real window of the host (by class
#           name, and by title) with the registered message numbers (the
#           configured one for speech), once each per sound, the end no
#           sooner than the sound's length after the start;
#   threads CusDLL_ExitNavi then FreeLibrary leave none of the module's
#           threads (Toolhelp snapshots before LoadLibrary and after
#           FreeLibrary).
#
# Usage: scripts/wine-host-tests.sh BUILD_DIR [--linux-build DIR] [--junit FILE]
#   BUILD_DIR     the Windows build (cmake/i686-w64-mingw32.cmake); configured
#                 and built here when it has no cusdll.dll and host yet.
#   --linux-build a Linux build whose route-digest, wine-pty-feeder,
#                 wine-heard and sound-match to use (built here if missing);
#                 default BUILD_DIR/linux-tools.
#   --junit FILE  one test case per check, for scripts that count them.
# The Wine prefix is $CUSDLL_WINEPREFIX, else BUILD_DIR/wine-prefix, made once
# (wineboot -i).  Needs: wine, wine32, xvfb, pulseaudio, pulseaudio-utils,
# alsa-utils, libasound2-plugins (aplay's "pulse" device).
set -u

usage() {
    echo "usage: $0 BUILD_DIR [--linux-build DIR] [--junit FILE]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "$1" && cd "$1" && pwd)
shift
linux=
junit=
while [ $# -gt 0 ]; do
    case $1 in
    --linux-build)
        [ $# -ge 2 ] || usage
        linux=$2
        shift
        ;;
    --junit)
        [ $# -ge 2 ] || usage
        junit=$2
        shift
        ;;
    *) usage ;;
    esac
    shift
done
[ -n "$linux" ] || linux="$build/linux-tools"
for tool in wine wineserver wineboot Xvfb pulseaudio parec aplay; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is not installed" >&2
        exit 2
    fi
done
capture="$root/../shared/gps-captures/ublox-zed-f9t-ubx_nmea_l5.log"
if [ ! -r "$capture" ]; then
    echo "$0: the shared capture $capture is missing" >&2
    exit 2
fi
started=$(date +%s.%N)
elapsed() { echo "$(date +%s.%N) $started" | awk '{printf "%.1f", $1 - $2}'; }

# ---- Builds ------------------------------------------------------------------
# Both builds are brought up to date (a build that is current costs a few
# seconds); each is configured first if it is new.
jobs=${JOBS:-${CUSDLL_JOBS:-4}}
build_targets() { # dir, log, cmake arguments for a new dir, --, targets...
    dir=$1
    log=$2
    shift 2
    args=
    while [ "$1" != -- ]; do
        args="$args $1"
        shift
    done
    shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        # shellcheck disable=SC2086
        cmake -S "$root" -B "$dir" $args >"$log" 2>&1 || { tail -n 30 "$log"; exit 1; }
    fi
    cmake --build "$dir" -j"$jobs" --target "$@" >>"$log" 2>&1 || { tail -n 30 "$log"; exit 1; }
}
build_targets "$build" "$build/wine-host-build.log" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
    -DCUSDLL_BENCH=OFF -- cusdll cusdll-win-host
dll="$build/cusdll.dll"
host="$build/tests/win-host/cusdll-win-host.exe"
build_targets "$linux" "$build/wine-host-linux.log" -DCUSDLL_BENCH=OFF -DCUSDLL_STRESS=OFF -- \
    route-digest wine-pty-feeder wine-heard sound-match
route_digest="$linux/tests/win-host/route-digest"
feeder="$linux/tests/win-host/wine-pty-feeder"
heard="$linux/tests/win-host/wine-heard"
sound_match="$linux/tests/sound-match"
echo "=== builds ready after $(elapsed) s"

# ---- Private servers: X display, sound server, Wine --------------------------
runtime=$(mktemp -d /tmp/cusdll-wine-XXXXXX) || exit 2
chmod 700 "$runtime"
. "$root/scripts/sound-servers.sh"
WINEPREFIX=${CUSDLL_WINEPREFIX:-$build/wine-prefix}
WINEDEBUG=-all
WINEARCH=win32
export WINEPREFIX WINEDEBUG WINEARCH
cleanup() {
    wineserver -k >/dev/null 2>&1
    server_stop_all
    rm -f "$WINEPREFIX/dosdevices/com7"
    rm -rf "$runtime"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    t0=$(date +%s.%N)
    # No Mono or Gecko: nothing here needs them, and their installers ask.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >"$runtime/wineboot.log" 2>&1
    wineserver -w
    echo "=== Wine prefix $WINEPREFIX made in $(echo "$(date +%s.%N) $t0" | awk '{printf "%.1f", $1 - $2}') s"
fi

# The X display the host's window lives on.
exec 3>"$runtime/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 >"$runtime/xvfb.log" 2>&1 &
server_track "$!"
i=0
while [ ! -s "$runtime/display" ] && [ $i -lt 100 ]; do
    sleep 0.05
    i=$((i + 1))
done
exec 3>&-
if [ ! -s "$runtime/display" ]; then
    echo "$0: Xvfb did not start:" >&2
    cat "$runtime/xvfb.log" >&2
    exit 1
fi
DISPLAY=:$(cat "$runtime/display")
export DISPLAY

# The sound server, as scripts/alsa-pulse-tests.sh starts it: a null sink at
# 16 kHz mono, no warm-up.  Anonymous clients, so that Wine's driver needs no
# cookie.
mkdir -p "$runtime/pulse/state" "$runtime/pulse/config"
start_pulseaudio "$runtime/pulseaudio.log" PULSE_RUNTIME_PATH="$runtime/pulse" PULSE_STATE_PATH="$runtime/pulse/state" \
    PULSE_CONFIG_PATH="$runtime/pulse/config" HOME="$runtime/pulse" -- \
    -L "module-native-protocol-unix auth-anonymous=1" -L "module-null-sink rate=16000 norewinds=1"
server_wait_socket "$runtime/pulse/native" PulseAudio "$server_pid" "$runtime/pulseaudio.log"
PULSE_SERVER="unix:$runtime/pulse/native"
CUSDLL_ALSA_DEVICE=pulse
export PULSE_SERVER CUSDLL_ALSA_DEVICE

# One server for every Wine process of the run (it would otherwise stop 3 s
# after each); its own messages go to a log.
wineserver -p 2>>"$runtime/wineserver.log"
echo "=== servers ready after $(elapsed) s (display $DISPLAY)"

# ---- Checks --------------------------------------------------------------------
results="$runtime/results"
: >"$results"
record() { # name, PASS|FAIL, figures
    echo "$2 $1: $3"
    echo "$2|$1|$3" >>"$results"
}
# The PASS/FAIL lines of a host run, into the results.
collect() { # file, prefix
    grep -E '^(PASS|FAIL) ' "$1" | while IFS= read -r line; do
        status=${line%% *}
        rest=${line#* }
        name=${rest%%:*}
        record "$2$name" "$status" "${rest#*: }"
    done
}
# Wine's console ends lines with CR LF.
run_host() { # output file, arguments...
    out=$1
    shift
    # The host ends itself after 90 s without progress, saying where its
    # main thread stopped; this is the bound beyond that, for a host whose
    # watchdog could not run.
    { timeout -k 5 150 wine "$host" --dll "$dll" "$@" 2>"$out.err"; echo $? >"$out.status"; } | tr -d '\r' >"$out"
    if [ "$(cat "$out.status")" = 124 ] || [ "$(cat "$out.status")" = 137 ]; then
        echo "FAIL killed: the host was ended after 150 s by the script; its last line: $(tail -n 1 "$out")" >>"$out"
    fi
}

# Route and GPS in one session; the feeder plays the receiver on COM7.
t0=$(date +%s.%N)
mkdir "$runtime/gps-sync"
"$feeder" "$WINEPREFIX/dosdevices/com7" "$capture" 3 "$runtime/gps-sync" >"$runtime/feeder.log" 2>&1 &
feeder_pid=$!
i=0
while [ ! -L "$WINEPREFIX/dosdevices/com7" ] && [ $i -lt 100 ]; do
    sleep 0.05
    i=$((i + 1))
done
run_host "$runtime/session.txt" --route --gps COM7: "$capture" "$runtime/gps-sync"
kill "$feeder_pid" 2>/dev/null
wait "$feeder_pid"
feeder_status=$?
collect "$runtime/session.txt" ""
grep -q -E '^(PASS|FAIL) ' "$runtime/session.txt" ||
    record session FAIL "the host did not run: $(head -c 400 "$runtime/session.txt.err")"
rounds=$(grep -c 'initialisation sentence received whole' "$runtime/feeder.log")
if [ $feeder_status -eq 0 ] && [ "$rounds" = 3 ]; then
    record gps-port PASS "the module's initialisation sentence came whole at each of the 3 reader starts; no reopen; nothing else written to the port"
else
    record gps-port FAIL "$(tr '\n' ' ' <"$runtime/feeder.log")"
fi
grep '^route ' "$runtime/session.txt" >"$runtime/route-win.txt"
"$route_digest" >"$runtime/route-linux.txt" 2>&1
if [ -s "$runtime/route-win.txt" ] && cmp -s "$runtime/route-win.txt" "$runtime/route-linux.txt"; then
    record route PASS "digests equal to the Linux build's: $(sed 's/^route //; s/, [0-9]* guards broken//' "$runtime/route-win.txt" | tr '\n' ';')"
else
    # Where they part: the first message whose result or record differs.
    "$route_digest" --each | sed -n 's/^\([0-9]*: result [^,]*, [-0-9]* points\), [0-9a-f]* /\1 /p' >"$runtime/each-linux.txt"
    run_host "$runtime/each-win.txt" --route-each
    sed -n 's/^\([0-9]*: result [^,]*, [-0-9]* points\), [0-9a-f]* /\1 /p' "$runtime/each-win.txt" >"$runtime/each-win-lines.txt"
    first=$(diff "$runtime/each-linux.txt" "$runtime/each-win-lines.txt" | grep '^[<>]' | head -n 2 | tr '\n' ' ')
    record route FAIL "digests differ. Windows: $(tr '\n' ';' <"$runtime/route-win.txt") Linux: $(tr '\n' ';' <"$runtime/route-linux.txt") First difference (< Linux, > Windows): ${first:-none in results and point counts, so in the records or texts}"
fi
echo "=== route and GPS session: $(echo "$(date +%s.%N) $t0" | awk '{printf "%.1f", $1 - $2}') s"

# A prompt on each winmm path, heard beside aplay; the window found by its
# class name, then by its title.  On the PlaySoundW path the module appends
# 320 ms of silence (padMode 13), as a host on Wine should have it: Wine's
# PlaySoundW closes its device by its own clock up to 10 ms before the sink
# has played the end (Wine's PlaySoundW called on its own, without the
# module, loses 5 to 10 ms of the sweep's end in half the runs), and what
# it cuts is then silence.  The wave-out path keeps its device open after
# the sound and plays the sweep as it is.
"$sound_match" --sweep 600 16000 "$runtime/sweep.wav"
# Then the same file as a speech job (speechMode 1): the speech worker reads
# it through the host's file entries, the wave-output thread plays it.
for path in playsound direct speech; do
    t0=$(date +%s.%N)
    case $path in
    playsound) play="--prompt $runtime/sweep.wav --pad 13" ;;
    direct) play="--prompt $runtime/sweep.wav --direct --by-title" ;;
    speech) play="--speech $runtime/sweep.wav" ;;
    esac
    # shellcheck disable=SC2086
    "$heard" "$runtime/sweep.wav" -- timeout -k 5 150 wine "$host" --dll "$dll" $play \
        >"$runtime/prompt-$path.raw" 2>&1
    status=$?
    tr -d '\r' <"$runtime/prompt-$path.raw" >"$runtime/prompt-$path.txt"
    collect "$runtime/prompt-$path.txt" "$path-"
    grep -q -E '^(PASS|FAIL) ' "$runtime/prompt-$path.txt" ||
        record "$path-session" FAIL "the host did not run: $(tail -n 5 "$runtime/prompt-$path.txt" | tr '\n' ' ')"
    figures=$(sed -n 's/^heard: //p' "$runtime/prompt-$path.txt")
    detail=$(sed -n 's/^  host: *//p' "$runtime/prompt-$path.txt")
    if grep -q '^heard: ' "$runtime/prompt-$path.txt" && [ $status -eq 0 ]; then
        record "$path-heard" PASS "$figures; $detail"
    elif grep -q '^heard: ' "$runtime/prompt-$path.txt"; then
        record "$path-heard" FAIL "$figures; $detail"
    else
        record "$path-heard" FAIL "$(tail -n 5 "$runtime/prompt-$path.txt" | tr '\n' ' ')"
    fi
    echo "=== prompt ($path): $(echo "$(date +%s.%N) $t0" | awk '{printf "%.1f", $1 - $2}') s"
done

# ---- Summary -----------------------------------------------------------------
total=$(wc -l <"$results")
failed=$(grep -c '^FAIL|' "$results")
echo "=== wine-host: $((total - failed)) passed, $failed failed, in $(elapsed) s"
if [ "$failed" -ne 0 ]; then
    for f in "$runtime"/*.err; do
        [ -s "$f" ] && { echo "--- $(basename "$f"):"; tail -n 20 "$f"; }
    done
fi
if [ -n "$junit" ]; then
    {
        echo '<?xml version="1.0" encoding="UTF-8"?>'
        echo "<testsuite name=\"wine-host\" tests=\"$total\" failures=\"$failed\" skipped=\"0\" disabled=\"0\">"
        while IFS='|' read -r status name figures; do
            text=$(printf '%s' "$figures" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g; s/"/\&quot;/g')
            if [ "$status" = PASS ]; then
                echo "  <testcase name=\"WineHost.$name\" classname=\"WineHost\" status=\"run\"><system-out>$text</system-out></testcase>"
            else
                echo "  <testcase name=\"WineHost.$name\" classname=\"WineHost\" status=\"fail\"><failure message=\"$text\"/></testcase>"
            fi
        done <"$results"
        echo "</testsuite>"
    } >"$junit"
fi
[ "$failed" -eq 0 ] && [ "$total" -gt 0 ]
