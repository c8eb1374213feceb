#!/usr/bin/env bash
# Writes the reference host's TTS resource files into this directory (or the
# directory given).  Each file is an 8-byte tag "CDTTSRES", the length of a
# settings text (4 bytes, little-endian) and the text: "key=value" lines read
# by tools/cusdll-host/tts_flite.cpp.
#
#   Resource.irf           streamed arrangement: everything in one file
#   dic1.irf, dic2.irf     resident arrangement: the role table, the F0 range
#   voice_*.irf            one voice variant each, chosen by the role index
set -euo pipefail
out=${1:-$(dirname "$0")}

write() { # file text
  local n=${#2}
  {
    printf 'CDTTSRES'
    printf "\\x$(printf %02x $((n & 255)))\\x$(printf %02x $(((n >> 8) & 255)))\\x00\\x00"
    printf '%s' "$2"
  } >"$out/$1"
}

# name pitch range stretch, by role index 0..4
variants=(
  "yp 105 14 1.00"
  "xm 150 22 0.95"
  "xr 78 9 1.05"
  "xl 122 16 0.80"
  "yf 95 8 1.30"
)
roles=""
for i in "${!variants[@]}"; do
  roles+="role.$i=${variants[$i]}"$'\n'
done

write Resource.irf "# streamed resource
voice=yp
pitch=105
range=14
stretch=1.00
${roles}"
write dic1.irf "# resident dictionary 1: the role table and defaults
voice=yp
pitch=105
stretch=1.00
${roles}"
write dic2.irf "# resident dictionary 2, streamed
range=14
"
files=(voice_yp.irf voice_xm.irf voice_xr.irf voice_xl.irf voice_yf.irf)
for i in "${!files[@]}"; do
  read -r name pitch range stretch <<<"${variants[$i]}"
  write "${files[$i]}" "# voice variant $name
voice=$name
pitch=$pitch
range=$range
stretch=$stretch
"
done
