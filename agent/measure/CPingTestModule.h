// Round-trip time and loss to a configured host over the pass's IP family: a
// series of the agent's own raw-socket echoes, and when none of them is
// answered the same series through the system echo.
#pragma once
#include <cstdint>
#include <string>

#include "agent/foundation/CReporter.h"
#include "agent/measure/CTestModule.h"
#include "agent/measure/IcmpEcho.h"
#include "agent/measure/ModuleColumns.h"

class CPingTestModule : public CTestModule, public CReporter {
 public:
  static constexpr const char* kName = "Test.Ping";

  CPingTestModule();
  bool Run(int instance, std::uint64_t* bytesSent, std::uint64_t* bytesReceived, TestRecord* record) override;

 private:
  struct Config {
    std::string server;
    platform::IpAddress destination;  // the server's address of the pass's family
    std::uint32_t maxDuration = 0;
    int ttl = 0;
    std::size_t packetSize = 0;
    int numRequests = 0;
  };
  enum class Echo { Raw, System };
  // Sends the series; the raw series stops when its first request fails.
  void RunSeries(Echo echo, const Config& config, std::uint32_t timeoutMs, measure::RoundTrips* series);

  CIcmpEcho echo_;
  std::uint32_t lastError_ = 0;
};
