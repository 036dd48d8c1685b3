/*
 * Measures round trips to one host and reduces them to a single row of loss, times and status. Run
 * resolves the address once, then has RunSeries collect accepted replies, first with raw echoes
 * and, if none was accepted, with system echoes. Both series add to the same totals and leave
 * their latest failure in a shared member, which supplies the status when nothing was accepted.
 */
#include "agent/measure/CPingTestModule.h"

#include <algorithm>

#include "agent/foundation/CResourceLibrary.h"
#include "agent/measure/AddressFamily.h"
#include "agent/measure/ModuleColumns.h"
#include "agent/server/DatabasePost.h"
#include "platform/net.h"

CPingTestModule::CPingTestModule()
    : CTestModule(kName, CResourceLibrary::LoadString(1030), CResourceLibrary::LoadString(1041)) {
  SetName("CPingTestModule");
}

bool CPingTestModule::Run(int instance, std::uint64_t* /*bytesSent*/, std::uint64_t* /*bytesReceived*/,
                          TestRecord* record) {
  // Cleared for each run, so that a failure from an earlier instance cannot become this one's
  // status.
  lastError_ = 0;
  const std::string section = Section(instance);
  Config config;
  config.server = measure::ConfigText(section, "Server");
  config.maxDuration = static_cast<std::uint32_t>(measure::ConfigInt(section, "MaxDuration"));
  config.ttl = measure::ConfigInt(section, "TTL");
  // Only the low eight bits are kept, so the size lies between 0 and 255: 300 becomes 44.
  config.packetSize = static_cast<std::size_t>(measure::ConfigInt(section, "PacketSize") & 0xFF);
  config.numRequests = measure::ConfigInt(section, "NumRequests");
  // The default has to be applied before the division below, which would otherwise divide by zero.
  // A duration of 10000 over 5 requests allows 2000 ms each.
  if (config.numRequests <= 0) config.numRequests = 5;
  const std::uint32_t timeoutMs = config.maxDuration / static_cast<std::uint32_t>(config.numRequests);

  measure::RowWriter row(ResultsStore(), kName, ResultRow(instance));
  row.Text("test", config.server);

  // One look-up for the series, bounded by the test's duration: a silent DNS
  // server must not hold the test for the resolver's own time-outs. Only the
  // family asked for counts: a line without it gives an error row.
  const std::uint32_t failed =
      FamilyAsked() ? measure::AddressForFamily(config.server, Family(), &config.destination, config.maxDuration)
                    : platform::ResolveAddress(config.server, Family(), &config.destination, config.maxDuration);
  if (failed == platform::kWsaHostNotFound || failed == platform::kWsaNoData) {
    ReportError("Could not resolve the host name");
  } else if (failed != 0) {
    ReportError("No route to %s", config.destination.Text().c_str());
  }
  if (failed != 0) {
    // A failed lookup counts as every request lost, so the row is complete although nothing was
    // sent.
    row.Loss(0, config.numRequests);
    row.Trips(measure::RoundTrips{}, "min_ms", "max_ms", "avg_ms");
    row.Status(failed);
    record->errorCode = static_cast<std::int32_t>(failed);
    return false;
  }

  measure::RoundTrips series;
  RunSeries(Echo::Raw, config, timeoutMs, &series);
  Report("Ping tests succeeded %d", series.accepted);
  // The fallback runs only while the series is still empty, so raw and system times are never
  // mixed in one average.
  if (series.accepted == 0) {
    RunSeries(Echo::System, config, timeoutMs, &series);
    Report("Secondary Ping tests succeeded %d", series.accepted);
  }

  row.Loss(series.accepted, config.numRequests);
  row.Trips(series, "min_ms", "max_ms", "avg_ms");
  if (series.Answered()) {
    row.Status(0);
    record->result[0] = {static_cast<double>(series.minimum), static_cast<double>(series.maximum),
                         static_cast<double>(series.Average())};
    record->errorCode = 0;
    return true;
  }
  // The last failure recorded by either series becomes the status, with a fixed code when none was
  // recorded.
  const std::uint32_t error = lastError_ != 0 ? lastError_ : icmp::kNetworkBusy;
  row.Status(error);
  record->errorCode = static_cast<std::int32_t>(error);
  return false;
}

void CPingTestModule::RunSeries(Echo echo, const Config& config, std::uint32_t timeoutMs,
                                measure::RoundTrips* series) {
  for (int i = 0; i < config.numRequests; ++i) {
    EchoReply reply;
    std::uint32_t error = 0;
    const bool answered = echo == Echo::Raw
                              ? echo_.RawEcho(config.destination, timeoutMs, config.packetSize, &reply, &error)
                              : echo_.SystemEcho(config.destination, config.ttl, config.packetSize, timeoutMs, &reply,
                                                 &error);
    if (!answered) {
      lastError_ = error;
      // A raw echo that fails at the first request ends the series, so at most one timeout is
      // spent before the system echo takes over. Later failures only count as losses.
      if (echo == Echo::Raw && i == 0) return;
      continue;
    }
    // A late reply counts as lost: with a limit of 2000 ms, 2000 is accepted and 2001 is not.
    if (reply.rttMs > timeoutMs) {
      lastError_ = icmp::kTooSlow;
      continue;
    }
    series->Add(reply.rttMs);
  }
}
