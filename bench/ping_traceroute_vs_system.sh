#!/usr/bin/env bash
# Benchmark (not a timed test): the agent's ping and traceroute modules against
# the system's ping and traceroute on a namespace chain delayed by linkdelay
# (20 and 80 ms each way by default). Needs root. Options go to
# bench/ping_traceroute_vs_system.py (--delays 20,80 --routers 3 --count 20 --repeats 3
# --family 4|6; 6 runs both sides over ICMPv6 on an IPv6-only chain).
#   BUILD_DIR=build bench/ping_traceroute_vs_system.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake --build "$BUILD_DIR" --target measure-probe linkdelay >/dev/null
exec python3 bench/ping_traceroute_vs_system.py --bin "$BUILD_DIR/bin" "$@"
