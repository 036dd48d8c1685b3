#!/usr/bin/env bash
# The memory and thread checks of LineGauge (issue 5), not part of ctest:
#   1. ASan+UBSan build (build-lg-asan): every LineGauge test, then the lab
#      server under ASan serving the CLI for every test kind, stopped by SIGTERM.
#   2. TSan build (build-lg-tsan): the same.
#   3. valgrind memcheck on the normal build (BUILD_DIR, default build): the
#      repeated-test and fault cases of the protocol test, the CLI for every
#      test kind and the lab server.
# Exits non-zero on any sanitizer report, valgrind error, leak or test failure.
#   tests/linegauge/run_checks.sh [asan] [tsan] [valgrind]   (default: all three)
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
TARGETS=(linegauge_results_test linegauge_internal_test linegauge_protocol_test linegauge_cli_test linegauge
         linegauge-server)
KINDS=("--duration 1 --connections 4" "--bytes --duration 3000000 --interval 500000 --connections 3"
       "--udp --duration 1" "--udp --bytes --duration 1000000 --interval 100000" "--flow --duration 1")
failed=0
note() { echo "run_checks: $*"; }
fail() { note "FAILED: $*"; failed=1; }

# Serves every test kind from the server in $1 (with prefix $2 for the client),
# then SIGTERM; reports written to $3.
serve_kinds() {
  local bin=$1 prefix=$2 log=$3
  "$bin/linegauge-server" > "$log.server.out" 2> "$log.server.err" &
  local server=$!
  for _ in $(seq 100); do grep -q listening "$log.server.out" 2>/dev/null && break; sleep 0.1; done
  local port test
  port=$(awk '/listening/{print $6}' "$log.server.out")
  test=$(awk '/listening/{print $8}' "$log.server.out")
  for kind in "${KINDS[@]}"; do
    # shellcheck disable=SC2086
    if ! $prefix "$bin/linegauge" --server 127.0.0.1 --port "$port" --test-port "$test" $kind \
        > "$log.client.out" 2>> "$log.client.err"; then
      fail "client $kind"
    fi
  done
  kill -TERM "$server"
  wait "$server" || fail "server exit status"
}

sanitizer() {
  local name=$1 option=$2 dir="build-lg-$1"
  note "$name: building $dir"
  cmake -S . -B "$dir" -G Ninja -DQUORLANE_SANITIZE="$option" > /dev/null || { fail "$name configure"; return; }
  cmake --build "$dir" --target "${TARGETS[@]}" > "$dir.build.log" 2>&1 || { fail "$name build"; return; }
  local log="/tmp/linegauge-$name"
  rm -f "$log".*
  for t in linegauge_results_test linegauge_internal_test linegauge_protocol_test linegauge_cli_test; do
    "$dir/bin/$t" > "$log.$t" 2>&1 || fail "$name $t"
  done
  serve_kinds "$dir/bin" "" "$log"
  if grep -l -E "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer" "$log".* ; then
    fail "$name reports (files above)"
  else
    note "$name: clean"
  fi
}

valgrind_checks() {
  note "valgrind: $BUILD_DIR"
  cmake --build "$BUILD_DIR" --target "${TARGETS[@]}" > /dev/null || { fail "build"; return; }
  local vg=(valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=3)
  local log=/tmp/linegauge-valgrind
  rm -f "$log".*
  "${vg[@]}" "$BUILD_DIR/bin/linegauge_protocol_test" \
    --gtest_filter='LineGaugeProtocol.RepeatedTests*:LineGaugeProtocol.UdpFlowBounded_200*:LineGaugeProtocol.TcpByteBounded_4*:LineGaugeProtocol.NoGreetingTimesOut:LineGaugeProtocol.TestPortConnectTimesOut:LineGaugeProtocol.ZeroByte*:LineGaugeProtocol.StalledDownload*' \
    > "$log.test" 2>&1 || fail "valgrind protocol test"
  local bin=$BUILD_DIR/bin
  "${vg[@]}" "$bin/linegauge-server" > "$log.server.out" 2> "$log.server.err" &
  local server=$!
  for _ in $(seq 200); do grep -q listening "$log.server.out" 2>/dev/null && break; sleep 0.1; done
  local port test
  port=$(awk '/listening/{print $6}' "$log.server.out")
  test=$(awk '/listening/{print $8}' "$log.server.out")
  for kind in "${KINDS[@]}"; do
    # shellcheck disable=SC2086
    "${vg[@]}" "$bin/linegauge" --server 127.0.0.1 --port "$port" --test-port "$test" $kind \
      > "$log.client.out" 2>> "$log.client.err" || fail "valgrind client $kind"
  done
  kill -TERM "$server"
  wait "$server" || fail "valgrind server exit status"
  local runs clean
  runs=$(grep -h -c 'ERROR SUMMARY' "$log".* | awk '{s += $1} END {print s}')
  clean=$(grep -h -c 'ERROR SUMMARY: 0 errors' "$log".* | awk '{s += $1} END {print s}')
  note "valgrind: $clean of $runs processes without errors or leaks"
  [ "$runs" = "$clean" ] || fail "valgrind reports in $log.*"
}

checks=("$@")
[ ${#checks[@]} -eq 0 ] && checks=(asan tsan valgrind)
for check in "${checks[@]}"; do
  case $check in
    asan) sanitizer asan address ;;
    tsan) sanitizer tsan thread ;;
    valgrind) valgrind_checks ;;
    *) echo "unknown check $check"; exit 2 ;;
  esac
done
[ $failed -eq 0 ] && note "all clean" || note "problems found"
exit $failed
