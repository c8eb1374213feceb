#!/usr/bin/env bash
# Reads a DLL of the Windows CE build and fails unless a CE loader on ARM
# would take it: machine THUMB, a DLL of subsystem WINDOWS_CE_GUI with a CE
# subsystem version, coredll.dll its only import and every imported name in
# the coredll list, exactly the exports of its module-definition file, by
# name, no TLS directory, and only base relocations a CE loader applies.
#
# Usage: scripts/wince-pe-check.sh DLL --coredll LIST --exports DEF
#        scripts/wince-pe-check.sh --mark-ce DLL
#   --mark-ce  sets the machine to THUMB and the subsystem to WINDOWS_CE_GUI
#              (lld writes ARMNT and knows no CE subsystem); refuses anything
#              that is not an ARMNT or THUMB PE32 image.
set -uo pipefail
readobj=${LLVM_READOBJ:-llvm-readobj-14}

# Little-endian unsigned integer of N bytes at an offset of the file.
le() { # file, offset, bytes
  od -An -tu"$3" -j "$2" -N "$3" "$1" | tr -d ' '
}

if [ "${1:-}" = "--mark-ce" ]; then
  dll=$2
  pe=$(le "$dll" 60 4)
  [ "$(od -An -c -j "$pe" -N 2 "$dll" | tr -d ' ')" = "PE" ] || { echo "$dll: not a PE image" >&2; exit 1; }
  machine=$(le "$dll" $((pe + 4)) 2)
  magic=$(le "$dll" $((pe + 24)) 2)
  if { [ "$machine" != $((0x1C4)) ] && [ "$machine" != $((0x1C2)) ]; } || [ "$magic" != $((0x10B)) ]; then
    echo "$dll: machine $(printf 0x%X "$machine"), magic $(printf 0x%X "$magic"): not a 32-bit ARM image" >&2
    exit 1
  fi
  printf '\xc2\x01' | dd of="$dll" bs=1 seek=$((pe + 4)) conv=notrunc status=none
  # The subsystem field, 68 bytes into the PE32 optional header.
  printf '\x09\x00' | dd of="$dll" bs=1 seek=$((pe + 24 + 68)) conv=notrunc status=none
  exit 0
fi

dll=${1:?usage: wince-pe-check.sh DLL --coredll LIST --exports DEF}
shift
list=
def=
while [ $# -gt 0 ]; do
  case $1 in
  --coredll) list=$2; shift 2 ;;
  --exports) def=$2; shift 2 ;;
  *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$list" ] && [ -n "$def" ] || { echo "--coredll and --exports are required" >&2; exit 2; }

dump=$("$readobj" --file-headers --coff-imports --coff-exports --coff-basereloc "$dll" 2>&1) ||
  { echo "$dll: $dump" >&2; exit 1; }
faults=0
fault() { echo "$dll: $*" >&2; faults=$((faults + 1)); }
field() { grep -m1 -E "^ *$1: " <<<"$dump" | sed -E "s/^ *$1: //"; }

pe=$(le "$dll" 60 4)
machine=$(le "$dll" $((pe + 4)) 2)
[ "$machine" = $((0x1C2)) ] || fault "machine $(printf 0x%X "$machine"), not THUMB (0x1C2)"
grep -q 'IMAGE_FILE_DLL (0x2000)' <<<"$dump" || fault "not a DLL"
subsystem=$(le "$dll" $((pe + 24 + 68)) 2)
[ "$subsystem" = 9 ] || fault "subsystem $subsystem, not WINDOWS_CE_GUI (9)"
major=$(field MajorSubsystemVersion)
minor=$(field MinorSubsystemVersion)
# CE 6 reports itself as 6.0, CE 7 as 7.0; a loader refuses a higher one.
{ [ "$major" = 6 ] || [ "$major" = 7 ]; } || fault "subsystem version $major.$minor, not a CE 6/7 version"
tls=$(field TLSTableRVA)
[ "$tls" = "0x0" ] || fault "has a TLS directory (RVA $tls): CE does not set up static TLS for a DLL"

# Imports: one block, coredll.dll, every name on the list.
libs=$(echo "$dump" | awk '/^Import \{/{i=1} i&&/^  Name: /{print $2; i=0}')
[ "$libs" = "coredll.dll" ] || fault "imports from: $(echo "$libs" | tr '\n' ' ')(only coredll.dll is allowed)"
allowed=$(grep -E '^[A-Za-z_]' "$list" | awk '{print $1}' | sort -u)
imported=$(echo "$dump" | awk '/^Import \{/{i=1} /^}/{i=0} i&&/^  Symbol: /{print $2}' | sort -u)
[ -n "$imported" ] || fault "imports nothing"
unknown=$(comm -23 <(echo "$imported") <(echo "$allowed"))
[ -z "$unknown" ] || fault "imports names not in $(basename "$list"): $(echo "$unknown" | tr '\n' ' ')"

# Exports: by name, exactly the module-definition file's.
wanted=$(awk '/^EXPORTS/{e=1; next} e&&NF{print $1}' "$def" | sort)
named=$(echo "$dump" | awk '/^Export \{/{e=1} /^}/{e=0} e&&/^  Name: [^ ]/{print $2}' | sort)
[ "$named" = "$wanted" ] ||
  fault "exports differ from $(basename "$def"): $(diff <(echo "$wanted") <(echo "$named") | grep '^[<>]' | tr '\n' ' ')"

# Base relocations: 32-bit words (HIGHLOW), Thumb-2 movw/movt pairs, and padding.
types=$(echo "$dump" | awk '/^ *Type: /{print $2}' | sort | uniq -c | awk '{print $2 "=" $1}')
for t in $types; do
  case ${t%%=*} in
  ABSOLUTE | HIGHLOW | 'ARM_MOV32(T)') ;;
  *) fault "base relocation type ${t%%=*} a CE loader does not apply" ;;
  esac
done

if [ "$faults" != 0 ]; then
  echo "$dll: $faults check(s) failed" >&2
  exit 1
fi
echo "$dll: THUMB, WINDOWS_CE_GUI $major.$minor, $(echo "$imported" | wc -l) coredll imports, $(echo "$named" | wc -l) exports, relocations $(echo $types)"
