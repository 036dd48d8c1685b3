/*
 * Fetches the configuration, compares its digest with the one in use and installs it when they
 * differ. UpdateConfig runs the sequence: fetch with a fallback address, compare, take the updater
 * lock, install, post-load, and then clear or raise the failure counter. During the install the
 * updater's Ini points at the candidate file, so the lookups and the consumers' validation work on
 * the new settings; a refusal after that point goes through Revert, which points it back. The
 * address checks during the install use the same request builder and fetch as the download itself.
 */
#include "agent/maintenance/CConfigUpdate.h"

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CIni.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/server/CMD5Checksum.h"
#include "agent/server/CURLEncode.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/text.h"


// Only a reference is kept, so an updater passed in must outlive this object.
CConfigUpdate::CConfigUpdate(CUpdater* updater) : updater_(updater ? *updater : Updater()) {
  SetName("Updater");
  SetShowThreadId(true);
}

std::string CConfigUpdate::CandidateFilePath() { return platform::paths::DataFolder() + kCandidateFileName; }

bool CConfigUpdate::UsableQueryName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Explicit ranges instead of isalnum keep the answer independent of the locale and well
    // defined for negative char values.
    const bool usable = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
    if (!usable) return false;
  }
  return true;
}

std::string CConfigUpdate::BuildRequestUrl(const std::string& address) const {
  std::string url = address;
  // An address that already carries a query, such as "a?b=1", is continued with "&"; a second "?"
  // would become part of a value.
  url += address.find('?') == std::string::npos ? "?" : "&";
  url += "rand=" + std::to_string(static_cast<long long>(platform::ProcessClock().Now()));
  url += "&type=desktop";
  std::string version;
  updater_.GetFileVersion(&version, true);
  url += "&swver=" + version;
  // An agent number of 0 is left out of the query, while the profile number is sent whatever its
  // value.
  if (updater_.AgentId() != 0) url += "&agent=" + std::to_string(updater_.AgentId());
  url += "&profile=" + std::to_string(updater_.ProfileId());
  url += "&device_name=" + CURLEncode::Encode(ResultsStore().GetCommonText("device_name"));
  // "profile" was already added from the updater, so a stored value of that name is skipped to
  // keep it from appearing twice.
  for (const auto& [name, value] : ResultsStore().CopyCommon()) {
    // A name that would need encoding is none the gateway service gave.
    if (value.flag != 1 || name == "profile" || !UsableQueryName(name)) continue;
    // The name can go in unencoded because UsableQueryName admitted it; the value may hold any
    // character and is encoded.
    url += "&" + name + "=" + CURLEncode::Encode(value.text);
  }
  return url;
}

// Exactly one of `body` and `text` is written: the body on success, otherwise the returned text,
// which UpdateConfig logs. `result` is set either way.
bool CConfigUpdate::FetchChecked(const std::string& address, std::string* body, int* result, std::string* text) {
  CWebAccess web;
  std::string out;
  // No configuration larger than the loader reads is worth fetching.
  *result = web.GetChecked(BuildRequestUrl(address), &out, CIni::kMaxFileBytes);
  if (*result == CWebAccess::kSuccess) {
    *body = std::move(out);
    return true;
  }
  *text = std::move(out);
  return false;
}

// The first configuration address ever loaded, kept with its NUL.
std::string CConfigUpdate::ReadDefs() {
  std::vector<std::uint8_t> bytes;
  if (Failed(CRegHelper().GetBinary(kAgentKey, "Defs", &bytes))) return {};
  if (bytes.size() > kMaxDefsBytes) bytes.resize(kMaxDefsBytes);
  std::string text(bytes.begin(), bytes.end());
  // Without a NUL, find gives npos and the whole text is kept; "abc\0xy" gives "abc". An empty
  // result tells UpdateConfig that there is no fallback address.
  return text.substr(0, text.find('\0'));
}

