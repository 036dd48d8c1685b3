/*
 * Traces a route by raising the hop limit one step at a time and probing each step three times.
 * Run reads the section, resolves the host, calls ProbeHop for each hop and then judges the whole
 * trace in a summary row. Probes and name lookups draw on one trace clock, so waits shrink as the
 * time runs out. lastError_ and detailRow_ are members shared by both methods: ProbeHop writes at
 * detailRow_ and Run advances it afterwards.
 */
#include "agent/measure/CTraceRouteModule.h"

#include <algorithm>
#include <cstdint>

#include "agent/foundation/CResourceLibrary.h"
#include "agent/measure/AddressFamily.h"
#include "agent/measure/ModuleColumns.h"
#include "agent/measure/ResultTime.h"
#include "agent/server/DatabasePost.h"
#include "platform/net.h"

namespace {

constexpr std::uint32_t kClockPeriodMs = 2;

// Unsigned subtraction, so the difference stays right even if the counter wraps between the two
// readings.
std::uint32_t Elapsed(const CMMTimer& clock) { return clock.Count() - clock.StartMark(); }

// The trace clock's time by which every wait has ended: the duration and one probe budget.
std::uint32_t WaitLimit(std::uint32_t maxDuration, std::uint32_t budget) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(UINT32_MAX, std::uint64_t{maxDuration} + budget));
}

// The next wait: one probe budget, cut so that it ends by `limit` on the trace clock.
std::uint32_t NextWait(const CMMTimer& clock, std::uint32_t limit, std::uint32_t budget) {
  const std::uint32_t elapsed = Elapsed(clock);
  return elapsed >= limit ? 0 : std::min(budget, limit - elapsed);
}

}  // namespace

CTraceRouteModule::CTraceRouteModule()
    : CTestModule(kName, CResourceLibrary::LoadString(1047), CResourceLibrary::LoadString(1049)) {
  SetName("CTraceRouteModule");
}

// For 30000 ms and 30 hops, 15000 ms are set aside and the other 15000 are shared by 90 probes,
// which gives 166 ms each. For 10000 ms and 30 hops nothing is left, so the minimum of 100
// applies.
std::uint32_t CTraceRouteModule::ProbeBudget(std::uint32_t maxDurationMs, std::uint32_t ttl) {
  // Signed: when the fixed part exceeds the duration, unsigned arithmetic
  // would wrap to a budget of days and one silent hop would block the service.
  const std::int64_t rest = static_cast<std::int64_t>(maxDurationMs) - 500 * static_cast<std::int64_t>(ttl);
  if (ttl == 0 || rest <= 0) return kMinimumBudgetMs;
  return std::max<std::uint32_t>(kMinimumBudgetMs, static_cast<std::uint32_t>(rest / (3 * static_cast<std::int64_t>(ttl))));
}

bool CTraceRouteModule::Run(int instance, std::uint64_t* /*bytesSent*/, std::uint64_t* /*bytesReceived*/,
                            TestRecord* record) {
  // Cleared for each instance, or a silent trace could report the error of an earlier one.
  lastError_ = 0;
  // Detail rows run on through the instances of a set: if the first trace took 8 hops, the second
  // begins at row 9. Only a new set goes back to row 1.
  if (StartsNewSet(instance)) detailRow_ = 1;

  const std::string section = Section(instance);
  Config config;
  config.server = measure::ConfigText(section, "Server");
  config.maxDuration = static_cast<std::uint32_t>(measure::ConfigInt(section, "MaxDuration"));
  config.ttl = std::max(0, measure::ConfigInt(section, "TTL"));
  // Clamped before the cast, since a negative setting would turn into a huge unsigned size.
  config.packetSize = static_cast<std::size_t>(std::max(0, measure::ConfigInt(section, "PacketSize")));
  const std::uint32_t budget = ProbeBudget(config.maxDuration, static_cast<std::uint32_t>(config.ttl));
  // Name lookups are waits too: none may hold the trace past its duration and one probe budget.
  const std::uint32_t limit = WaitLimit(config.maxDuration, budget);
  platform::IpAddress destination;
  const std::uint32_t failed = FamilyAsked() ? measure::AddressForFamily(config.server, Family(), &destination, limit)
                                             : platform::ResolveAddress(config.server, Family(), &destination, limit);
  // Without "AddressFamily" a name that does not resolve leaves no row, as it
  // always did; with it a line that lacks the family says so in its row.
  if (failed != 0 && !FamilyAsked()) return false;

  measure::RowWriter summary(ResultsStore(), kName, ResultRow(instance));
  summary.Text("test", config.server);
  WriteResultTimes(ResultsStore(), kName, ResultRow(instance));
  if (failed != 0) {
    ReportError("No address or route of IPv%d for %s", static_cast<int>(Family()), config.server.c_str());
    // The figures of a trace that sent nothing.
    summary.Long("packet_loss", 0);
    summary.Long("packet_loss_pct", 0);
    summary.Long("total_hops", 0);
    summary.Status(failed);
    record->errorCode = static_cast<std::int32_t>(failed);
    return false;
  }
  CMMTimer traceClock;
  traceClock.Start(kClockPeriodMs, kClockPeriodMs);

  Figures totals;
  bool timedOut = false;
  int hops = 0;
  platform::IpAddress lastSource;
  // lastSource means nothing until a probe has been accepted, hence the count is tested first. It
  // keeps the latest accepted responder, so silent hops in between leave it unchanged.
  for (int d = 1; d <= config.ttl && !(totals.accepted > 0 && lastSource == destination); ++d) {
    // Checked between hops only. A hop that has begun is finished, with its waits cut by NextWait.
    if (Elapsed(traceClock) > config.maxDuration) {
      timedOut = true;
      break;
    }
    ProbeHop(config, d, budget, destination, traceClock, &totals, &lastSource);
    ++hops;
    platform::IpAddress again;
    // The name is looked up again after each hop, and the arrival test uses the newest address. A
    // failed lookup keeps the previous one.
    if (platform::ResolveAddress(config.server, Family(), &again, NextWait(traceClock, limit, budget)) == 0) {
      destination = again;
    }
    ++detailRow_;
  }
  traceClock.Stop();

  const bool reached = totals.accepted > 0 && lastSource == destination;
  const int lost = totals.sent - totals.accepted;
  summary.Long("packet_loss", lost);
  // Whole percent, rounded down: 5 lost of 24 gives 500 / 24 = 20. A trace that sent nothing would
  // divide by zero, so it reports 0.
  summary.Long("packet_loss_pct", totals.sent == 0 ? 0 : lost * 100 / totals.sent);
  summary.Long("total_hops", hops);
  // The order matters. A trace without any accepted reply reports its last probe error even if
  // time ran out too, and a timed-out trace has not reached the host either, so the timeout must
  // be tested before the hop limit.
  if (totals.accepted == 0) {
    summary.Long("status", static_cast<std::int32_t>(lastError_));
    summary.Text("status_message", measure::StatusMessage(lastError_));
  } else if (timedOut) {
    summary.Long("status", kTimedOut);
    summary.Text("status_message", "Timeout");
  } else if (!reached) {
    summary.Long("status", kMaxHops);
    summary.Text("status_message", "Max hops reached before finding final host");
  } else {
    summary.Status(0);
  }

  // Only the first of the three figures is used. The record counts as a success even when the
  // trace fell short of the host; that outcome is found in the summary row's status.
  record->result[0] = {static_cast<double>(totals.minimum), static_cast<double>(totals.maximum),
                       static_cast<double>(totals.Average())};
  record->errorCode = 0;
  return true;
}

