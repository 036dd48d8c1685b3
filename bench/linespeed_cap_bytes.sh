#!/usr/bin/env bash
# Benchmark (not a timed test): what one line speed set charges the monthly
# cap against what crossed the line. Runs the namespace case of linespeed_test
# (a client-router-server chain with a 40 Mbit/s tbf line, a time-bounded
# 2-connection set of 2 s per direction after the 2 s warm-up) RUNS times;
# iptables rules in the INPUT chain of each end count packets, bytes, SYNs
# and SACK-carrying segments on the control and test ports. Per run it prints
# the cap's bytes, the wire payload (IP bytes less 52 header bytes a segment,
# 8 more a SYN, 12 more a SACK segment), their difference, the IP bytes and
# the measured-interval figures the cap used to count; then the library's
# control and data shares of a second set.
# Needs root.   BUILD_DIR=build bench/linespeed_cap_bytes.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
RUNS=${1:-3}
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
cmake --build "$BUILD_DIR" --target linespeed_test linegauge-server linkdelay quorlane_resources >/dev/null
for run in $(seq "$RUNS"); do
  echo "run $run"
  "$BUILD_DIR/bin/linespeed_test" --gtest_filter='LineSpeedTraffic.*' | grep -E '^(module|library) set|Failure|sockets'
done
