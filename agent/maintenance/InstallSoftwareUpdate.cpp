#include "agent/maintenance/InstallSoftwareUpdate.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CIni.h"
#include "agent/foundation/CUpdater.h"
#include "agent/maintenance/CConfigUpdate.h"
#include "agent/maintenance/CodeSignature.h"
#include "agent/server/CWebAccess.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/process_control.h"
#include "platform/text.h"
#include "platform/version_info.h"

namespace {

constexpr const char* kFailureCounter = "CriticalSWUpdateFailures";
constexpr const char* kRulesSection = "Rules";
constexpr const char* kGeneralSection = "SoftwareUpdate";

bool DefaultLaunch(const std::vector<std::string>& argv, std::uint32_t* error) {
  return platform::process::StartDetached(argv, true, nullptr, error);
}

void SplitVersion(const std::string& text, unsigned long parts[4]) {
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    parts[i] = 0;
    if (at > text.size()) continue;
    std::size_t dot = text.find('.', at);
    parts[i] = std::strtoul(text.substr(at, dot == std::string::npos ? std::string::npos : dot - at).c_str(),
                            nullptr, 10);
    at = dot == std::string::npos ? text.size() + 1 : dot + 1;
  }
}

}  // namespace

CSoftwareUpdate::CSoftwareUpdate(CUpdater* updater)
    : updater_(updater ? *updater : Updater()),
      launcher_(DefaultLaunch),
      publisherKey_(codesignature::PublisherKeyPath()),
      programFolder_(updater_.ExecutableFolder()),
      newFolder_(programFolder_ + kNewFolder + "/") {
  SetName("Updater");
  SetShowThreadId(true);
}

bool CSoftwareUpdate::IsPlainFileName(const std::string& name) {
  return !name.empty() && name.find_first_of("\\/:") == std::string::npos && name.find("..") == std::string::npos;
}

std::string CSoftwareUpdate::ResourceVariant(const std::string& programFolder) {
  platform::VersionNote note;
  if (platform::ReadVersionNote(programFolder + kResourceLibrary, &note)) {
    if (note.language == "000a04e4") return "Resource_ES.so";
    if (note.language == "001004e4") return "Resource_IT.so";
  }
  return "Resource_EN.so";
}

