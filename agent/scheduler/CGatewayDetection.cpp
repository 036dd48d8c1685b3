/*
 * Downloads the service's answer as an ini file, takes the address, ISP and profile from it, and
 * copies its usable keys into the common values of the results store. LoadIdentity comes before
 * RunGatewayDetection, because the run compares the answer with the agent ID and profile already
 * held. StoreValues may replace the agent ID in memory, and the run then writes it to the
 * registry. The downloaded file is temporary and is removed on each way out after the download.
 */
#include "agent/scheduler/CGatewayDetection.h"


#include <cstdint>
#include <cstdio>
#include <vector>

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CIni.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/maintenance/CConfigUpdate.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "platform/net.h"
#include "platform/paths.h"

namespace {
constexpr const char* kFailures = "CriticalGWDetectFailures";
constexpr const char* kPostedLogs = "PostedGWDetectLogs";
// Two characters, a backslash and a zero, not a NUL character.
const std::u16string kRemoveValue = u"\\0";
}  // namespace

// The updater is held by reference, so one that is passed in must outlive this object.
CGatewayDetection::CGatewayDetection(CUpdater* updater) : updater_(updater ? *updater : Updater()) {
  SetName("Scheduler");
}

// The data folder, not the program folder: an installed program folder is read-only.
std::string CGatewayDetection::AnswerFilePath() { return platform::paths::DataFolder() + kAnswerFileName; }

std::string CGatewayDetection::BuildRequestUrl(const std::string& address) const {
  return CConfigUpdate(&updater_).BuildRequestUrl(address);
}

void CGatewayDetection::LoadIdentity() {
  std::uint32_t agentId = 0;
  if (Failed(CRegHelper().GetDWORD(kAgentKey, "AgentID", &agentId))) agentId = 0;
  long profile = 0;
  if (!Settings().GetLong("Profile", &profile)) profile = 0;
  agentId_ = static_cast<long>(agentId);
  profileId_ = profile;
  updater_.SetIdentity(agentId_, profileId_);
}

std::uint32_t CGatewayDetection::IpNumber(const std::string& dotted) {
  std::uint32_t address = 0;  // stays 0 when the text is no address
  platform::ParseDottedIPv4(dotted, &address);
  return address;
}

// Adds one to the failure count that a successful run sets back to 0. An empty name means there is
// no file to remove yet. The result is always false, so a caller can return it directly.
bool CGatewayDetection::Fail(const std::string& answerFile) {
  Settings().Increment(kFailures, true);
  if (!answerFile.empty()) std::remove(answerFile.c_str());
  return false;
}

