#include "agent/maintenance/NTPSyncTask.h"

#include <cmath>

#include "agent/foundation/CUpdater.h"
#include "agent/foundation/CorrectedClock.h"
#include "agent/server/DatabasePost.h"

namespace {
constexpr const char* kSection = "Task.NTPSync";
}

NTPSyncTask::NTPSyncTask() : CScheduledTask("NTPSync", kSection) {
  SetName("NTPSyncTask");
  client_.SetTimeout(kTimeoutMs);
  Publish(0, 1);
}

void NTPSyncTask::OnConfigLoaded() {
  for (int i = 0; i < kServers; ++i) {
    std::string key = "NTPSyncServer" + std::to_string(i + 1);
    servers_[i] = Config().GetString(kSection, key.c_str());
  }
  // The port is a key only test configurations carry.
  const int port = Config().GetInt(kSection, "NTPSyncPort");
  port_ = port > 0 && port <= 65535 ? port : kDefaultPort;
  Report("NTP servers used: %s, %s, %s, %s, %s", servers_[0].c_str(), servers_[1].c_str(), servers_[2].c_str(),
         servers_[3].c_str(), servers_[4].c_str());
  Sync();
  CScheduledTask::OnConfigLoaded();
}

bool NTPSyncTask::Execute(const std::string&, bool*) {
  Report("Getting NTP clock offset");
  Sync();
  return true;
}

bool NTPSyncTask::Ask(int index, double* offset) {
  if (exchange_) return exchange_(servers_[index], port_, offset);
  NtpServerResponse response;
  if (!client_.GetServerTime(servers_[index], &response, port_)) return false;
  *offset = response.offset;
  return true;
}

void NTPSyncTask::Publish(std::int64_t offset, std::uint32_t status) {
  ResultsStore().SetCommonInt64("NTP_offset", offset, 0);
  ResultsStore().SetCommonULong("ntp_status", status, 0);
  ProcessCorrectedClock().SetOffset(offset);
}

int NTPSyncTask::TakeNextServer() {
  for (int step = 0; step < kServers; ++step) {
    const int i = next_;
    next_ = (next_ + 1) % kServers;
    // Unused server keys are no failures: they are simply not asked.
    if (!servers_[i].empty()) return i;
  }
  return -1;
}

int NTPSyncTask::PeekNextServer() const {
  for (int step = 0; step < kServers; ++step) {
    const int i = (next_ + step) % kServers;
    if (!servers_[i].empty()) return i;
  }
  return -1;
}

// A failed lookup leaves the offset as the last good answer set it: publishing
// 0 would step the corrected clock by the whole offset at every flaky sync.
void NTPSyncTask::PublishFailure() { ResultsStore().SetCommonULong("ntp_status", 1, 0); }

bool NTPSyncTask::Sync() {
  int configured = 0;
  for (const std::string& server : servers_) configured += server.empty() ? 0 : 1;
  for (int attempt = 0; attempt < configured; ++attempt) {
    const int i = TakeNextServer();
    double offset = 0;
    if (!Ask(i, &offset)) {
      ReportError("NTP lookup failed for server %s", servers_[i].c_str());
      PublishFailure();
      continue;
    }
    lastOffset_ = offset;
    if (offset <= kLargeOffset) {
      Report("Using valid clock offset from %s", servers_[i].c_str());
      Publish(static_cast<std::int64_t>(std::trunc(offset)), 0);
      return true;
    }
    // A large step is taken only when a second server agrees it is needed;
    // its answer stands whatever its size.
    Report("NTP clock offset is large, getting second opinion");
    const int second = PeekNextServer();
    double secondOffset = 0;
    if (!Ask(second, &secondOffset)) {
      ReportError("NTP secondary lookup failed for server %s", servers_[second].c_str());
      PublishFailure();
      continue;
    }
    lastOffset_ = secondOffset;
    Publish(static_cast<std::int64_t>(std::trunc(secondOffset)), 0);
    return true;
  }
  return false;
}
