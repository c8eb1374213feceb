#!/bin/sh
# The reference host's route command on 100,000 messages from standard
# input (the four forms in turn), as text and as JSON.  Prints the rate;
# asserts nothing.  Usage: bench/host_route_rate.sh BUILD_DIR
set -eu
host="$1/tools/cusdll-host"
input=$(mktemp /tmp/cusdll-route-bench-XXXXXX)
trap 'rm -f "$input"' EXIT INT TERM
i=0
while [ $i -lt 25000 ]; do
  echo '(TNC,002,1,wx4g0ec19,Tiananmen,wx4g0s,wx4g2,A,H)'
  echo '(TNC,002,1,wx4g0ec1,Home,B1,wx4g0s,Via,x,y,C0,z,n,H)'
  echo '(TNC01,P39.95,116.32,Via,D3954.1234,11623.4567,Home)'
  echo '$QJWLOC,2,2,39.9,116.4,#E'
  i=$((i + 1))
done > "$input"
for mode in "" "--json"; do
  start=$(date +%s%N)
  "$host" route $mode - < "$input" > /dev/null
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  [ "$ms" -gt 0 ] || ms=1
  echo "route ${mode:-text}: 100000 messages in ${ms} ms, $((100000 * 1000 / ms)) messages/s"
done
