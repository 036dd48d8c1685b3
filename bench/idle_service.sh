#!/usr/bin/env bash
# Benchmark (not a timed test): what an idle service costs. The demo's set-up
# on loopback (lab web services, SNTP responder, speed-test server, dnsmasq when
# root) and the agent's service role (-debug) in a temporary root with the demo
# configuration, whose test set runs hourly. After the first results post the
# agent has nothing to do for an hour; over SECONDS (default 120) of that this
# reports processor time in % of one core, wake-ups (context switches of all
# threads) a second, RSS, and what the process maps of the desktop libraries
# (Qt, ICU, glib, gnutls). Target: below 0.1 % of one core and 12 MB RSS.
# Beside RSS: PSS (shared pages divided among their users), the private part
# (anonymous memory and privately changed pages) and the largest mappings, so
# that memory the process holds alone is told apart from shared library pages.
#   BUILD_DIR=build bench/idle_service.sh [SECONDS]
# AGENT=/path/QuorlaneAgent measures another agent build with the same peers.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD_DIR=${BUILD_DIR:-build}
SECONDS_IDLE=${1:-120}
BIN=$SRC/$BUILD_DIR/bin
AGENT=${AGENT:-$BIN/QuorlaneAgent}
TIMEOUT=${BENCH_TIMEOUT:-150}
DNS_ADDR=127.0.27.53

ROOT=$(mktemp -d /tmp/quorlane-idle-XXXXXX)
export QUORLANE_ROOT=$ROOT
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid" 2>/dev/null || true; fi
  done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$ROOT"
}
trap cleanup EXIT INT TERM

