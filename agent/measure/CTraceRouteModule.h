// Maps the route to a configured host with hop-limited ICMP probes (ICMPv6
// over IPv6, by the pass's family): three per hop with rising time to live,
// until the destination answers, the hop limit is passed or the time budget
// is spent. One detail row per hop, one summary row per instance.
#pragma once
#include <cstdint>
#include <string>

#include "agent/foundation/CMMTimer.h"
#include "agent/foundation/CReporter.h"
#include "agent/measure/CTestModule.h"
#include "agent/measure/IcmpEcho.h"
#include "agent/measure/ModuleColumns.h"

class CTraceRouteModule : public CTestModule, public CReporter {
 public:
  static constexpr const char* kName = "Test.Traceroute";
  static constexpr int kProbesPerHop = 3;
  static constexpr std::uint32_t kMinimumBudgetMs = 100;
  static constexpr std::uint32_t kTimedOut = 996;
  static constexpr std::uint32_t kMaxHops = 997;

  CTraceRouteModule();
  bool Run(int instance, std::uint64_t* bytesSent, std::uint64_t* bytesReceived, TestRecord* record) override;

  // Milliseconds a probe may take: (MaxDuration - 500 x TTL) / (3 x TTL), at
  // least 100, and 100 whenever the difference is not positive.
  static std::uint32_t ProbeBudget(std::uint32_t maxDurationMs, std::uint32_t ttl);

 private:
  struct Config {
    std::string server;
    std::uint32_t maxDuration = 0;
    int ttl = 0;
    std::size_t packetSize = 0;
  };
  // Accepted probes among those sent.
  struct Figures : measure::RoundTrips {
    int sent = 0;
  };
  // Probes hop `ttl` and writes its detail row; adds to the trace totals.
  void ProbeHop(const Config& config, int ttl, std::uint32_t budget, const platform::IpAddress& destination,
                const CMMTimer& traceClock, Figures* totals, platform::IpAddress* lastSource);

  CIcmpEcho echo_;
  std::uint32_t lastError_ = 0;
  int detailRow_ = 1;
};
