/*
 * Runs one update pass over the program folder: a signed description picks the files, and each
 * listed file ends up in the folder "new" either as a checked download or as a copy of the
 * installed one. InstallSoftwareUpdate drives it: FetchDescription must succeed before
 * ChooseSection reads any entry, and DownloadPinned must accept a file's bytes before CheckVersion
 * reads the version inside them. One file that cannot be supplied abandons the whole run, so the
 * swap process never starts on a partial set. After a successful launch the folder belongs to that
 * process; otherwise CleanUp empties it of the listed files. A persistent failure counter records
 * the outcome.
 */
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

// Missing parts count as 0 and anything after the fourth is ignored. For "5.2" the first pass
// stores 5 and moves to index 2, the second stores 2 and finds no further dot, and the last two
// passes store 0.
void SplitVersion(const std::string& text, unsigned long parts[4]) {
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    parts[i] = 0;
    if (at > text.size()) continue;
    std::size_t dot = text.find('.', at);
    parts[i] = std::strtoul(text.substr(at, dot == std::string::npos ? std::string::npos : dot - at).c_str(),
                            nullptr, 10);
    // One past the end marks the text as used up. An index equal to the size is still valid for
    // substr and gives an empty part, as after the dot in "5.".
    at = dot == std::string::npos ? text.size() + 1 : dot + 1;
  }
}

}  // namespace

// The initializers build on each other: programFolder_ needs updater_, and newFolder_ needs
// programFolder_, so the members must stay declared in this order. Names are appended directly,
// which relies on the executable folder ending in a slash.
CSoftwareUpdate::CSoftwareUpdate(CUpdater* updater)
    : updater_(updater ? *updater : Updater()),
      launcher_(DefaultLaunch),
      publisherKey_(codesignature::PublisherKeyPath()),
      programFolder_(updater_.ExecutableFolder()),
      newFolder_(programFolder_ + kNewFolder + "/") {
  SetName("Updater");
  SetShowThreadId(true);
}

// The ".." test matches anywhere, so a harmless name such as "a..b" is refused too, and so is an
// empty one.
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