HRESULT CConfigUpdate::UpdateConfig() {
  std::string body;
  std::string text;
  int result = 0;
  bool fetched = FetchChecked(updater_.ConfigUrl(), &body, &result, &text);
  if (!fetched) {
    // The fallback is tried only after the configured address failed. A second failure overwrites
    // result and text, so the log then shows the error of the last attempt.
    const std::string defs = ReadDefs();
    if (!defs.empty()) fetched = FetchChecked(defs, &body, &result, &text);
  }
  if (!fetched) {
    ReportError("Failed to retrieve latest config. Error %ld (%s)", static_cast<long>(result), text.c_str());
    Settings().Increment("CriticalConfigFailures", true);
    return 1;
  }

  // Taken over the body exactly as received, which is also what gets written to the file.
  const std::string digest = CMD5Checksum::GetMD5(body);
  const std::string current = updater_.ConfigDigest();
  Report("Current Config CRC = %s, Downloaded Config CRC = %s", current.c_str(), digest.c_str());
  HRESULT hr = S_OK;
  if (digest == current) {
    Report("Config has not changed.");
  } else {
    Report("Config has changed, validating new config...");
    // The hold lives to the end of this branch, so the install, the digest change and the
    // post-load all run under the lock.
    platform::NamedMutexHold hold(updater_.Lock());
    if (!hold.Take(CUpdater::kLockWaitMs)) {
      ReportError("Cannot lock Updater for config update");
      hr = E_FAIL;
    } else {
      hr = InstallNewConfig(body);
      if (hr == S_OK) {
        // Recorded only after a successful install. Set earlier, a refused configuration would
        // count as unchanged at the next check and not be tried again.
        updater_.SetConfigDigest(digest);
        hr = updater_.PostLoad();
      }
    }
  }

  if (hr == S_OK) {
    // Also reached when the configuration has not changed: a successful check is enough to clear
    // both counters.
    Settings().SetLong("CriticalConfigFailures", 0, true);
    Settings().SetLong("PostedConfigLogs", 0, true);
    return S_OK;
  }
  Settings().Increment("CriticalConfigFailures", true);
  return hr;
}

// Restores only the Ini path; the candidate file stays on disk. Returning kAbort lets a failing
// step log, restore and leave in one statement.
HRESULT CConfigUpdate::Revert(const std::string& workingSet, const char* message) {
  ReportError("%s", message);
  updater_.Ini().SetPath(workingSet.c_str());
  return kAbort;
}

HRESULT CConfigUpdate::InstallNewConfig(const std::string& body) {
  const std::string candidate = CandidateFilePath();
  // Must be read before SetPath below, as this copy is what Revert and the backup step rely on
  // afterwards.
  const std::string working = updater_.Ini().GetPath();
  std::uint32_t error = 0;
  platform::paths::CreateFolders(platform::paths::DataFolder());
  if (!platform::WriteFileAtomically(candidate, body, &error)) {
    ReportError("Could not write the new config (error %u)", error);
    return kAbort;
  }
  Step(InstallStep::CandidateWritten);
  // From here on GetString reads the candidate, so each failing exit below has to go through
  // Revert.
  updater_.Ini().SetPath(candidate.c_str());

  const std::string configUrl = updater_.GetString("Task.ConfigUpdate", "ConfigUrl");
  const std::string softwareUrl = updater_.GetString("Task.SoftwareUpdate", "SoftwareUpdateUrl");
  if (configUrl.empty() || softwareUrl.empty())
    return Revert(working, "Update URL's not present in new config. Reverting to working set");

  // A new address must answer before the agent depends on it.
  for (const auto& [address, inUse] : {std::pair{configUrl, updater_.ConfigUrl()},
                                       std::pair{softwareUrl, updater_.SoftwareUpdateUrl()}}) {
    // Only a changed address costs a request.
    if (address == inUse) continue;
    // One string can serve as both body and text, because FetchChecked writes only one of them.
    std::string ignored;
    int result = 0;
    if (!FetchChecked(address, &ignored, &result, &ignored)) {
      ReportError("Invalid config URL's found in new config. Reverting to working set");
      return Revert(working, "New config file failed to validate with all modules. Reverting to working set");
    }
  }

  std::string rejection;
  // Has to run while the Ini still points at the candidate; otherwise the consumers would be
  // judging the old settings.
  if (Failed(updater_.ValidateConsumers(&rejection))) {
    ReportError("Validation failed in config: %s", rejection.c_str());
    return Revert(working, "New config file failed to validate with all modules. Reverting to working set");
  }
  Step(InstallStep::Validated);

  // The backup is a copy, not a move: the file in use stays in place until
  // the new one replaces it in one rename, and an installed configuration in
  // a read-only program folder is left where it is.
  // Without any configuration before this one there is nothing to keep.
  if (!working.empty() && platform::paths::FileExists(working)) {
    std::string previous;
    // Comes before the configuration file is written, so a failed backup stops the install with
    // the file in use untouched.
    if (!platform::ReadWholeFile(working, &previous, &error) ||
        !platform::WriteFileAtomically(CUpdater::BackupFilePath(), previous, &error))
      return Revert(working, "Could not make backup of existing config. Reverting to working set");
  }
  Step(InstallStep::BackupWritten);

  if (!platform::WriteFileAtomically(CUpdater::ConfigFilePath(), body, &error))
    return Revert(working, "Could not move new config to current config. Reverting to working set");
  Step(InstallStep::Installed);
  // Moves the Ini from the candidate to the installed file, which holds the same body. The path
  // used before may have been a different one.
  updater_.Ini().SetPath(CUpdater::ConfigFilePath().c_str());
  return S_OK;
}
