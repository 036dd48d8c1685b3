// linegauge: runs one line speed test through CCoravelLineGauge and prints the
// figures the line speed module uses, as text or JSON.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "LineGauge.h"

namespace {

const char* kUsage = R"(usage: linegauge --server HOST --port N --test-port N [options]
  --udp                  UDP test connections (default TCP)
  --bytes                byte-bounded test: --duration and --interval are bytes
  --flow                 flow-bounded UDP test (implies --udp)
  --connections N        parallel test connections (default 1)
  --duration S           seconds per phase (byte-bounded: bytes per connection; default 10)
  --interval S           seconds per measurement interval (byte-bounded: bytes; default 1)
  --signature NAME       NONE, KONTIKI or SEQUENCE (default NONE; flow: SEQUENCE)
  --packet-size N        flow datagram length (default 200)
  --packet-interval MS   flow datagram gap (default 20)
  --estimate N           estimated thruput usage passed to the server (default 0)
  --negotiation-timeout S, --test-timeout S, --connection-timeout S
                         the library's time-outs (defaults 120, 60, 5)
  --debug-out FILE       write the datagram statistics dumps to FILE
  --repeat N             run N tests one after another in this process (one line per
                         test on standard error); the figures of the last are printed
  --latency              also measure round-trip time idle and under load, and the
                         connections' TCP figures at the end of each phase
  --json                 print JSON instead of text
Exit status: 0 test succeeded, 1 test failed, 2 bad command line.
)";

bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && out <= max;
}

bool ParseInt(const std::string& text, int& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < -2147483647L || value > 2147483647L) return false;
  out = static_cast<int>(value);
  return true;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Throughput over the whole phase: every byte over the longest session time
// (the library's figures are exact 64-bit values).
struct Exact {
  std::int64_t bytes = 0;
  std::int64_t longestMs = 0;
  double Mbps() const { return longestMs > 0 ? static_cast<double>(bytes) * 8.0 / (static_cast<double>(longestMs) / 1000.0) / 1e6 : 0.0; }
};

