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

bool NTPSyncTask::Sync() {
  for (int attempt = 0; attempt < kServers; ++attempt) {
    const int i = next_;
    next_ = (next_ + 1) % kServers;
    double offset = 0;
    if (!Ask(i, &offset)) {
      ReportError("NTP lookup failed for server %s", servers_[i].c_str());
      Publish(0, 1);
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
    double second = 0;
    if (!Ask(next_, &second)) {
      ReportError("NTP secondary lookup failed for server %s", servers_[next_].c_str());
      Publish(0, 1);
      continue;
    }
    lastOffset_ = second;
    Publish(static_cast<std::int64_t>(std::trunc(second)), 0);
    return true;
  }
  return false;
}