port_of() {
  local file=$1 scheme=$2 line
  for _ in $(seq 1 100); do
    line=$(grep -m1 "^listening $scheme " "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "${line##*:}"; return 0; fi
    sleep 0.1
  done
  echo "no '$scheme' port in $file" >&2
  return 1
}

mkdir -p "$ROOT/etc/quorlane" "$ROOT/var/lib/Coravel" "$ROOT/lab/config"
openssl rand -hex 24 | head -c 47 > "$ROOT/etc/quorlane/salt"
"$BIN/lab-webservices" --data "$ROOT/lab" --port 0 --isp "Bench Broadband" --country GB \
  --first-agent-id 4711 >"$ROOT/lab-webservices.out" 2>&1 &
PIDS+=($!)
WEB_PORT=$(port_of "$ROOT/lab-webservices.out" http)
"$BIN/sntp-server" --port 0 --offset 0 >"$ROOT/sntp-server.out" 2>&1 &
PIDS+=($!)
NTP_PORT=$(port_of "$ROOT/sntp-server.out" udp)
"$BIN/linegauge-server" --port 0 >"$ROOT/linegauge-server.out" 2>&1 &
PIDS+=($!)
SPEED_PORT="" SPEED_TEST_PORT=""
for _ in $(seq 1 100); do
  read -r SPEED_PORT SPEED_TEST_PORT < <(sed -n 's/^linegauge-server listening on .* control \([0-9]*\) test \([0-9]*\).*/\1 \2/p' \
    "$ROOT/linegauge-server.out") || true
  [ -n "$SPEED_PORT" ] && break
  sleep 0.1
done
echo "nameserver $DNS_ADDR" > "$ROOT/etc/resolv.conf"
if [ "$(id -u)" -eq 0 ]; then
  dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address=$DNS_ADDR --port=53 --address=/www.demo.test/192.0.2.80 \
    --pid-file="$ROOT/dnsmasq.pid" >"$ROOT/dnsmasq.out" 2>&1 &
  PIDS+=($!)
fi
sed -e "s/@WEB_PORT@/$WEB_PORT/g" -e "s/@NTP_PORT@/$NTP_PORT/g" -e "s/@SPEED_PORT@/$SPEED_PORT/g" \
  -e "s/@SPEED_TEST_PORT@/$SPEED_TEST_PORT/g" lab/demo/QuorlaneAgent.cfg > "$ROOT/var/lib/Coravel/AGC.bin"
cp "$ROOT/var/lib/Coravel/AGC.bin" "$ROOT/lab/config/AGC.bin"

(cd "$ROOT/var/lib/Coravel" && exec "$AGENT" -debug 2>"$ROOT/agent.log") &
AGENT_PID=$!
PIDS+=("$AGENT_PID")

posts() { sqlite3 "$ROOT/lab/lab-webservices.db" "select count(*) from requests where path='/results'" 2>/dev/null || echo 0; }
for _ in $(seq 1 $((TIMEOUT * 2))); do
  [ "$(posts)" -ge 1 ] && break
  kill -0 "$AGENT_PID" 2>/dev/null || { echo "the agent ended early; log: $(tail -5 "$ROOT/agent.log")" >&2; exit 1; }
  sleep 0.5
done
[ "$(posts)" -ge 1 ] || { echo "no results post within ${TIMEOUT}s" >&2; exit 1; }
# The set's last log lines and the post's own sockets settle first.
sleep 5

TICK=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$AGENT_PID/stat"; }
switches() { cat /proc/"$AGENT_PID"/task/*/status 2>/dev/null |
             awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n + 0 }'; }
t0=$(date +%s.%N) c0=$(cpu_ticks) s0=$(switches)
# RSS once a second over the window: the figure moves as pages come and go.
rss_max=0 rss_sum=0 rss_n=0
for _ in $(seq 1 "$SECONDS_IDLE"); do
  sleep 1
  r=$(awk '/^VmRSS/ { print $2 }' "/proc/$AGENT_PID/status" 2>/dev/null || echo 0)
  rss_sum=$((rss_sum + r)) rss_n=$((rss_n + 1))
  [ "$r" -gt "$rss_max" ] && rss_max=$r
done
t1=$(date +%s.%N) c1=$(cpu_ticks) s1=$(switches)
kill -0 "$AGENT_PID" 2>/dev/null || { echo "the agent ended during the measurement" >&2; exit 1; }

rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$AGENT_PID/status")
read -r pss_kb private_kb anon_kb < <(awk '/^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { v += $2 }
  /^Anonymous:/ { a = $2 } END { print p + 0, v + 0, a + 0 }' "/proc/$AGENT_PID/smaps_rollup")
# Resident kB by file (anonymous mappings as "[anon]"), the largest first.
largest=$(awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6); sub(".*/", "", name); next }
  /^Rss:/ { rss[name] += $2 } END { for (k in rss) if (rss[k] > 0) print rss[k], k }' "/proc/$AGENT_PID/smaps" |
  sort -rn | head -8 | awk '{ printf "%s%s %d kB", (NR > 1 ? ", " : ""), $2, $1 }')
threads=$(awk '/^Threads/ { print $2 }' "/proc/$AGENT_PID/status")
# Desktop libraries: their count and the resident memory of their mappings.
desktop='lib(Qt6|icu|glib-2|gobject-2|gio-2|gnutls|X11|xcb|xkbcommon|fontconfig|freetype|harfbuzz|png|EGL|GL)'
read -r ui_libs ui_rss_kb < <(awk -v re="$desktop" '
  /^[0-9a-f]+-[0-9a-f]+ / { name = $6; hit = (name ~ re) ; if (hit) seen[name] = 1; next }
  /^Rss:/ { if (hit) rss += $2 }
  END { n = 0; for (k in seen) n++; print n, rss + 0 }' "/proc/$AGENT_PID/smaps")
ui_names=$(awk -v re="$desktop" '$6 ~ re { sub(".*/", "", $6); print $6 }' "/proc/$AGENT_PID/maps" | sort -u | tr '\n' ' ')

awk -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" -v s0="$s0" -v s1="$s1" -v tick="$TICK" \
    -v rss="$rss_kb" -v rmax="$rss_max" -v rmean="$((rss_sum / rss_n))" -v pss="$pss_kb" -v priv="$private_kb" -v anon="$anon_kb" -v largest="$largest" -v th="$threads" -v ul="$ui_libs" -v ur="$ui_rss_kb" -v names="$ui_names" \
    -v agent="$AGENT" 'BEGIN {
  wall = t1 - t0
  printf "agent:            %s\n", agent
  printf "idle window:      %.1f s after the first results post (sets hourly)\n", wall
  printf "processor time:   %.3f %% of one core (%d ticks of 1/%d s)\n", 100 * (c1 - c0) / tick / wall, c1 - c0, tick
  printf "wake-ups:         %.1f context switches a second over %d threads\n", (s1 - s0) / wall, th
  printf "RSS:              %.1f MB (%d kB) at the end; over the window mean %.1f MB, highest %.1f MB (%d kB)\n",
         rss / 1024, rss, rmean / 1024, rmax / 1024, rmax
  printf "PSS:              %.1f MB; private %.1f MB, of it anonymous %.1f MB\n", pss / 1024, priv / 1024, anon / 1024
  printf "largest resident: %s\n", largest
  printf "desktop libraries mapped: %d, resident %.1f MB: %s\n", ul, ur / 1024, names
  printf "target:           < 0.1 %% of one core, < 12 MB RSS\n"
}'
