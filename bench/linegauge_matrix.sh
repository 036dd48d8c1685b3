#!/usr/bin/env bash
# Benchmark (not a timed test): linegauge against iperf3 on shaped, delayed
# and lossy namespace links (rates, round trips, loss; TCP and UDP flow).
# Needs root. Options go to bench/linegauge_matrix.py.
#   BUILD_DIR=build bench/linegauge_matrix.sh --rates 20mbit,100mbit --rtts 0,80
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake --build "$BUILD_DIR" --target linegauge linegauge-server linkdelay
exec python3 bench/linegauge_matrix.py --bin "$BUILD_DIR/bin" "$@"
