#!/bin/sh
# The DLL's export table holds exactly the 32 CusDLL_ names, undecorated,
# and nothing else; and the DLL needs no DLL beside it but the system's.
# Usage: export_check.sh OBJDUMP DLL
set -eu
dump=$("$1" -p "$2")
names=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
count=$(printf '%s\n' "$names" | grep -c . || true)
unique=$(printf '%s\n' "$names" | sort -u | grep -c '^CusDLL_[A-Za-z0-9_]*$' || true)
if [ "$count" != 32 ] || [ "$unique" != 32 ]; then
  echo "export table: $count names, $unique distinct CusDLL_ names:"
  printf '%s\n' "$names"
  exit 1
fi
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p')
for dll in $imports; do
  case $(printf '%s' "$dll" | tr '[:lower:]' '[:upper:]') in
  KERNEL32.DLL | USER32.DLL | WINMM.DLL | MSVCRT.DLL | ADVAPI32.DLL) ;;
  *)
    echo "the DLL needs $dll beside it"
    exit 1
    ;;
  esac
done
# shellcheck disable=SC2086 # one name a word
echo "32 exports, all CusDLL_, undecorated; imports: $(printf '%s ' $imports)"
