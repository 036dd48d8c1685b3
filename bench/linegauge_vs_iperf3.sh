#!/usr/bin/env bash
# Benchmark (not a timed test): linegauge with the lab server against iperf3,
# on loopback (TCP, 1 and 4 connections, upload and download: throughput ratio
# and processor time per gigabit) and across a client-router-server chain of
# network namespaces shaped with tc tbf (default 50 Mbit/s). Needs root for the
# shaped part. Options go to bench/linegauge_vs_iperf3.py (--duration S,
# --repeats N, --rate R, --skip-loopback, --skip-shaped).
#   BUILD_DIR=build-lg bench/linegauge_vs_iperf3.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -x "$BUILD_DIR/bin/linegauge" ] || [ ! -x "$BUILD_DIR/bin/linegauge-server" ]; then
  cmake --build "$BUILD_DIR" --target linegauge linegauge-server
fi
exec python3 bench/linegauge_vs_iperf3.py --bin "$BUILD_DIR/bin" "$@"