Exact ExactFigures(const TestResults& results, bool upload) {
  Exact exact;
  exact.bytes = upload ? results.GetTotalBytesReceivedByServer() : results.GetTotalBytesReceivedByClient();
  exact.longestMs = upload ? results.GetLongestTimeRunOnServer() : results.GetLongestTimeRunOnClient();
  return exact;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, port, testPort, signature;
  bool udp = false, bytes = false, flow = false, json = false, latency = false;
  unsigned long long connections = 1, duration = 10, interval = 1, packetSize = 200, packetInterval = 20,
                     estimate = 0, repeat = 1;
  std::string debugOut;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string value;
    unsigned long long number = 0;
    int seconds = 0;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--server") {
      ok = next(server);
    } else if (arg == "--port") {
      ok = next(port) && ParseUnsigned(port, 65535, number);
    } else if (arg == "--test-port") {
      ok = next(testPort) && ParseUnsigned(testPort, 65535, number);
    } else if (arg == "--udp") {
      udp = true;
    } else if (arg == "--bytes") {
      bytes = true;
    } else if (arg == "--flow") {
      flow = udp = true;
    } else if (arg == "--connections") {
      ok = next(value) && ParseUnsigned(value, 0xFFFFFFFFu, connections);
    } else if (arg == "--duration") {
      ok = next(value) && ParseUnsigned(value, 0xFFFFFFFFu, duration);
    } else if (arg == "--interval") {
      ok = next(value) && ParseUnsigned(value, 0xFFFFFFFFu, interval);
    } else if (arg == "--signature") {
      ok = next(signature) && (signature == "NONE" || signature == "KONTIKI" || signature == "SEQUENCE");
    } else if (arg == "--packet-size") {
      ok = next(value) && ParseUnsigned(value, 0xFFFFFFFFu, packetSize);
    } else if (arg == "--packet-interval") {
      ok = next(value) && ParseUnsigned(value, 0xFFFFFFFFu, packetInterval);
    } else if (arg == "--estimate") {
      ok = next(value) && ParseUnsigned(value, 0x7FFFFFFFFFFFFFFFull, estimate);
    } else if (arg == "--negotiation-timeout") {
      ok = next(value) && ParseInt(value, seconds);
      if (ok) CCoravelLineGauge::SetNegotiationSocketTimeout(seconds);
    } else if (arg == "--test-timeout") {
      ok = next(value) && ParseInt(value, seconds);
      if (ok) CCoravelLineGauge::SetTestSocketTimeout(seconds);
    } else if (arg == "--connection-timeout") {
      ok = next(value) && ParseInt(value, seconds);
      if (ok) CCoravelLineGauge::SetConnectionTimeout(seconds);
    } else if (arg == "--debug-out") {
      ok = next(debugOut);
    } else if (arg == "--repeat") {
      ok = next(value) && ParseUnsigned(value, 1000000, repeat) && repeat > 0;
    } else if (arg == "--latency") {
      latency = true;
    } else if (arg == "--json") {
      json = true;
    } else {
      std::cerr << "linegauge: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
    if (!ok) {
      std::cerr << "linegauge: bad or missing value for " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (server.empty() || port.empty() || testPort.empty() || (bytes && flow)) {
    std::cerr << "linegauge: --server, --port and --test-port are required; --bytes and --flow exclude each other\n"
              << kUsage;
    return 2;
  }
  if (signature.empty()) signature = flow ? "SEQUENCE" : "NONE";

  const auto networkType = udp ? TestParameters::UDP : TestParameters::TCP;
  const auto testType = flow ? TestParameters::FLOWBOUNDED : bytes ? TestParameters::BYTEBOUNDED : TestParameters::TIMEBOUNDED;
  const auto signatureType = signature == "KONTIKI" ? TestParameters::KONTIKI
                             : signature == "SEQUENCE" ? TestParameters::SEQUENCE
                                                       : TestParameters::NONE;
  TestParameters::FlowData_T flowData;
  flowData.packetSize = static_cast<std::uint32_t>(packetSize);
  flowData.packetInterval = static_cast<std::uint32_t>(packetInterval);
  TestParameters parameters(networkType, testType, signatureType, TestParameters::ASIO, server, port, testPort,
                            static_cast<unsigned>(duration), flowData, static_cast<unsigned>(connections),
                            static_cast<unsigned>(interval), static_cast<std::uint64_t>(estimate));
  parameters.SetMeasureLatency(latency);
  TestResults results(static_cast<int>(connections));
  if (!debugOut.empty()) CCoravelLineGauge::StartDebugOut(debugOut);
  CCoravelLineGauge gauge;
  bool anyFailed = false;
  for (unsigned long long n = 1; n < repeat; ++n) {
    TestResults earlier(static_cast<int>(connections));
    gauge.DoTest(parameters, earlier);
    anyFailed = anyFailed || earlier.IsInError();
    std::fprintf(stderr, "test %llu: %s %d\n", n, earlier.IsInError() ? "failed" : "ok", earlier.GetErrorCode());
  }
  gauge.DoTest(parameters, results);
  if (repeat > 1)
    std::fprintf(stderr, "test %llu: %s %d\n", repeat, results.IsInError() ? "failed" : "ok", results.GetErrorCode());
  if (!debugOut.empty()) {
    results.DumpNetStatsFromServer();
    results.DumpNetStatsFromClient();
    CCoravelLineGauge::StopDebugOut();
  }

  const bool failed = results.IsInError();
  const Exact up = ExactFigures(results, true);
  const Exact down = ExactFigures(results, false);
  const int upIntervals = results.GetNumberOfUploadIntervals();
  const int downIntervals = results.GetNumberOfDownloadIntervals();
  const std::string kind = std::string(udp ? "UDP" : "TCP") + " " +
                           (flow ? "FLOWBOUNDED" : bytes ? "BYTEBOUNDED" : "TIMEBOUNDED");

  if (json) {
    std::ostringstream o;
    o << "{\n  \"test\": " << JsonString(kind) << ", \"server\": " << JsonString(server) << ", \"port\": " << port
      << ", \"test_port\": " << testPort << ", \"connections\": " << connections << ",\n";
    o << "  \"ok\": " << (failed ? "false" : "true") << ", \"status\": " << (failed ? results.GetErrorCode() : 0)
      << ", \"status_message\": " << JsonString(failed ? results.GetErrorReason() : "OK")
      << ", \"error_category\": " << results.GetErrorCategory() << ", \"server_load\": " << results.GetServersLoad()
      << ",\n";
    auto side = [&](const char* name, bool isUp, const Exact& exact, int intervals) {
      o << "  " << JsonString(name) << ": {\"min_bps\": " << (isUp ? results.GetMinUploadSpeed() : results.GetMinDownloadSpeed())
        << ", \"max_bps\": " << (isUp ? results.GetMaxUploadSpeed() : results.GetMaxDownloadSpeed())
        << ", \"avg_bps\": " << (isUp ? results.GetAverageUploadSpeed() : results.GetAverageDownloadSpeed())
        << ", \"bytes\": " << (isUp ? results.GetTotalBytesReceivedByServer() : results.GetTotalBytesReceivedByClient())
        << ", \"time_ms\": " << (isUp ? results.GetLongestTimeRunOnServer() : results.GetLongestTimeRunOnClient())
        << ", \"exact_bytes\": " << exact.bytes << ", \"exact_mbps\": " << exact.Mbps()
        << ", \"intervals\": [";
      for (int i = 0; i < intervals; ++i) {
        o << (i ? ", " : "") << "{\"bytes\": "
          << (isUp ? results.GetUploadBytesAtInterval(i) : results.GetDownloadBytesAtInterval(i))
          << ", \"time_ms\": " << (isUp ? results.GetUploadTimeAtInterval(i) : results.GetDownloadTimeAtInterval(i))
          << ", \"speed_bps\": " << (isUp ? results.GetUploadSpeedAtInterval(i) : results.GetDownloadSpeedAtInterval(i))
          << "}";
      }
      o << "]},\n";
    };
    side("upload", true, up, upIntervals);
    side("download", false, down, downIntervals);
    o << "  \"datagrams\": {\"upload_written\": " << results.GetTotalUploadPacketsWritten()
      << ", \"upload_read\": " << results.GetTotalUploadPacketsRead()
      << ", \"download_written\": " << results.GetTotalDownloadPacketsWritten()
      << ", \"download_read\": " << results.GetTotalDownloadPacketsRead()
      << ", \"upload_out_of_sequence\": " << results.GetNumUploadPacketsOutOfSequence()
      << ", \"download_out_of_sequence\": " << results.GetNumDownloadPacketsOutOfSequence() << "},\n";
    if (latency) {
      auto rtt = [&](const char* name, const LatencyStats& l, const char* tail) {
        o << "    " << JsonString(name) << ": {\"count\": " << l.count << ", \"min_ms\": " << l.minMs
          << ", \"median_ms\": " << l.medianMs << ", \"p90_ms\": " << l.p90Ms << "}" << tail << "\n";
      };
      auto tcp = [&](const char* name, const TcpPhaseStats& t, const char* tail) {
        o << "    " << JsonString(name) << ": {\"connections\": " << t.connections << ", \"srtt_ms\": " << t.srttMs
          << ", \"rttvar_ms\": " << t.rttVarMs << ", \"retransmits\": " << t.retransmits
          << ", \"cwnd\": " << t.cwndSegments << ", \"delivery_bps\": " << t.deliveryRate << "}" << tail << "\n";
      };
      o << "  \"latency\": {\n";
      rtt("idle", results.GetIdleLatency(), ",");
      rtt("upload", results.GetUploadLatency(), ",");
      rtt("download", results.GetDownloadLatency(), ",");
      o << "    \"upload_increase_ms\": " << results.GetUploadLatencyIncrease()
        << ", \"download_increase_ms\": " << results.GetDownloadLatencyIncrease() << ",\n";
      tcp("upload_tcp", results.GetUploadTcpStats(), ",");
      tcp("download_tcp", results.GetDownloadTcpStats(), "");
      o << "  },\n";
    }
    o << "  \"results_type\": " << static_cast<int>(results.GetResultsType())
      << ", \"expected_bps\": " << results.GetExpectedDownloadSpeed() << "\n}\n";
    std::cout << o.str();
  } else {
    std::cout << "LineGauge " << kind << " x" << connections << " against " << server << " port " << port
              << " (test port " << testPort << ")\n";
    if (failed) {
      std::cout << "result: FAILED category " << results.GetErrorCategory() << " code " << results.GetErrorCode()
                << ": " << results.GetErrorReason() << "\n";
    } else {
      std::cout << "result: OK\n";
    }
    std::cout << "server load: " << results.GetServersLoad() << "\n";
    auto line = [&](const char* name, bool isUp, const Exact& exact, int intervals) {
      std::printf("%-9s min %lld  max %lld  avg %lld bit/s; bytes %llu; time %lld ms; %d intervals; exact %.2f Mbit/s (%llu bytes)\n",
                  name, static_cast<long long>(isUp ? results.GetMinUploadSpeed() : results.GetMinDownloadSpeed()),
                  static_cast<long long>(isUp ? results.GetMaxUploadSpeed() : results.GetMaxDownloadSpeed()),
                  static_cast<long long>(isUp ? results.GetAverageUploadSpeed() : results.GetAverageDownloadSpeed()),
                  static_cast<unsigned long long>(exact.bytes),
                  static_cast<long long>(isUp ? results.GetLongestTimeRunOnServer() : results.GetLongestTimeRunOnClient()),
                  intervals, exact.Mbps(), static_cast<unsigned long long>(exact.bytes));
    };
    line("upload:", true, up, upIntervals);
    line("download:", false, down, downIntervals);
    if (udp) {
      std::printf("datagrams: upload written %d read %d, download written %d read %d; out of sequence up %d down %d; expected %lld bit/s\n",
                  results.GetTotalUploadPacketsWritten(), results.GetTotalUploadPacketsRead(),
                  results.GetTotalDownloadPacketsWritten(), results.GetTotalDownloadPacketsRead(),
                  results.GetNumUploadPacketsOutOfSequence(), results.GetNumDownloadPacketsOutOfSequence(),
                  static_cast<long long>(results.GetExpectedDownloadSpeed()));
    }
    if (latency) {
      auto rtt = [](const char* name, const LatencyStats& l) {
        std::printf("rtt %-9s %3d probes  min %.2f  median %.2f  p90 %.2f ms\n", name, l.count, l.minMs, l.medianMs,
                    l.p90Ms);
      };
      rtt("idle:", results.GetIdleLatency());
      rtt("upload:", results.GetUploadLatency());
      rtt("download:", results.GetDownloadLatency());
      std::printf("rtt increase under load: upload %+.2f ms  download %+.2f ms\n", results.GetUploadLatencyIncrease(),
                  results.GetDownloadLatencyIncrease());
      auto tcp = [](const char* name, const TcpPhaseStats& t) {
        std::printf("tcp %-9s %d connections  srtt %.2f ms  rttvar %.2f ms  retransmits %lld  cwnd %lld  delivery %lld bit/s\n",
                    name, t.connections, t.srttMs, t.rttVarMs, static_cast<long long>(t.retransmits),
                    static_cast<long long>(t.cwndSegments), static_cast<long long>(t.deliveryRate));
      };
      tcp("upload:", results.GetUploadTcpStats());
      tcp("download:", results.GetDownloadTcpStats());
    }
    std::printf("%-9s %4s %12s %9s %12s\n", "direction", "#", "bytes", "time_ms", "speed_bps");
    for (int i = 0; i < downIntervals; ++i)
      std::printf("%-9s %4d %12lld %9lld %12lld\n", "down", i + 1,
                  static_cast<long long>(results.GetDownloadBytesAtInterval(i)),
                  static_cast<long long>(results.GetDownloadTimeAtInterval(i)),
                  static_cast<long long>(results.GetDownloadSpeedAtInterval(i)));
    for (int i = 0; i < upIntervals; ++i)
      std::printf("%-9s %4d %12lld %9lld %12lld\n", "up", i + 1,
                  static_cast<long long>(results.GetUploadBytesAtInterval(i)),
                  static_cast<long long>(results.GetUploadTimeAtInterval(i)),
                  static_cast<long long>(results.GetUploadSpeedAtInterval(i)));
  }
  return failed || anyFailed ? 1 : 0;
}
