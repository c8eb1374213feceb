#!/bin/sh
# What another user on the machine can do to a user of the module: squat the
# fallback window directory, and what the user is told about ports and
# directories they may not open.  Needs root (it makes two users, and
# removes them); otherwise it says why and exits 77, which CTest reports
# as skipped, never as passed.
# Usage: other_user_check.sh HOST_TOOL LIBRARY PROMPT_WAV [EMULATOR]
set -eu
tool=$1
library=$2
wav=$3
emulator=${4:-}
if [ "$(id -u)" != 0 ]; then
  echo "skipped: not root, so no users can be made for the test"
  exit 77
fi
if ! command -v useradd >/dev/null || ! command -v runuser >/dev/null; then
  echo "skipped: useradd or runuser is missing"
  exit 77
fi
squatter=cusdllsq$$
victim=cusdllvi$$
stage=$(mktemp -d /tmp/cusdll-users-XXXXXX)
cleanup() {
  status=$?
  uid=$(id -u "$victim" 2>/dev/null || true)
  [ -n "$uid" ] && rm -rf /tmp/cusdll-windows-"$uid" /tmp/cusdll-windows-"$uid".*
  userdel "$squatter" 2>/dev/null || true
  userdel "$victim" 2>/dev/null || true
  rm -rf "$stage"
  exit $status
}
trap cleanup EXIT INT TERM
if ! useradd -M -s /bin/sh "$squatter" 2>"$stage/useradd.log" || ! useradd -M -s /bin/sh "$victim" 2>>"$stage/useradd.log"; then
  echo "skipped: useradd cannot make a user here: $(cat "$stage/useradd.log")"
  exit 77
fi
uid=$(id -u "$victim")
fail() {
  echo "FAILED: $*"
  exit 1
}

# A copy the test users can read, wherever the build tree lies.
chmod 755 "$stage"
cp "$tool" "$stage/cusdll-host"
cp -L "$library" "$stage/libcusdll.so.1"
cp "$wav" "$stage/prompt.wav"
chmod 755 "$stage/cusdll-host" "$stage/libcusdll.so.1"
chmod 644 "$stage/prompt.wav"
as() {
  who=$1
  shift
  runuser -u "$who" -- env -i PATH=/usr/bin:/bin HOME=/ CUSDLL_AUDIO=null "$@"
}
host() { as "$victim" $emulator "$stage/cusdll-host" --lib "$stage/libcusdll.so.1" "$@"; }

# The squatter takes the victim's fallback first, open to everyone.
as "$squatter" sh -c "mkdir /tmp/cusdll-windows-$uid && chmod 777 /tmp/cusdll-windows-$uid"
out=$(host prompt "$stage/prompt.wav" 2>&1) || { echo "$out"; fail "the prompt failed beside a squatted window directory"; }
case "$out" in
*NAVI_VOICE_END*) ;;
*) echo "$out"; fail "no voice end reached the endpoint beside a squatted window directory" ;;
esac
spare=/tmp/cusdll-windows-$uid.1
[ "$(stat -c '%U %a' "$spare")" = "$victim 700" ] || fail "the spare $spare is $(stat -c '%U %a' "$spare")"
echo "squatted fallback: module and receiver met in $spare"

# Every spare taken too: refused, with the squatter's path and the fix.
rm -rf "$spare"
as "$squatter" sh -c "for k in 1 2 3 4 5 6 7 8; do mkdir -m 755 /tmp/cusdll-windows-$uid.\$k; done"
out=$(host monitor --class probe --timeout 0 2>&1) && fail "monitor opened an endpoint in a squatted directory"
case "$out" in
*"/tmp/cusdll-windows-$uid: it belongs to $squatter"*"XDG_RUNTIME_DIR or CUSDLL_WINDOW_DIR"*) ;;
*) echo "$out"; fail "monitor does not name the squatted directory, its owner and the fix" ;;
esac
out=$(host doctor --port /dev/null 2>&1) || true
case "$out" in
*"window directory /tmp/cusdll-windows-$uid refused"*"have root remove /tmp/cusdll-windows-$uid"*) ;;
*) echo "$out"; fail "the module does not name the squatted directory and the fix" ;;
esac
echo "every fallback squatted: refused, naming /tmp/cusdll-windows-$uid and the fix"

# A port the victim may not open (root:root 0600): no 'join group root'.
: >"$stage/port"
chmod 600 "$stage/port"
mkdir -m 700 "$stage/logs"
out=$(CUSDLL_WINDOW_DIR= host gps --port "$stage/port" 2>&1) && fail "gps opened a port it may not"
case "$out" in
*"usermod -aG root"*) echo "$out"; fail "the victim is told to join group root" ;;
*"root:root 0600"*udev*) ;;
*) echo "$out"; fail "the permission message does not say what to do" ;;
esac
out=$(host doctor --port "$stage/port" 2>&1) || true
case "$out" in
*"gps-port       permission"*) ;;
*) echo "$out"; fail "doctor does not name the permission failure" ;;
esac
out=$(host gps --replay "$stage/logs" 2>&1) && fail "gps replayed a directory it cannot read"
case "$out" in
*"the directory cannot be read: Permission denied"*) ;;
*) echo "$out"; fail "gps --replay does not say the directory cannot be read" ;;
esac
echo "permission messages name the real cause and the fix"

# A recording directory another user decides about, or every user can
# write: refused, with the owner or the mode, before any port is opened.
mkdir "$stage/theirs" "$stage/open"
chown "$squatter" "$stage/theirs"
chown "$victim" "$stage/open"
chmod 777 "$stage/theirs" "$stage/open"
out=$(host gps --record "$stage/theirs" --port "$stage/port" --seconds 1 2>&1) && fail "gps recorded into $squatter's directory"
case "$out" in
*"--record $stage/theirs: refused: it belongs to $squatter (mode 0777)"*) ;;
*) echo "$out"; fail "gps --record does not name the other user's directory and its owner" ;;
esac
out=$(host gps --record "$stage/open" --port "$stage/port" --seconds 1 2>&1) && fail "gps recorded into a directory every user can write"
case "$out" in
*"--record $stage/open: refused: every user can write there (mode 0777)"*) ;;
*) echo "$out"; fail "gps --record does not name the mode of a directory every user can write" ;;
esac
[ -z "$(ls -A "$stage/theirs")$(ls -A "$stage/open")" ] || fail "a refused recording directory was written to"
echo "recording directories of another user or of every user: refused, naming the owner or the mode"