bool CGatewayDetection::RunGatewayDetection() {
  const std::string address = updater_.GetString("Scheduler", "GatewayDetectionUrl");
  if (address.empty()) {
    ReportError("No gateway URL specified!");
    return Fail("");
  }

  // StoreValues may overwrite agentId_; the old value shows afterwards whether the answer brought
  // a new one.
  const long previousAgentId = agentId_;
  const std::string answerFile = AnswerFilePath();
  platform::paths::CreateFolders(platform::paths::DataFolder());
  CWebAccess web;
  const int result = web.DownloadFile(BuildRequestUrl(address), answerFile, kMaxAnswerBytes);
  if (result != CWebAccess::kSuccess) {
    ReportError("Cannot retrieve Gateway information! Error code %ld (%s)", static_cast<long>(result), "");
    return Fail(answerFile);  // a broken transfer may have left part of a file
  }

  CIni answer(answerFile.c_str());
  const std::string ip = answer.GetString(kSection, "ip_address", "");
  const std::string isp = answer.GetString(kSection, "isp", "");
  const std::string country = answer.GetString(kSection, "country", "");
  const long profile = answer.GetInt(kSection, "profile", 0, 10);
  if (ip.empty() || isp.empty() || country.empty()) {
    Report("Mandatory gateway fields missing!");
    // This way out leaves the failure count as it is.
    std::remove(answerFile.c_str());
    return false;
  }
  gatewayIp_ = ip;
  ispName_ = isp;

  // Zero means the answer named no profile. An unchanged profile is passed over too, which spares
  // a configuration update on every detection.
  if (profile != 0 && profile != profileId_) {
    profileId_ = profile;
    Settings().SetLong("Profile", profileId_, true);
    // The updater gets the new profile before UpdateConfig works with it.
    updater_.SetIdentity(agentId_, profileId_);
    ResultsStore().SetCommonULong("profile_id", static_cast<std::uint32_t>(profileId_), 1);
    CConfigUpdate(&updater_).UpdateConfig();  // the configuration may differ per profile
  }
  // Text that is no dotted IPv4 address, such as an IPv6 address, is stored as 0.
  ResultsStore().SetCommonULong("ip_number", IpNumber(gatewayIp_), 1);
  StoreValues(answer);
  Report("ISP identified as '%s', IP: %s", ispName_.c_str(), gatewayIp_.c_str());

  // An answer that repeats the known ID, or has no agent_id, causes no registry write.
  if (agentId_ != previousAgentId) {
    Report("Agent ID assigned to this machine: %ld", agentId_);
    if (agentId_ == 0 ||
        Failed(CRegHelper().SetDWORD(kAgentKey, "AgentID", static_cast<std::uint32_t>(agentId_)))) {
      ReportError("Invalid Agent ID or cannot write new Agent ID to registry");
      return Fail(answerFile);
    }
    updater_.SetIdentity(agentId_, profileId_);
  }

  // Both counts are cleared only here, after every step that can fail.
  Settings().SetLong(kFailures, 0, true);
  Settings().SetLong(kPostedLogs, 0, true);
  std::remove(answerFile.c_str());
  return true;
}

// Every key of the answer becomes a common value with flag 1 (echoed on the
// next request); the value backslash-zero removes one instead. The limits keep
// an oversized answer from swelling every later request past what servers take.
void CGatewayDetection::StoreValues(const CIni& answer) {
  std::vector<std::string> names;
  answer.GetKeyNames(kSection, &names);
  // The mandatory fields and the profile were read before this cut, so they do not depend on their
  // place in the answer.
  if (names.size() > kMaxKeys) {
    Report("Gateway answer has %zu keys, only the first %zu are used", names.size(), kMaxKeys);
    names.resize(kMaxKeys);
  }
  for (const std::string& name : names) {
    // The names go unencoded into every later request's address.
    if (!CConfigUpdate::UsableQueryName(name)) {
      Report("Gateway key '%s' has characters outside A-Z, a-z, 0-9, '_', '.' and '-'; ignored", name.c_str());
      continue;
    }
    // Handled apart from the other keys because it is stored as a number and also kept in
    // agentId_. Without the range check 4294967297 would wrap to 1.
    if (name == "agent_id") {
      // The ID is kept as a 32-bit registry value: a larger one would be stored wrapped.
      const std::string text = answer.GetString(kSection, "agent_id", "");
      std::int64_t id = 0;
      if (!CIni::ParseDecimal(text, 0, UINT32_MAX, &id)) {
        Report("Gateway agent_id '%s' is no valid Agent ID; ignored", text.c_str());
        continue;
      }
      agentId_ = static_cast<long>(id);
      ResultsStore().SetCommonULong("agent_id", static_cast<std::uint32_t>(agentId_), 1);
      continue;
    }
    std::u16string value = answer.GetStringW(kSection, name.c_str(), u"");
    // Removal needs this exact value; an empty value is stored like any other text. A value of
    // exactly 1024 UTF-16 units is still accepted.
    if (value == kRemoveValue) {
      ResultsStore().RemoveCommon(name);
    } else if (value.size() > kMaxValueLength) {
      Report("Gateway value '%s' of %zu characters ignored", name.c_str(), value.size());
    } else {
      ResultsStore().SetCommonText(name, value, kCommonText, 1);
    }
  }
}
