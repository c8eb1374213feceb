#!/usr/bin/env bash
# The Windows CE build's checks that run without a CE device: the module's
# DLL and a small probe DLL built with cmake/arm-wince.cmake pass
# scripts/wince-pe-check.sh (run by the build itself), a call CE lacks fails
# the link, the check refuses copies of the probe with one fault each, and
# the module's objects need no start-up code or static TLS.
#
# Usage: scripts/wince-tests.sh BUILD_DIR
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
build=${1:?usage: wince-tests.sh BUILD_DIR}
mkdir -p "$build"
check=$root/scripts/wince-pe-check.sh
list=$root/cmake/wince/coredll.txt
def=$root/tests/wince/probe.def
failures=0
pass() { echo "ok: $1"; }
fail() { echo "FAILED: $1"; failures=$((failures + 1)); }

if ! cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-wince.cmake" >"$build/build.log" 2>&1 ||
  ! cmake --build "$build" -j"${CUSDLL_JOBS:-4}" >>"$build/build.log" 2>&1; then
  grep -o 'undefined symbol: .*' "$build/build.log" | sed 's/.*: //; s/__declspec(dllimport) //' | sort -u |
    sed 's/^/  not in the coredll list: /'
  tail -n 30 "$build/build.log"
  fail "the module's and the probe's CE DLLs build and pass the PE check"
  exit 1
fi
if out=$("$check" "$build/cusdll.dll" --coredll "$list" --exports "$root/src/host/cusdll.def" 2>&1); then
  pass "the module's CE DLL passes the PE check: ${out##*: }, $(stat -c %s "$build/cusdll.dll") bytes"
else
  echo "$out"
  fail "the module's CE DLL passes the PE check"
fi
probe=$build/wince_probe.dll
# Again here: the build checks only what it links anew.
if out=$("$check" "$probe" --coredll "$list" --exports "$def" 2>&1); then
  pass "the probe DLL builds and passes the PE check: ${out##*: }"
else
  echo "$out"
  fail "the probe DLL passes the PE check"
fi

# A name outside the coredll list is an undefined symbol of the link.
if cmake --build "$build" --target wince_outside >"$build/outside.log" 2>&1; then
  fail "a call to GetTickCount64 links"
elif grep -q 'undefined symbol: __declspec(dllimport) GetTickCount64' "$build/outside.log"; then
  pass "a call to GetTickCount64 fails the link"
else
  tail -n 20 "$build/outside.log"
  fail "the link of a call to GetTickCount64 fails for another reason"
fi

# Floating point within VFPv3-D16 (cmake/arm-wince.cmake): no register of
# d16-d31 and no NEON quad register, which a unit without them, or a kernel
# that saves only d0-d15, would not keep.
upper=$(llvm-objdump-14 --triple=thumbv7-windows -d "$build/cusdll.dll" 2>&1 |
  grep -E '[[:space:]]v[a-z0-9.]+[[:space:]]' | grep -cE '\bd(1[6-9]|2[0-9]|3[01])\b|\bq[0-9]+\b')
if [ "$upper" = 0 ]; then
  pass "the module's CE code uses no register beyond d0-d15"
else
  fail "the module's CE code uses d16-d31 or NEON registers ($upper instructions)"
fi

# One fault per copy; the check must name it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pe=$(od -An -tu4 -j 60 -N 4 "$probe" | tr -d ' ')
patch() { # file, offset, two bytes as \x..
  printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
grep -v '^EventModify ' "$list" >"$work/short-list.txt"
{ cat "$def"; echo "    Probe_Missing"; } >"$work/more.def"
# name | what the copy changes | the message expected
cases=(
  "machine ARMNT|machine|not THUMB"
  "an executable, not a DLL|exe|not a DLL"
  "subsystem WINDOWS_GUI|subsystem|not WINDOWS_CE_GUI"
  "subsystem version 10.0|version|not a CE 6/7 version"
  "a TLS directory|tls|has a TLS directory"
  "an import off the list|list|not in short-list.txt: EventModify"
  "an export the DLL lacks|def|exports differ"
  "a 64-bit base relocation|reloc|base relocation type DIR64"
)
# The first entry of the first base relocation block (after its 8-byte
# header): type in the top 4 bits of 16.
reloc=$(llvm-readobj-14 --sections "$probe" | grep -A12 'Name: .reloc ' | grep -m1 PointerToRawData | grep -o '0x[0-9A-F]*')
first=$(od -An -tu2 -j $((reloc + 8)) -N 2 "$probe" | tr -d ' ')
dir64=$(((first & 0x0FFF) | 0xA000))
for c in "${cases[@]}"; do
  IFS='|' read -r name change expect <<<"$c"
  cp "$probe" "$work/copy.dll"
  use_list=$list use_def=$def
  case $change in
  machine) patch "$work/copy.dll" $((pe + 4)) '\xc4\x01' ;;
  # The characteristics' high byte without IMAGE_FILE_DLL (0x2000).
  exe) patch "$work/copy.dll" $((pe + 23)) "$(printf '\\x%02x' $(($(od -An -tu1 -j $((pe + 23)) -N 1 "$probe") & 0xDF)))" ;;
  subsystem) patch "$work/copy.dll" $((pe + 24 + 68)) '\x02\x00' ;;
  version) patch "$work/copy.dll" $((pe + 24 + 48)) '\x0a\x00' ;;
  # The TLS directory entry: RVA and size, the tenth of the data directories.
  tls) patch "$work/copy.dll" $((pe + 24 + 96 + 9 * 8)) '\x00\x20\x00\x00\x18\x00\x00\x00' ;;
  list) use_list=$work/short-list.txt ;;
  def) use_def=$work/more.def ;;
  reloc) patch "$work/copy.dll" $((reloc + 8)) "$(printf '\\x%02x\\x%02x' $((dir64 & 255)) $((dir64 >> 8)))" ;;
  esac
  if out=$("$check" "$work/copy.dll" --coredll "$use_list" --exports "$use_def" 2>&1); then
    fail "the check refuses $name (it passed)"
  elif grep -q -- "$expect" <<<"$out"; then
    pass "the check refuses $name"
  else
    echo "$out"
    fail "the check refuses $name with '$expect'"
  fi
done

# The module's objects for CE: nothing that needs the C runtime's start-up
# (constructors of globals) or static thread-local storage, neither of which
# a CE DLL without that runtime has.
module=$(find "$build/CMakeFiles/cusdll.dir" -name '*.obj' | sort)
if [ -z "$module" ]; then
  fail "the module's sources compile for CE"
else
  needs=$(for o in $module; do
    llvm-objdump-14 -h "$o" | grep -oE '\.ctors[^ ]*|\.CRT\$X[^ ]*|\.tls[^ ]*' | sort -u | sed "s|^|${o##*/}: |"
  done)
  if [ -n "$needs" ]; then
    echo "$needs"
    fail "the module's CE objects need no constructors or static TLS"
  else
    pass "the module's $(echo "$module" | wc -l) CE objects need no constructors or static TLS"
  fi
fi

[ "$failures" = 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all CE build checks passed"
