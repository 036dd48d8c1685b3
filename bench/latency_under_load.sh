#!/usr/bin/env bash
# Benchmark (not a timed test): latency under load on a shaped line. A
# client-router-server namespace chain (netchain) with tbf at RATE and DELAY ms
# of added delay on the router; the tbf queue limit is first large (a bloated
# queue), then a few KB. For each, linegauge --latency runs a test while the
# kernel's ping measures the same path: idle before the test, loaded during it.
# Needs root.   BUILD_DIR=build bench/latency_under_load.sh [RATE] [DELAY] [DURATION]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
RATE=${1:-50mbit} DELAY=${2:-20} DURATION=${3:-5}
PREFIX=q17lb NET=10.117
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
cmake --build "$BUILD_DIR" --target linegauge linegauge-server linkdelay >/dev/null
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  lab/linkdelay/netchain down "$PREFIX" || true
  rm -rf "$work"
}
trap cleanup EXIT
lab/linkdelay/netchain up "$PREFIX" --net "$NET" --rate "$RATE" --delay "$DELAY" \
  --linkdelay "$BUILD_DIR/bin/linkdelay" >/dev/null
client=${PREFIX}c server=${PREFIX}s line=${PREFIX}r1 address=$NET.1.2

ip netns exec "$server" "$BUILD_DIR/bin/linegauge-server" --bind "$address" --quiet --record "$work/record" \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "control [0-9]* test [0-9]*" "$work/server.out" && break; sleep 0.05; done
read -r control test < <(sed -n 's/.*control \([0-9]*\) test \([0-9]*\).*/\1 \2/p' "$work/server.out" | head -1)

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rtts() { sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' "$1"; }

for limit in 1mb 4kb; do
  for dev in "${PREFIX}l0b" "${PREFIX}l1a"; do
    ip netns exec "$line" tc qdisc replace dev "$dev" root tbf rate "$RATE" burst 32kbit limit "$limit"
  done
  ip netns exec "$client" ping -n -i 0.1 -c 20 "$address" >"$work/ping-idle" 2>&1 || true
  ip netns exec "$client" ping -D -n -i 0.1 -w $((4 * DURATION + 12)) "$address" >"$work/ping-load" 2>&1 &
  ping_pid=$!
  sleep 0.5
  started=$(date +%s.%N)
  ip netns exec "$client" "$BUILD_DIR/bin/linegauge" --server "$address" --port "$control" --test-port "$test" \
    --duration "$DURATION" --latency >"$work/lg" 2>&1 || true
  ended=$(date +%s.%N)
  kill "$ping_pid" 2>/dev/null || true
  wait "$ping_pid" 2>/dev/null || true
  echo "== tbf rate $RATE limit $limit, delay $DELAY ms"
  grep -E "^(result|upload:|download:|rtt|tcp)" "$work/lg"
  echo "ping idle:   $(rtts "$work/ping-idle" | wc -l) replies, median $(rtts "$work/ping-idle" | median) ms"
  # The test's idle probes take its first second; upload is about the first
  # half of the rest, download the second.
  window() {
    sed -n 's/^\[\([0-9.]*\)\].*time=\([0-9.]*\) ms.*/\1 \2/p' "$work/ping-load" |
      awk -v a="$1" -v b="$2" '$1 >= a && $1 < b { print $2 }'
  }
  from=$(awk -v s="$started" 'BEGIN { printf "%.3f", s + 1.2 }')
  middle=$(awk -v s="$started" -v e="$ended" 'BEGIN { printf "%.3f", (s + 1.2 + e) / 2 }')
  echo "ping upload half:   $(window "$from" "$middle" | wc -l) replies, median $(window "$from" "$middle" | median) ms"
  echo "ping download half: $(window "$middle" "$ended" | wc -l) replies, median $(window "$middle" "$ended" | median) ms"
done
