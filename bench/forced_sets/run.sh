#!/bin/bash
# Memory over 100 forced test sets in one process: starts the lab web services
# on loopback, runs forced-sets-memory in a scratch root and prints the growth
# of the resident set and the address space from set 10 to the last set.
#   bench/forced_sets/run.sh [BUILD_DIR] [SETS]
set -euo pipefail
build=${1:-build}
sets=${2:-100}
scratch=$(mktemp -d)
lab_pid=
cleanup() {
  [ -n "$lab_pid" ] && kill "$lab_pid" 2>/dev/null && wait "$lab_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export QUORLANE_ROOT=$scratch
mkdir -p "$scratch/etc/quorlane" "$scratch/lab"
head -c 47 /dev/urandom > "$scratch/etc/quorlane/salt"
"$build/bin/lab-webservices" --data "$scratch/lab" > "$scratch/lab.out" 2>&1 &
lab_pid=$!
for _ in $(seq 100); do grep -q '^listening http' "$scratch/lab.out" && break; sleep 0.1; done
port=$(sed -n 's/^listening http .*:\([0-9]*\)$/\1/p' "$scratch/lab.out")
[ -n "$port" ] || { echo "lab did not start" >&2; exit 1; }
"$build/bin/forced-sets-memory" "http://127.0.0.1:$port" "$sets" > "$scratch/memory.txt"
posted=$(curl -s "http://127.0.0.1:$port/lab/requests/count?path=/results_user")
awk -v sets="$sets" -v posted="$posted" '
  NR == 1 { next }
  $1 == 10 { rss10 = $2; vm10 = $3 }
  { last = $1; rss = $2; vm = $3 }
  END {
    printf "forced sets: %d, posted to the user results address: %d\n", last, posted
    printf "RSS  set 10: %d kB, set %d: %d kB, growth per set: %.1f kB\n", rss10, last, rss, (rss - rss10) / (last - 10)
    printf "VM   set 10: %d kB, set %d: %d kB, growth per set: %.1f kB\n", vm10, last, vm, (vm - vm10) / (last - 10)
  }' "$scratch/memory.txt"
