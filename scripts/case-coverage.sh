#!/bin/sh
# Lists the test cases that no CI step ran, from the JUnit files the steps
# wrote (ctest's, the Wine suite's own, the Wine host's): a case that every
# step skipped, or that no step selects, is named with the reason its skip
# gave.  Each such case must be in tests/not-run-in-ci.txt with the reason
# it cannot run in CI; one that is not fails the check, and so does an
# entry there for a case that ran after all (it is stale).
#
# Usage: scripts/case-coverage.sh BUILD_DIR JUNIT_FILE...
#   BUILD_DIR   a Linux build whose ctest lists every case of the tree
#               (the Wine suite's cases come from the JUnit files)
# Exit status 1 when a case ran nowhere without being listed, or a listed
# case ran; 2 on a usage error.
set -u
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR JUNIT_FILE..." >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
tab=$(printf '\t')

# Every case ctest knows in the Linux build.
(cd "$build" && ctest -N) 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/  # GetParam.*//' | sort -u >"$work/all"
if [ ! -s "$work/all" ]; then
    echo "case-coverage: ctest in $build lists no cases" >&2
    exit 2
fi

# One line per <testcase>: its full name, whether it ran, why not.
# ctest's: name="Suite.Case" status="run|fail|notrun|disabled", the skip's
# text in its output; GoogleTest's own (the Wine suite): name="Case"
# classname="Suite" result="completed|skipped".
: >"$work/cases"
for file in "$@"; do
    [ -s "$file" ] || continue
    tr '\n\t' '  ' <"$file" | sed 's/<testcase /\n<testcase /g' | grep '^<testcase ' |
        while IFS= read -r tc; do
            name=$(printf '%s' "$tc" | sed -n 's/^<testcase name="\([^"]*\)".*/\1/p')
            class=$(printf '%s' "$tc" | sed -n 's/^<testcase [^>]*classname="\([^"]*\)".*/\1/p')
            name=${name%%  # GetParam*}
            case $name in *.*) ;; *) [ -n "$class" ] && name="$class.$name" ;; esac
            if printf '%s' "$tc" | grep -q -E 'status="(notrun|disabled)"|result="(skipped|suppressed)"'; then
                why=$(printf '%s' "$tc" | sed -n 's/.*: Skipped *\([^[]*\)\[  SKIPPED.*/\1/p' | sed 's/  */ /g' | cut -c1-160)
                [ -n "$why" ] || why=$(printf '%s' "$tc" | sed -n 's/.*<skipped message="\([^"]*\)".*/\1/p' | cut -c1-160)
                printf '%s\tskipped\t%s\n' "$name" "${why:-no reason given}"
            else
                printf '%s\tran\t\n' "$name"
            fi
        done >>"$work/cases"
done
cut -f1 "$work/cases" >>"$work/all"
sort -u -o "$work/all" "$work/all"
grep "${tab}ran${tab}" "$work/cases" | cut -f1 | sort -u >"$work/ran"

listed="$root/tests/not-run-in-ci.txt"
: >"$work/listed"
[ -f "$listed" ] && grep -E '^[A-Za-z]' "$listed" | sed 's/[ 	].*//' | sort -u >"$work/listed"

status=0
comm -23 "$work/all" "$work/ran" >"$work/none"
while IFS= read -r name; do
    why=$(grep -F "$name${tab}skipped${tab}" "$work/cases" | head -n 1 | cut -f3)
    [ -n "$why" ] || why="no step selects it"
    if grep -q -x -F "$name" "$work/listed"; then
        echo "    not run in CI: $name: $(grep -F "$name" "$listed" | head -n 1 | sed 's/^[^ 	]*[ 	]*//')"
    else
        echo "    run by no step: $name ($why)"
        status=1
    fi
done <"$work/none"
comm -12 "$work/listed" "$work/ran" >"$work/stale"
while IFS= read -r name; do
    echo "    listed as not run in CI but ran: $name (tests/not-run-in-ci.txt is stale)"
    status=1
done <"$work/stale"
echo "case-coverage: $(wc -l <"$work/all") cases, $(wc -l <"$work/ran") ran in some step, $(wc -l <"$work/none") in none"
exit $status
