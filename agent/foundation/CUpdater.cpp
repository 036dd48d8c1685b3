/*
 * Picks a usable configuration file, points the INI reader at it and passes the news to the
 * registered consumers. Both load calls end in LoadFile, which screens the file with
 * UnusableBecause, records its digest, then runs PostLoad and ValidateConsumers in that order, so
 * consumers have re-read their settings before they judge them. Two locks divide the work: the
 * named mutex is taken by LoadConfiguration and by changes to the consumer list, while fieldsLock_
 * covers the addresses, identity and digest for short reads from any thread.
 */
#include "agent/foundation/CUpdater.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/version_info.h"

namespace {

// Version blocks a file's version is looked up in, in order of preference.

constexpr const char* kVersionLanguages[] = {"080904e4", "080904b0", "000a04e4", "001004e4"};

using LockHold = platform::NamedMutexHold;

}  // namespace

CUpdater::CUpdater() : CUpdater(platform::paths::ExecutablePath()) {}

CUpdater::CUpdater(const std::string& executablePath) : lock_(kLockName) {
  SetName("Updater");
  SetShowThreadId(true);
  // The folder keeps its trailing slash so file names can be appended directly: "/opt/q/agent"
  // gives "/opt/q/" and "agent", a bare "agent" gives "./" and "agent".
  auto slash = executablePath.rfind('/');
  exeFolder_ = slash == std::string::npos ? std::string("./") : executablePath.substr(0, slash + 1);
  exeName_ = slash == std::string::npos ? executablePath : executablePath.substr(slash + 1);
}

CUpdater::~CUpdater() = default;

int CUpdater::GetInt(const char* section, const char* key) const { return ini_.GetInt(section, key, 0, 10); }

bool CUpdater::IntFits(const char* section, const char* key) const { return !ini_.IntOverflows(section, key); }

std::string CUpdater::GetString(const char* section, const char* key) const {
  return ini_.GetString(section, key, "");
}

std::string CUpdater::ConfigFilePath() { return platform::paths::DataFolder() + kConfigFileName; }
std::string CUpdater::BackupFilePath() { return platform::paths::DataFolder() + kBackupFileName; }

HRESULT CUpdater::LoadConfiguration() {
  LockHold hold(lock_);
  // On a timeout the call gives up before LoadFile, so the path, addresses and digest of the
  // previous load stay in force.
  if (!hold.Take(lockWaitMs_)) {
    ReportError("Cannot lock Updater for config load");
    return E_FAIL;
  }
  return LoadFile();
}

HRESULT CUpdater::LoadConfigurationReadOnly() {
  // The flag is never cleared, so PostLoad skips the "Defs" write for the rest of this object's
  // life.
  readOnly_ = true;
  return LoadFile();
}

// Why a configuration file cannot be used, or "" when it can. Read only up to
// the size limit, so a huge file costs no memory.
std::string CUpdater::UnusableBecause(const std::string& file) {
  if (!platform::paths::FileExists(file)) return "it is not a regular file";
  const std::uint64_t size = platform::paths::FileSize(file);
  // Checked before reading so that an oversized file is reported with its size; the read below
  // carries the same limit in case the file grows in between.
  if (size > CIni::kMaxFileBytes) {
    return platform::Format("it is %llu bytes, more than the %llu allowed",
                            static_cast<unsigned long long>(size), static_cast<unsigned long long>(CIni::kMaxFileBytes));
  }
  std::string content;
  std::uint32_t error = 0;
  if (!platform::ReadWholeFile(file, &content, &error, CIni::kMaxFileBytes))
    return platform::Format("it cannot be read, error %u (%s)", error, platform::SystemMessage(error).c_str());
  if (content.empty()) return "it is empty";
  for (unsigned char c : content) {
    // Control bytes other than tab, CR and LF mark the file as binary; a single NUL is enough.
    // Bytes from 0x20 up pass, those of UTF-8 sequences included.
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return "it is not text";
  }
  return "";
}

HRESULT CUpdater::LoadFile() {
  std::string file = ConfigFilePath();
  // The backup is not tried when both of these files are absent; it only stands in for a file that
  // exists but is unusable.
  if (!platform::paths::PathExists(file)) file = InstalledConfigPath();
  if (!platform::paths::PathExists(file)) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
  // A damaged file is named once in the log; the last good configuration (the
  // backup of the last update, else the installed one) takes its place, else
  // the agent runs with none (every lookup its default) until the
  // configuration update installs a good one.
  if (const std::string why = UnusableBecause(file); !why.empty()) {
    std::string good;
    for (const std::string& other : {BackupFilePath(), InstalledConfigPath()}) {
      // The first usable candidate wins, so the backup goes before the installed file; the file
      // already rejected is not examined again.
      if (good.empty() && other != file && platform::paths::PathExists(other) && UnusableBecause(other).empty())
        good = other;
    }
    ReportError("Configuration file '%s' is not used: %s; %s", file.c_str(), why.c_str(),
                good.empty() ? "running without a configuration until a good one is installed"
                             : ("the last good configuration '" + platform::paths::FileName(good) + "' is used instead").c_str());
    if (good.empty()) {
      SetConfigDigest("");
      ini_.SetPath(nullptr);
      // Consumers are still told, so they can read the defaults, but ValidateConsumers is skipped:
      // there is no configuration to judge.
      return PostLoad();
    }
    file = good;
  }

  std::string digest;
  // The result needs no check: FileDigest clears the text first, so a failed read records an empty
  // digest rather than the previous file's.
  FileDigest(file, &digest);
  SetConfigDigest(digest);
  ini_.SetPath(file.c_str());

  HRESULT hr = PostLoad();
  if (Failed(hr)) return hr;

  std::string errorText;
  // A rejection is logged and returned, but nothing is rolled back: the new path, addresses and
  // digest stay set.
  hr = ValidateConsumers(&errorText);
  if (Failed(hr)) ReportError("Error in config validation: %s", errorText.c_str());
  return hr;
}

