#!/bin/sh
# The guide's minimal host prints the module's version in UTF-8 and ends
# well; its minimal receiver opens a window, hears the quiet second out and
# ends well.
# Usage: guide_check.sh HOST RECEIVER [RUN_PREFIX]
host=$1 receiver=$2 run=${3:-}
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
chmod 700 "$dir"
CUSDLL_WINDOW_DIR=$dir $run "$receiver" >"$dir/receiver.out" 2>&1 &
pid=$!
out=$(CUSDLL_AUDIO=null CUSDLL_WINDOW_DIR=$dir $run "$host") || { echo "the minimal host failed: $out"; exit 1; }
# The version's label is GBK in the library: here it must be UTF-8.
case $out in
DLL版本:*) ;;
*) echo "the minimal host printed '$out', not the version in UTF-8"; exit 1 ;;
esac
wait $pid || { echo "the minimal receiver failed:"; cat "$dir/receiver.out"; exit 1; }
echo "host: $out; receiver: ended after a quiet second"