// The first section with keys wins, in the order agent, profile, general. Sections are not merged,
// so an agent's own section must list every file that agent should get.
std::vector<CSoftwareUpdate::Entry> CSoftwareUpdate::ChooseSection(const CIni& description, bool* specific) {
  std::vector<std::string> keys;
  std::string section = "Agent_" + std::to_string(updater_.AgentId());
  description.GetKeyNames(section.c_str(), &keys);
  // A profile ID of 0 means there is no profile section to look for.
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
    // Every language variant is installed under the one library name, so the key serves for the
    // request and the local name for paths on disk.
    entries.push_back({key, variant ? kResourceLibrary : key,
                       ListedFile::Parse(description.GetString(section.c_str(), key.c_str(), ""))});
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
    // The strict size comparison keeps the subtraction from wrapping and leaves out a file called
    // just ".debug".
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

// On success the result stays the web request's kSuccess and the file remains in "new" with its
// final permissions. On failure neither the file nor its signature is left by the checks, and
// `refused` tells bad content from a request that merely failed.
CSoftwareUpdate::Fetched CSoftwareUpdate::DownloadPinned(const std::string& key, const std::string& local,
                                                          std::uint64_t size, const std::string& sha256,
                                                          bool required) {
  const std::string target = newFolder_ + local;
  const std::string signature = target + kSignatureSuffix;
  // Whatever sits at the name (a link placed there included) goes first, so
  // the download creates a new file inside the folder "new".
  platform::DeleteFileIfPresent(target);
  platform::DeleteFileIfPresent(signature);
  CWebAccess web;
  // The small signature first: a file is only fetched when it can be checked.
  web.DownloadFile(FileUrl(key + kSignatureSuffix), signature, kMaxSignatureBytes);
  Fetched fetched;
  // The listed size is also the download's cap: a longer file ends as kTooLarge, which counts as
  // refused, while a shorter one is caught by the size comparison below.
  fetched.result = web.DownloadFile(FileUrl(key), target, size);
  if (fetched.result != CWebAccess::kSuccess) {
    platform::DeleteFileIfPresent(signature);
    fetched.refused = fetched.result == CWebAccess::kTooLarge;
    if (fetched.refused && required)
      ReportError("Refused the update file %s: it is larger than its entry's %llu bytes", key.c_str(),
                  static_cast<unsigned long long>(size));
    return fetched;
  }
  std::string why;
  HRESULT check = S_OK;
  // The checks run from cheap to costly, and the first mismatch decides the reason that is logged.
  if (platform::paths::FileSize(target) != size) {
    check = kContentMismatch;
    why = "its size differs from its entry";
  } else if (codesignature::Sha256OfFile(target) != sha256) {
    check = kContentMismatch;
    why = "its SHA-256 differs from its entry";
  } else {
    // A signature that never arrived also ends here, because the result is 0 only for a valid
    // signature in that file.
    check = codesignature::VerifyFile(target, signature, publisherKey_, &why);
  }
  platform::DeleteFileIfPresent(signature);
  if (check == S_OK) {
    // A download is a plain file: it takes the installed file's permissions, or a program's.
    const unsigned installedMode = platform::FileMode(programFolder_ + local);
    // A mode of 0 stands for no installed file to copy permissions from; only then does the
    // content decide between 0755 and 0644.
    platform::SetFileMode(target, installedMode ? installedMode : platform::LooksExecutable(target) ? 0755 : 0644);
    return fetched;
  }
  platform::DeleteFileIfPresent(target);
  if (required) ReportError("Refused the update file %s: %s", key.c_str(), why.c_str());
  fetched.result = check;
  fetched.refused = true;
  return fetched;
}

HRESULT CSoftwareUpdate::CheckVersion(const std::string& file, const std::string& listed, const std::string& installed,
                                      bool rollbackAllowed, std::string* why) const {
  platform::VersionNote note;
  if (!platform::ReadVersionNote(file, &note) || note.fileVersion.empty()) {
    *why = "it carries no version note";
    return kVersionMismatch;
  }
  // The bytes say which version they are; the list may not claim another.
  if (CompareVersions(note.fileVersion, listed) != 0) {
    *why = "its own version " + note.fileVersion + " is not the listed " + listed;
    return kVersionMismatch;
  }
  if (!rollbackAllowed && CompareVersions(note.fileVersion, installed) <= 0) {
    *why = "its version " + note.fileVersion + " is not above the installed " + installed;
    return kNotNewer;
  }
  return S_OK;
}

// The signature comes first and must fit the description's bytes under the
// publisher key; the service's salted digest is checked as well on the way.
bool CSoftwareUpdate::FetchDescription(std::string* text) {
  const std::string signatureFile = newFolder_ + kDescriptionSignature;
  platform::DeleteFileIfPresent(signatureFile);
  CWebAccess web;
  web.DownloadFile(FileUrl(kDescriptionSignature), signatureFile, kMaxSignatureBytes);
  std::string signature;
  // An unreadable signature does not end the method here; the verification below decides, and it
  // accepts nothing but a valid signature.
  if (!platform::ReadWholeFile(signatureFile, &signature, nullptr, kMaxSignatureBytes)) signature.clear();
  platform::DeleteFileIfPresent(signatureFile);

  std::string answer;
  const int fetched =
      web.GetChecked(CConfigUpdate(&updater_).BuildRequestUrl(updater_.SoftwareUpdateUrl()), &answer,
                     kMaxDescriptionBytes);
  web.Close();
  // From here `code` holds either the web result or a signature code, and `why` starts as the
  // answer text, so one log line serves both kinds of failure.
  long code = fetched;
  std::string why = answer;
  if (fetched == CWebAccess::kSuccess) {
    code = codesignature::VerifyBytes(answer, signature, publisherKey_, &why);
    if (code == S_OK) {
      *text = std::move(answer);
      return true;
    }
    why = "description refused: " + why;
  }
  ReportError("Failed to retrieve latest S/W update config. Error %ld (%s)", code, why.c_str());
  return false;
}

// Covers all entries, including ones skipped or never reached, which is harmless because absent
// files are ignored. Debug files are removed with their programs.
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
  // The link test uses the path without its trailing slash, since with the slash the system would
  // resolve a link to its target folder and the link itself would go unnoticed.
  if (platform::IsSymbolicLink(programFolder_ + kNewFolder) || !platform::paths::FolderExists(newFolder_)) {
    ReportError("The update folder %s is not a folder of the program folder", newFolder_.c_str());
    Settings().Increment(kFailureCounter, true);
    return 1;
  }

  std::string answer;
  if (!FetchDescription(&answer)) {
    Settings().Increment(kFailureCounter, true);
    return 1;
  }

  const std::string updateIni = newFolder_ + kUpdateIni;
  const std::string fileCopyIni = newFolder_ + kFileCopyIni;
  platform::DeleteFileIfPresent(updateIni);
  // CIni works on a path, so the text goes to disk first, and only after its signature was
  // verified.
  platform::WriteFileAtomically(updateIni, answer);
  // The list describes this run only: keys of an earlier run would be swapped in too.
  platform::DeleteFileIfPresent(fileCopyIni);
  CIni description(updateIni.c_str());
  CIni fileCopy(fileCopyIni.c_str());
  // Rollback is off unless the signed description turns it on, and it then applies to every file
  // of the run.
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
    const ListedFile& listed = entry.listed;
    if (key[0] == '#') continue;
    if (key.find("Resource_") != std::string::npos && !platform::EqualsNoCase(key, variant)) continue;
    // Checking the key covers the local name too, which is either the same text or the fixed
    // library name.
    if (!IsPlainFileName(key)) continue;
    // Current files are listed as well as new ones, because both kinds are placed in "new". The
    // entry is written before the file is there, which is acceptable since an abandoned run starts
    // no swap.
    fileCopy.WriteString(kFilesToCopy, local.c_str(), listed.version.c_str());

    std::string installed = "0.0.0.0";
    if (platform::paths::FileExists(programFolder_ + local)) updater_.GetFileVersion(&installed, true, local.c_str());

    bool download = false;
    if (!installed.empty()) {
      const int order = CompareVersions(listed.version, installed);
      if (order > 0) {
        Report("Software update available. File: %s v%s (latest v%s)", key.c_str(), installed.c_str(),
               listed.version.c_str());
        download = true;
      } else if (rollbackAllowed && order != 0) {
        Report("Software being rolled back. File: %s v%s (latest v%s)", key.c_str(), installed.c_str(),
               listed.version.c_str());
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

    // A file is fetched only as its entry pins it, and kept only as the version it claims.
    std::string why;
    Fetched got;
    if (!listed.CanFetch(codesignature::kMaxSignedBytes, &why)) {
      ReportError("Refused the update file %s: %s", key.c_str(), why.c_str());
      // An incomplete entry counts as refused without any request being sent, so it makes the run
      // a failure.
      got = {kEntryIncomplete, true};
    } else {
      got = DownloadPinned(key, local, listed.size, listed.sha256, true);
    }
    if (got.result == CWebAccess::kSuccess) {
      // The version note is read only from bytes that already passed size, digest and signature. A
      // file refused here is still in "new" and is removed by CleanUp after the loop.
      const HRESULT version = CheckVersion(newFolder_ + local, listed.version, installed, rollbackAllowed, &why);
      if (version != S_OK) {
        ReportError("Refused the update file %s: %s", key.c_str(), why.c_str());
        got = {version, true};
      }
    }
    if (got.result != CWebAccess::kSuccess) {
      ReportError("Failed to download software update for %s, error code %d", key.c_str(), got.result);
      // A file that came but was not what its signed entry says is a failed update, not a passing outage.
      if (got.refused) result = 1;
      abandoned = true;
      break;
    }
    // Debug files are fetched only for the main executable and only where some are already
    // present. The result is ignored and nothing is reported, so a missing debug file cannot stop
    // the update.
    if (key == updater_.ExecutableName() && ProgramFolderHasDebugFiles() &&
        listed.HasDebugFile(codesignature::kMaxSignedBytes)) {
      DownloadPinned(DebugFileName(key), DebugFileName(local), listed.debugSize, listed.debugSha256, false);
    }
    downloaded = true;
  }

  // With every file current there is nothing to swap, and the copies made above are simply cleaned
  // up.
  if (!abandoned && downloaded) {
    // The executable is started from "new", where it is either the fresh download or the copy of
    // the current one, so it can replace the files in the program folder.
    const std::vector<std::string> argv = {newFolder_ + updater_.ExecutableName(), "/sw_update"};
    std::uint32_t error = 0;
    if (launcher_(argv, &error)) {
      Report("Created update process to install new software");
      *stop = true;
      Settings().SetLong(kFailureCounter, 0, true);
      // Returning here skips CleanUp on purpose: the started process still needs the files in
      // "new".
      return 0;
    }
    ReportError("Failed to start Update process, error code %ld", static_cast<long>(error));
    result = 1;
  }

  CleanUp(entries);
  // The result is also 0 when nothing was newer or a request failed without a refusal, and both
  // clear the counter.
  if (result == 0) {
    Settings().SetLong(kFailureCounter, 0, true);
  } else {
    Settings().Increment(kFailureCounter, true);
  }
  return result;
}