HRESULT CUpdater::PostLoad() {
  // The file may have gone since it was chosen. With a backup present the
  // load goes on and every lookup gives its default until a file is back.
  std::string content;
  std::uint32_t error = 0;
  if (ini_.HasPath() && !platform::ReadWholeFile(ini_.GetPath(), &content, &error, CIni::kMaxFileBytes) &&
      !platform::CanOpenForReading(BackupFilePath()))
    return HResultFromWin32(error ? error : ERROR_FILE_NOT_FOUND);

  {
    // This block must end before ConfigUrl() below and before the consumers run: the address
    // getters take the same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> guard(fieldsLock_);
    configUrl_ = ini_.GetString("Task.ConfigUpdate", "ConfigUrl", "");
    softwareUpdateUrl_ = ini_.GetString("Task.SoftwareUpdate", "SoftwareUpdateUrl", "");
    registrationUrl_ = ini_.GetString("UserPages", "RegistrationUrl", "");
    resultsUrl_ = ini_.GetString("UserPages", "ResultsUrl", "");
  }

  // "Defs" keeps the first configuration address ever loaded, NUL included.
  CRegHelper reg;
  if (!readOnly_ && ini_.HasPath() && reg.ValueMissing(kAgentKey, "Defs")) {
    std::string url = ConfigUrl();
    reg.SetBinary(kAgentKey, "Defs", url.c_str(), url.size() + 1);
  }

  // By index: a consumer may register another one while it is told.
  for (std::size_t i = 0; i < consumers_.size(); ++i) consumers_[i]->OnConfigLoaded();
  return S_OK;
}

HRESULT CUpdater::ValidateConsumers(std::string* errorText) {
  for (std::size_t i = 0; i < consumers_.size(); ++i) {
    std::string text;
    HRESULT hr = consumers_[i]->ValidateConfig(&text);
    if (Failed(hr)) {
      if (errorText) *errorText = text;
      return hr;
    }
  }
  return S_OK;
}

void CUpdater::AddConsumer(CUpdateConsumer* consumer) {
  if (!consumer) return;
  LockHold hold(lock_);
  hold.Take(platform::NamedMutex::kInfinite);  // registers even when the lock file is unusable
  consumers_.push_back(consumer);
  // Runs with the updater lock still held and whether or not a file has been loaded, so a consumer
  // must cope with default values here.
  consumer->OnConfigLoaded();
}

void CUpdater::RemoveConsumer(CUpdateConsumer* consumer) {
  LockHold hold(lock_);
  hold.Take(platform::NamedMutex::kInfinite);
  // Drops every entry equal to the pointer, so a consumer added twice is gone after one call; an
  // unknown pointer changes nothing.
  consumers_.erase(std::remove(consumers_.begin(), consumers_.end(), consumer), consumers_.end());
}

void CUpdater::SetIdentity(long agentId, long profileId) {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  agentId_ = agentId;
  profileId_ = profileId;
}

long CUpdater::AgentId() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return agentId_;
}

long CUpdater::ProfileId() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return profileId_;
}

void CUpdater::GetFileVersion(std::string* version, bool full, const char* fileName) const {
  version->clear();
  platform::VersionNote note;
  if (!platform::ReadVersionNote(exeFolder_ + (fileName ? fileName : exeName_.c_str()), &note)) return;
  // The note's language only has to be one of those listed; which one makes no difference here. A
  // note in another language leaves the version empty.
  bool known = std::any_of(std::begin(kVersionLanguages), std::end(kVersionLanguages),
                           [&](const char* language) { return note.language == language; });
  if (!known) return;
  *version = note.fileVersion;
  if (full) return;
  auto first = version->find('.');
  if (first == std::string::npos) return;
  auto second = version->find('.', first + 1);
  if (second != std::string::npos) version->resize(second);
}

std::string CUpdater::RegistrationUrl() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return registrationUrl_;
}

std::string CUpdater::ResultsUrl() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return resultsUrl_;
}

std::string CUpdater::ConfigUrl() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return configUrl_;
}

std::string CUpdater::SoftwareUpdateUrl() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return softwareUpdateUrl_;
}

std::string CUpdater::ConfigDigest() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return digest_;
}

void CUpdater::SetConfigDigest(const std::string& digest) {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  digest_ = digest;
}

bool CUpdater::FileDigest(const std::string& path, std::string* digest) {
  digest->clear();
  std::string content;
  if (!platform::ReadWholeFile(path, &content, nullptr, CIni::kMaxFileBytes)) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(content.data(), content.size(), md, &size, EVP_md5(), nullptr) != 1) return false;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: byte 0xAF becomes "af", so a 16-byte MD5 gives 32 characters.
    digest->push_back(kHex[md[i] >> 4]);
    digest->push_back(kHex[md[i] & 0xF]);
  }
  return true;
}

CUpdater& Updater() {
  static CUpdater updater;
  return updater;
}
