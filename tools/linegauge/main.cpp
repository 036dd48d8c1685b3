// linegauge: runs one line speed test through CCoravelLineGauge. Text: a
// header at once, a line per interval and direction as the test runs, then
// the library's figures; --json: the library's figures as JSON at the end.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "FailureText.h"
#include "LineGauge.h"
#include "LiveLines.h"
#include "Options.h"
#include "Units.h"

#ifndef LINEGAUGE_TOOL_VERSION
#define LINEGAUGE_TOOL_VERSION "0"
#endif

namespace {

using linegaugecli::Options;
using linegaugecli::ScaledBytes;
using linegaugecli::ScaledRate;

// How often the live lines read the library's progress.
constexpr std::chrono::milliseconds kPollEvery{50};
// A time-bounded direction's first seconds, which the measurement leaves out.
constexpr double kWarmUpSeconds = 2.0;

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

std::string IsoUtc(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return buffer;
}

// Throughput over the whole phase: every byte over the longest session time
// (the library's figures are exact 64-bit values).
struct Exact {
  std::int64_t bytes = 0;
  std::int64_t longestMs = 0;
  double Bps() const { return longestMs > 0 ? static_cast<double>(bytes) * 8.0 / (static_cast<double>(longestMs) / 1000.0) : 0.0; }
  double Mbps() const { return Bps() / 1e6; }
};

Exact ExactFigures(const TestResults& results, bool upload) {
  Exact exact;
  exact.bytes = upload ? results.GetTotalBytesReceivedByServer() : results.GetTotalBytesReceivedByClient();
  exact.longestMs = upload ? results.GetLongestTimeRunOnServer() : results.GetLongestTimeRunOnClient();
  return exact;
}

// The library reports each connection's retransmits over its life (the
// agent posts them so); a person wants the download's own: those after the
// upload's end.
TcpPhaseStats DownloadPhaseTcp(const TestResults& results) {
  TcpPhaseStats down = results.GetDownloadTcpStats();
  const TcpPhaseStats up = results.GetUploadTcpStats();
  if (up.connections > 0 && down.connections > 0)
    down.retransmits = std::max<std::int64_t>(0, down.retransmits - up.retransmits);
  return down;
}

std::string Kind(const Options& o) {
  return std::string(o.udp ? "UDP" : "TCP") + " " + (o.flow ? "FLOWBOUNDED" : o.bytes ? "BYTEBOUNDED" : "TIMEBOUNDED");
}

// One test; in text mode its live lines go to standard output as it runs.
// Returns the step the test was in when DoTest returned.
TestProgress::Step_T RunOne(CCoravelLineGauge& gauge, const TestParameters& parameters, TestResults& results,
                            const Options& o) {
  if (o.json) {
    gauge.DoTest(parameters, results);
    return CCoravelLineGauge::GetProgress().step;
  }
  linegaugecli::LiveLines lines(stdout, o.bytes || o.flow ? 1u : static_cast<unsigned>(o.interval),
                                o.bytes || o.flow ? 0.0 : kWarmUpSeconds);
  auto done = std::async(std::launch::async, [&] { gauge.DoTest(parameters, results); });
  while (done.wait_for(kPollEvery) != std::future_status::ready) lines.Update(CCoravelLineGauge::GetProgress());
  done.get();
  const TestProgress last = CCoravelLineGauge::GetProgress();
  lines.Update(last);
  lines.Finish();
  return last.step;
}

void PrintJson(const Options& o, const std::string& address, const TestResults& results, const std::string& startTime,
               const linegaugecli::FailureContext& failure) {
  const bool failed = results.IsInError();
  std::ostringstream out;
  out << "{\n  \"tool\": \"linegauge\", \"version\": " << JsonString(LINEGAUGE_TOOL_VERSION)
      << ", \"library_version\": " << JsonString(CCoravelLineGauge::GetVersion())
      << ", \"start_time\": " << JsonString(startTime) << ",\n";
  out << "  \"test\": " << JsonString(Kind(o)) << ", \"server\": " << JsonString(o.server)
      << ", \"address\": " << JsonString(address) << ", \"port\": " << o.port
      << ", \"test_port\": " << o.testPort << ", \"connections\": " << o.connections << ",\n";
  out << "  \"ok\": " << (failed ? "false" : "true") << ", \"status\": " << (failed ? results.GetErrorCode() : 0)
      << ", \"status_message\": " << JsonString(failed ? results.GetErrorReason() : "OK")
      << ", \"error_category\": " << results.GetErrorCategory() << ", \"server_load\": " << results.GetServersLoad()
      << ",\n";
  if (failed) {
    out << "  \"failed_step\": " << JsonString(linegaugecli::StepName(failure.step))
        << ", \"error\": " << JsonString(linegaugecli::DescribeFailure(failure)) << ",\n";
  }
  auto side = [&](const char* name, bool up) {
    const Exact exact = ExactFigures(results, up);
    const int intervals = up ? results.GetNumberOfUploadIntervals() : results.GetNumberOfDownloadIntervals();
    out << "  " << JsonString(name) << ": {\"min_bps\": " << (up ? results.GetMinUploadSpeed() : results.GetMinDownloadSpeed())
        << ", \"max_bps\": " << (up ? results.GetMaxUploadSpeed() : results.GetMaxDownloadSpeed())
        << ", \"avg_bps\": " << (up ? results.GetAverageUploadSpeed() : results.GetAverageDownloadSpeed())
        << ", \"bytes\": " << exact.bytes << ", \"time_ms\": " << exact.longestMs
        << ", \"exact_bytes\": " << exact.bytes << ", \"exact_mbps\": " << exact.Mbps() << ", \"intervals\": [";
    // Offsets from the start of the direction's measurement: the sum of the
    // intervals before (each interval's time is its longest session's).
    std::int64_t offset = 0;
    for (int i = 0; i < intervals; ++i) {
      const std::int64_t ms = up ? results.GetUploadTimeAtInterval(i) : results.GetDownloadTimeAtInterval(i);
      out << (i ? ", " : "") << "{\"bytes\": "
          << (up ? results.GetUploadBytesAtInterval(i) : results.GetDownloadBytesAtInterval(i)) << ", \"time_ms\": " << ms
          << ", \"speed_bps\": " << (up ? results.GetUploadSpeedAtInterval(i) : results.GetDownloadSpeedAtInterval(i))
          << ", \"start_ms\": " << offset << ", \"end_ms\": " << offset + ms << "}";
      offset += ms;
    }
    out << "]},\n";
  };
  side("upload", true);
  side("download", false);
  out << "  \"datagrams\": {\"upload_written\": " << results.GetTotalUploadPacketsWritten()
      << ", \"upload_read\": " << results.GetTotalUploadPacketsRead()
      << ", \"download_written\": " << results.GetTotalDownloadPacketsWritten()
      << ", \"download_read\": " << results.GetTotalDownloadPacketsRead()
      << ", \"upload_out_of_sequence\": " << results.GetNumUploadPacketsOutOfSequence()
      << ", \"download_out_of_sequence\": " << results.GetNumDownloadPacketsOutOfSequence() << "},\n";
  if (o.latency) {
    auto rtt = [&](const char* name, const LatencyStats& l, const char* tail) {
      out << "    " << JsonString(name) << ": {\"count\": " << l.count << ", \"min_ms\": " << l.minMs
          << ", \"median_ms\": " << l.medianMs << ", \"p90_ms\": " << l.p90Ms << "}" << tail << "\n";
    };
    auto tcp = [&](const char* name, const TcpPhaseStats& t, const char* tail) {
      out << "    " << JsonString(name) << ": {\"connections\": " << t.connections << ", \"srtt_ms\": " << t.srttMs
          << ", \"rttvar_ms\": " << t.rttVarMs << ", \"retransmits\": " << t.retransmits
          << ", \"cwnd\": " << t.cwndSegments << ", \"delivery_bps\": " << t.deliveryRate << "}" << tail << "\n";
    };
    out << "  \"latency\": {\n";
    rtt("idle", results.GetIdleLatency(), ",");
    rtt("upload", results.GetUploadLatency(), ",");
    rtt("download", results.GetDownloadLatency(), ",");
    out << "    \"upload_increase_ms\": " << results.GetUploadLatencyIncrease()
        << ", \"download_increase_ms\": " << results.GetDownloadLatencyIncrease() << ",\n";
    tcp("upload_tcp", results.GetUploadTcpStats(), ",");
    tcp("download_tcp", DownloadPhaseTcp(results), "");
    out << "  },\n";
  }
  out << "  \"results_type\": " << static_cast<int>(results.GetResultsType())
      << ", \"expected_bps\": " << results.GetExpectedDownloadSpeed() << "\n}\n";
  std::cout << out.str();
}

void PrintSummary(const Options& o, const TestResults& results) {
  std::printf("- - - - - - - - - - - - - - - - - - - - - - - - -\n");
  auto direction = [&](const char* name, bool up) {
    const Exact exact = ExactFigures(results, up);
    std::printf("%-9s avg %s  (min %s, max %s over %d intervals); %s in %.2f s\n", name,
                ScaledRate(static_cast<double>(up ? results.GetAverageUploadSpeed() : results.GetAverageDownloadSpeed())).c_str(),
                ScaledRate(static_cast<double>(up ? results.GetMinUploadSpeed() : results.GetMinDownloadSpeed())).c_str(),
                ScaledRate(static_cast<double>(up ? results.GetMaxUploadSpeed() : results.GetMaxDownloadSpeed())).c_str(),
                up ? results.GetNumberOfUploadIntervals() : results.GetNumberOfDownloadIntervals(),
                ScaledBytes(exact.bytes).c_str(), static_cast<double>(exact.longestMs) / 1000.0);
  };
  direction("upload:", true);
  direction("download:", false);
  if (o.udp) {
    std::printf("datagrams: upload written %d read %d, download written %d read %d; out of sequence up %d down %d; expected %s\n",
                results.GetTotalUploadPacketsWritten(), results.GetTotalUploadPacketsRead(),
                results.GetTotalDownloadPacketsWritten(), results.GetTotalDownloadPacketsRead(),
                results.GetNumUploadPacketsOutOfSequence(), results.GetNumDownloadPacketsOutOfSequence(),
                ScaledRate(static_cast<double>(results.GetExpectedDownloadSpeed())).c_str());
  }
  if (o.latency) {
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
      std::printf("tcp %-9s %d connections  srtt %.2f ms  rttvar %.2f ms  retransmits %lld  cwnd %lld  delivery %s\n",
                  name, t.connections, t.srttMs, t.rttVarMs, static_cast<long long>(t.retransmits),
                  static_cast<long long>(t.cwndSegments), ScaledRate(static_cast<double>(t.deliveryRate)).c_str());
    };
    tcp("upload:", results.GetUploadTcpStats());
    tcp("download:", DownloadPhaseTcp(results));
  }
  std::printf("server load: %d\nresult: OK\n", results.GetServersLoad());
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = linegaugecli::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.outcome) {
    case linegaugecli::Parsed::Outcome::Help:
      std::fputs(linegaugecli::kUsage, stdout);
      return 0;
    case linegaugecli::Parsed::Outcome::Version:
      std::printf("linegauge %s (libLineGauge %s)\n", LINEGAUGE_TOOL_VERSION, CCoravelLineGauge::GetVersion().c_str());
      return 0;
    case linegaugecli::Parsed::Outcome::Error:
      std::fprintf(stderr, "linegauge: %s\n", parsed.error.c_str());
      return 2;
    case linegaugecli::Parsed::Outcome::Run:
      break;
  }
  const Options& o = parsed.options;
  if (o.negotiationTimeout) CCoravelLineGauge::SetNegotiationSocketTimeout(*o.negotiationTimeout);
  if (o.testTimeout) CCoravelLineGauge::SetTestSocketTimeout(*o.testTimeout);
  if (o.connectionTimeout) CCoravelLineGauge::SetConnectionTimeout(*o.connectionTimeout);

  // One address for every connection of every test: a name is looked up
  // here, with the family asked for. A name that does not resolve at all goes
  // to the library as it is, which names the resolver's fault.
  const linegaugecli::ServerLookup lookup = linegaugecli::LookUpServer(o.server, o.family);
  if (lookup.address.empty() && o.family != linegaugecli::Family::Any) {
    const std::string error = "looking up " + o.server + ": " + lookup.words + " [code " + std::to_string(lookup.code) + "]";
    if (o.json) {
      std::cout << "{\n  \"tool\": \"linegauge\", \"version\": " << JsonString(LINEGAUGE_TOOL_VERSION)
                << ", \"start_time\": " << JsonString(IsoUtc(std::chrono::system_clock::now())) << ",\n  \"test\": "
                << JsonString(Kind(o)) << ", \"server\": " << JsonString(o.server) << ", \"address\": \"\""
                << ", \"port\": " << o.port << ", \"test_port\": " << o.testPort << ",\n  \"ok\": false, \"status\": "
                << lookup.code << ", \"status_message\": " << JsonString(lookup.words)
                << ", \"failed_step\": \"lookup\", \"error\": " << JsonString(error) << "\n}\n";
    } else {
      std::fprintf(stderr, "linegauge: %s\n", error.c_str());
    }
    return 1;
  }
  const std::string address = lookup.address.empty() ? o.server : lookup.address;

  const auto networkType = o.udp ? TestParameters::UDP : TestParameters::TCP;
  const auto testType = o.flow ? TestParameters::FLOWBOUNDED : o.bytes ? TestParameters::BYTEBOUNDED : TestParameters::TIMEBOUNDED;
  const auto signatureType = o.signature == "KONTIKI" ? TestParameters::KONTIKI
                             : o.signature == "SEQUENCE" ? TestParameters::SEQUENCE
                                                         : TestParameters::NONE;
  TestParameters::FlowData_T flowData;
  flowData.packetSize = static_cast<std::uint32_t>(o.packetSize);
  flowData.packetInterval = static_cast<std::uint32_t>(o.packetInterval);
  TestParameters parameters(networkType, testType, signatureType, TestParameters::ASIO, address, o.port, o.testPort,
                            static_cast<unsigned>(o.duration), flowData, static_cast<unsigned>(o.connections),
                            static_cast<unsigned>(o.interval), static_cast<std::uint64_t>(o.estimate));
  parameters.SetMeasureLatency(o.latency);

  if (!o.json) {
    const std::string where = address == o.server ? o.server : o.server + " (" + address + ")";
    std::printf("linegauge %s: %s test, %llu connection%s, %s, to %s port %llu (test port %s)\n", LINEGAUGE_TOOL_VERSION,
                Kind(o).c_str(), o.connections, o.connections == 1 ? "" : "s",
                o.flow ? (std::to_string(o.duration) + " s per direction").c_str()
                : o.bytes ? (std::to_string(o.duration) + " bytes per connection and direction").c_str()
                          : (std::to_string(o.duration) + " s per direction after a 2 s warm-up").c_str(),
                where.c_str(), std::stoull(o.port), o.testPort.c_str());
    std::fflush(stdout);
  }

  if (!o.debugOut.empty()) CCoravelLineGauge::StartDebugOut(o.debugOut);
  CCoravelLineGauge gauge;
  bool anyFailed = false;
  TestResults results(static_cast<int>(o.connections));
  TestProgress::Step_T lastStep = TestProgress::IDLE;
  std::string startTime;
  for (unsigned long long n = 1; n <= o.repeat; ++n) {
    TestResults each(static_cast<int>(o.connections));
    startTime = IsoUtc(std::chrono::system_clock::now());
    lastStep = RunOne(gauge, parameters, n == o.repeat ? results : each, o);
    const TestResults& done = n == o.repeat ? results : each;
    if (n < o.repeat) anyFailed = anyFailed || done.IsInError();
    if (o.repeat > 1) std::fprintf(stderr, "test %llu: %s %d\n", n, done.IsInError() ? "failed" : "ok", done.GetErrorCode());
  }
  if (!o.debugOut.empty()) {
    results.DumpNetStatsFromServer();
    results.DumpNetStatsFromClient();
    CCoravelLineGauge::StopDebugOut();
  }

  linegaugecli::FailureContext failure;
  failure.step = lastStep;
  failure.category = results.GetErrorCategory();
  failure.code = results.GetErrorCode();
  failure.reason = results.GetErrorReason();
  failure.server = o.server;
  failure.port = o.port;
  failure.testPort = o.testPort;
  failure.udp = o.udp;
  const bool failed = results.IsInError();
  if (o.json) {
    PrintJson(o, address, results, startTime, failure);
  } else if (failed) {
    std::fprintf(stderr, "linegauge: %s\n", linegaugecli::DescribeFailure(failure).c_str());
  } else {
    PrintSummary(o, results);
  }
  return failed || anyFailed ? 1 : 0;
}
