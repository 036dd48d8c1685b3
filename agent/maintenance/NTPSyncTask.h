// Clock synchronisation: measures the offset of the PC clock against one of
// five configured NTP servers, publishes it as the common values "NTP_offset"
// and "ntp_status", and feeds the process's corrected clock.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/maintenance/CSNTPClient.h"
#include "agent/scheduler/CScheduledTask.h"

class NTPSyncTask : public CScheduledTask {
 public:
  static constexpr int kServers = 5;
  static constexpr std::uint32_t kTimeoutMs = 1000;
  static constexpr double kLargeOffset = 60.0;
  static constexpr int kDefaultPort = 123;

  // One exchange: true with the offset in seconds when the server answered.
  using Exchange = std::function<bool(const std::string& server, int port, double* offset)>;

  NTPSyncTask();
  // Reads the servers and the port, syncs at once, then reads the timing keys.
  void OnConfigLoaded() override;
  bool Execute(const std::string& ispName, bool* stop) override;

  // One sync: one attempt per configured server over the rotation; true when
  // an offset was published. A failed sync keeps the last good offset.
  bool Sync();
  // The offset of the latest answer, also of one doubted as too large.
  double LastOffset() const { return lastOffset_; }
  int NextServerIndex() const { return next_; }
  const std::array<std::string, kServers>& Servers() const { return servers_; }

  // For tests: replaces the SNTP exchange.
  void SetExchange(Exchange exchange) { exchange_ = std::move(exchange); }

 private:
  bool Ask(int index, double* offset);
  void Publish(std::int64_t offset, std::uint32_t status);
  void PublishFailure();
  // The next configured server of the rotation (-1 when none is): taken, or only looked at.
  int TakeNextServer();
  int PeekNextServer() const;

  CSNTPClient client_;
  Exchange exchange_;
  std::array<std::string, kServers> servers_;
  int port_ = kDefaultPort;
  int next_ = 0;
  double lastOffset_ = 0;
};