int CSoftwareUpdate::CompareVersions(const std::string& a, const std::string& b) {
  unsigned long left[4];
  unsigned long right[4];
  SplitVersion(a, left);
  SplitVersion(b, right);
  for (int i = 0; i < 4; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

std::vector<CSoftwareUpdate::Entry> CSoftwareUpdate::ChooseSection(const CIni& description, bool* specific) {
  std::vector<std::string> keys;
  std::string section = "Agent_" + std::to_string(updater_.AgentId());
  description.GetKeyNames(section.c_str(), &keys);
  if (keys.empty() && updater_.ProfileId() != 0) {
    section = "Agent_profile_" + std::to_string(updater_.ProfileId());
    description.GetKeyNames(section.c_str(), &keys);
  }
  *specific = !keys.empty();
  if (keys.empty()) {
    section = kGeneralSection;
    description.GetKeyNames(section.c_str(), &keys);
  }
  std::vector<Entry> entries;
  for (const std::string& key : keys) {
    const bool variant = key.find("Resource_") != std::string::npos;
    entries.push_back({key, variant ? kResourceLibrary : key, description.GetString(section.c_str(), key.c_str(), "")});
  }
  return entries;
}

bool CSoftwareUpdate::ProgramFolderHasDebugFiles() const {
  DIR* listing = ::opendir(programFolder_.c_str());
  if (!listing) return false;
  bool found = false;
  const std::string suffix = kDebugSuffix;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

std::string CSoftwareUpdate::FileUrl(const std::string& name) const {
  return CConfigUpdate(&updater_).BuildRequestUrl(updater_.SoftwareUpdateUrl() + "?filename=" + name);
}

int CSoftwareUpdate::DownloadSigned(const std::string& key, const std::string& local, bool required) {
  const std::string target = newFolder_ + local;
  const std::string signature = target + kSignatureSuffix;
  // Whatever sits at the name (a link placed there included) goes first, so
  // the download creates a new file inside the folder "new".
  platform::DeleteFileIfPresent(target);
  platform::DeleteFileIfPresent(signature);
  CWebAccess web;
  int result = web.DownloadFile(FileUrl(key), target);
  if (result != CWebAccess::kSuccess) return result;
  // A missing signature is no reason for another code: the check below says "unsigned".
  web.DownloadFile(FileUrl(key + kSignatureSuffix), signature);
  std::string why;
  const HRESULT check = codesignature::VerifyFile(target, signature, publisherKey_, &why);
  platform::DeleteFileIfPresent(signature);
  if (check == S_OK) {
    // A download is a plain file: it takes the installed file's permissions, or a program's.
    const unsigned installedMode = platform::FileMode(programFolder_ + local);
    platform::SetFileMode(target, installedMode ? installedMode : platform::LooksExecutable(target) ? 0755 : 0644);
    return CWebAccess::kSuccess;
  }
  platform::DeleteFileIfPresent(target);
  if (required) ReportError("Refused the update file %s: %s", key.c_str(), why.c_str());
  return check;
}

void CSoftwareUpdate::CleanUp(const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    // A name that would leave the folder "new" is never used as a path.
    if (!IsPlainFileName(entry.local)) continue;
    platform::DeleteFileIfPresent(newFolder_ + entry.local);
    platform::DeleteFileIfPresent(newFolder_ + DebugFileName(entry.local));
  }
}

int CSoftwareUpdate::InstallSoftwareUpdate(bool* stop) {
  *stop = false;
  platform::paths::CreateFolders(newFolder_);
  if (platform::IsSymbolicLink(programFolder_ + kNewFolder) || !platform::paths::FolderExists(newFolder_)) {
    ReportError("The update folder %s is not a folder of the program folder", newFolder_.c_str());
    Settings().Increment(kFailureCounter, true);
    return 1;
  }

  CWebAccess web;
  std::string answer;
  const int fetched = web.GetChecked(CConfigUpdate(&updater_).BuildRequestUrl(updater_.SoftwareUpdateUrl()), &answer);
  web.Close();
  if (fetched != CWebAccess::kSuccess) {
    ReportError("Failed to retrieve latest S/W update config. Error %ld (%s)", static_cast<long>(fetched),
                answer.c_str());
    Settings().Increment(kFailureCounter, true);
    return 1;
  }

  const std::string updateIni = newFolder_ + kUpdateIni;
  const std::string fileCopyIni = newFolder_ + kFileCopyIni;
  platform::DeleteFileIfPresent(updateIni);
  platform::WriteFileAtomically(updateIni, answer);
  // The list describes this run only: keys of an earlier run would be swapped in too.
  platform::DeleteFileIfPresent(fileCopyIni);
  CIni description(updateIni.c_str());
  CIni fileCopy(fileCopyIni.c_str());
  const bool rollbackAllowed = description.GetBool(kRulesSection, "RollbackAllowed", false);
  const std::string variant = ResourceVariant(programFolder_);
  int result = 0;

  bool specific = false;
  const std::vector<Entry> entries = ChooseSection(description, &specific);
  if (specific) Report("Found specific update section for this appliance or profile");

  bool downloaded = false;
  bool abandoned = false;
  for (const Entry& entry : entries) {
    const std::string& key = entry.key;
    const std::string& local = entry.local;
    if (key[0] == '#') continue;
    if (key.find("Resource_") != std::string::npos && !platform::EqualsNoCase(key, variant)) continue;
    if (!IsPlainFileName(key)) continue;
    fileCopy.WriteString(kFilesToCopy, local.c_str(), entry.version.c_str());

    std::string installed = "0.0.0.0";
    if (platform::paths::FileExists(programFolder_ + local)) updater_.GetFileVersion(&installed, true, local.c_str());

    bool download = false;
    if (!installed.empty()) {
      const int order = CompareVersions(entry.version, installed);
      if (order > 0) {
        Report("Software update available. File: %s v%s (latest v%s)", key.c_str(), installed.c_str(),
               entry.version.c_str());
        download = true;
      } else if (rollbackAllowed && order != 0) {
        Report("Software being rolled back. File: %s v%s (latest v%s)", key.c_str(), installed.c_str(),
               entry.version.c_str());
        download = true;
      }
    }

    if (!download) {
      Report("Software version is up to date for %s", key.c_str());
      std::uint32_t error = 0;
      platform::DeleteFileIfPresent(newFolder_ + local);
      if (!platform::CopyFileAtomically(programFolder_ + local, newFolder_ + local, &error)) {
        ReportError("Failed to copy original binary %s to update location, error %ld", key.c_str(),
                    static_cast<long>(error));
        abandoned = true;
        break;
      }
      continue;
    }

    const int got = DownloadSigned(key, local, true);
    if (got != CWebAccess::kSuccess) {
      ReportError("Failed to download software update for %s, error code %d", key.c_str(), got);
      abandoned = true;
      break;
    }
    if (key == updater_.ExecutableName() && ProgramFolderHasDebugFiles()) {
      DownloadSigned(DebugFileName(key), DebugFileName(local), false);
    }
    downloaded = true;
  }

  if (!abandoned && downloaded) {
    const std::vector<std::string> argv = {newFolder_ + updater_.ExecutableName(), "/sw_update"};
    std::uint32_t error = 0;
    if (launcher_(argv, &error)) {
      Report("Created update process to install new software");
      *stop = true;
      Settings().SetLong(kFailureCounter, 0, true);
      return 0;
    }
    ReportError("Failed to start Update process, error code %ld", static_cast<long>(error));
    result = 1;
  }

  CleanUp(entries);
  if (result == 0) {
    Settings().SetLong(kFailureCounter, 0, true);
  } else {
    Settings().Increment(kFailureCounter, true);
  }
  return result;
}
