// Maps the route to a configured host with hop-limited ICMP probes: three
// per hop with rising time to live, until the destination answers, the hop
// limit is passed or the time budget is spent. One detail row per hop, one
// summary row per instance.
#pragma once
#include <cstdint>
#include <string>

#include "agent/foundation/CMMTimer.h"
#include "agent/foundation/CReporter.h"
#include "agent/measure/CTestModule.h"
#include "agent/measure/IcmpEcho.h"

class CTraceRouteModule : public CTestModule, public CReporter {
 public:
  static constexpr const char* kName = "Test.Traceroute";
  static constexpr int kProbesPerHop = 3;
  static constexpr std::uint32_t kMinimumBudgetMs = 100;
  static constexpr std::uint32_t kTimedOut = 996;
  static constexpr std::uint32_t kMaxHops = 997;
  static constexpr std::uint32_t kTooSlow = 999;
  static constexpr std::uint32_t kNetworkBusy = 54;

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
  // Figures over accepted probes.
  struct Figures {
    int sent = 0;
    int accepted = 0;
    std::uint64_t sum = 0;
    std::uint32_t minimum = 0;
    std::uint32_t maximum = 0;
    void Add(std::uint32_t ms);
  };
  // Probes hop `ttl` and writes its detail row; adds to the trace totals.
  void ProbeHop(const Config& config, int ttl, std::uint32_t budget, std::uint32_t destination,
                const CMMTimer& traceClock, Figures* totals, std::uint32_t* lastSource);

  CIcmpEcho echo_;
  std::uint32_t lastError_ = 0;
  int detailRow_ = 1;
  int previousInstance_ = 1;
};