void CTraceRouteModule::ProbeHop(const Config& config, int ttl, std::uint32_t budget,
                                 const platform::IpAddress& destination, const CMMTimer& traceClock, Figures* totals,
                                 platform::IpAddress* lastSource) {
  measure::RowWriter row(ResultsStore(), std::string(kName) + "_Detail", detailRow_);
  ResultsStore().SetResult(row.Table(), detailRow_, "agent_id", u"", true);
  ResultsStore().SetResult(row.Table(), detailRow_, "agent_session_id", u"", true);
  WriteResultTimes(ResultsStore(), row.Table(), detailRow_);
  StampFamily(ResultsStore(), row.Table(), detailRow_);
  row.Text("test", config.server);
  row.Long("ttl", ttl);

  Figures hop;
  bool answered = false;
  // No wait reaches past the trace's duration by more than one probe budget.
  const std::uint32_t limit = WaitLimit(config.maxDuration, budget);
  for (int k = 1; k <= kProbesPerHop; ++k) {
    const std::uint32_t wait = NextWait(traceClock, limit, budget);
    EchoReply reply;
    std::uint32_t error = 0;
    // Counted before the probe, so one that fails outright also counts as lost.
    ++hop.sent;
    const std::string column = "ping" + std::to_string(k) + "_ms";
    if (!echo_.HopProbe(destination, ttl, config.packetSize, wait, &reply, &error)) {
      lastError_ = error;
      row.Long(column, 0);
      // Blanks are written only while no probe of this hop has answered, so a later failure does
      // not wipe an address already found.
      if (!answered) {
        row.Text("ip_address", "");
        row.Text("domain_name", "");
      }
      continue;
    }
    // Only the hop's first reply is looked up by name, which spares the shared time. An address
    // without a name stands in for its own name.
    if (!answered) {
      answered = true;
      const std::string address = reply.source.Text();
      const std::string name = platform::ReverseLookup(reply.source, NextWait(traceClock, limit, budget));
      row.Text("ip_address", address);
      row.Text("domain_name", name.empty() ? address : name);
    }
    // A late reply still identifies the hop, but it counts as lost, and because lastSource is left
    // alone it cannot end the trace.
    if (reply.rttMs > budget) {
      lastError_ = icmp::kTooSlow;
      row.Long(column, 0);
      continue;
    }
    row.Long(column, static_cast<std::int32_t>(reply.rttMs));
    hop.Add(reply.rttMs);
    totals->Add(reply.rttMs);
    *lastSource = reply.source;
  }
  totals->sent += hop.sent;

  row.Loss(hop.accepted, kProbesPerHop);
  row.Trips(hop, "min_ping_ms", "max_ping_ms", "avg_ping_ms");
  // One accepted probe makes the hop a success. Otherwise the latest error is given, with a
  // fallback so that a hop without answers never shows status 0.
  row.Status(hop.Answered() ? 0 : (lastError_ != 0 ? lastError_ : icmp::kNetworkBusy));
}
