// Runs the agent's own ping or traceroute module once and prints its figures,
// so a benchmark can set them beside the system's ping and traceroute:
//
//   measure-probe [-6] ping HOST COUNT [PAYLOAD]   -> "ping count=N min_ms=A avg_ms=B max_ms=C status=S"
//   measure-probe [-6] traceroute HOST TTL         -> "hop D ADDRESS PING1 PING2 PING3" per hop, then
//                                                     "trace hops=N status=S"
//
// -6 measures over IPv6 (ICMPv6), as "AddressFamily=6" asks.
//
// It works in a temporary root of its own (settings, configuration, logs).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/foundation/CUpdater.h"
#include "agent/measure/CPingTestModule.h"
#include "agent/measure/CTraceRouteModule.h"
#include "agent/server/DatabasePost.h"
#include "platform/text.h"

namespace {

std::string Cell(const std::string& table, int row, const char* column) {
  return platform::Utf16ToUtf8(ResultsStore().GetResult(table, row, column));
}

int Usage() {
  std::fprintf(stderr, "usage: measure-probe [-6] ping HOST COUNT [PAYLOAD] | [-6] traceroute HOST TTL\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Over IPv6 the pass is the one the framework sets for "AddressFamily=6".
  CTestModule::Pass pass;
  if (argc > 1 && std::string(argv[1]) == "-6") {
    pass = {1, platform::IpFamily::V6, true};
    --argc;
    ++argv;
  }
  if (argc < 4) return Usage();
  const std::string verb = argv[1];
  const std::string host = argv[2];
  const int number = std::atoi(argv[3]);
  if (number <= 0) return Usage();

  char pattern[] = "/tmp/measure-probe-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  setenv("QUORLANE_ROOT", root.c_str(), 1);
  const std::string config = root + "/probe.ini";
  std::ofstream out(config);
  TestRecord record;
  std::uint64_t sent = 0, received = 0;
  int status = 0;
  if (verb == "ping") {
    const int payload = argc > 4 ? std::atoi(argv[4]) : 56;
    out << "[Test.Ping.1]\nServer=" << host << "\nMaxDuration=" << number * 2000 << "\nPacketSize=" << payload
        << "\nNumRequests=" << number << "\nTTL=64\n";
    out.close();
    Updater().Ini().SetPath(config.c_str());
    CPingTestModule ping;
    ping.SetPass(pass);
    ping.Run(1, &sent, &received, &record);
    std::printf("ping count=%s min_ms=%s avg_ms=%s max_ms=%s status=%s\n", Cell("Test.Ping", 1, "request_count").c_str(),
                Cell("Test.Ping", 1, "min_ms").c_str(), Cell("Test.Ping", 1, "avg_ms").c_str(),
                Cell("Test.Ping", 1, "max_ms").c_str(), Cell("Test.Ping", 1, "status").c_str());
    status = std::atoi(Cell("Test.Ping", 1, "status").c_str());
  } else if (verb == "traceroute") {
    out << "[Test.Traceroute.1]\nServer=" << host << "\nMaxDuration=60000\nTTL=" << number << "\nPacketSize=32\n";
    out.close();
    Updater().Ini().SetPath(config.c_str());
    CTraceRouteModule trace;
    trace.SetPass(pass);
    if (!trace.Run(1, &sent, &received, &record)) {
      std::printf("trace unresolved\n");
      status = 1;
    } else {
      const int hops = std::atoi(Cell("Test.Traceroute", 1, "total_hops").c_str());
      for (int d = 1; d <= hops; ++d) {
        const std::string address = Cell("Test.Traceroute_Detail", d, "ip_address");
        std::printf("hop %d %s %s %s %s\n", d, address.empty() ? "*" : address.c_str(),
                    Cell("Test.Traceroute_Detail", d, "ping1_ms").c_str(),
                    Cell("Test.Traceroute_Detail", d, "ping2_ms").c_str(),
                    Cell("Test.Traceroute_Detail", d, "ping3_ms").c_str());
      }
      std::printf("trace hops=%d status=%s\n", hops, Cell("Test.Traceroute", 1, "status").c_str());
    }
  } else {
    return Usage();
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status == 0 ? 0 : 1;
}
