// Owner of the configuration file: finds and loads it under the machine-wide
// updater lock, tells the registered consumers, has them validate it, and
// answers lookups and the addresses taken from it.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/foundation/CIni.h"
#include "agent/foundation/CReporter.h"
#include "agent/foundation/CUpdateConsumer.h"
#include "platform/named_mutex.h"
#include "platform/types.h"

class CUpdater : public CReporter {
 public:
  static constexpr const char* kLockName = "quorlaneUpdaterLock";
  static constexpr std::uint32_t kLockWaitMs = 30000;
  static constexpr const char* kConfigFileName = "AGC.bin";
  static constexpr const char* kBackupFileName = "AGC.bin.old";
  static constexpr const char* kInstalledConfigName = "QuorlaneAgent.cfg";

  // `executablePath` names the running executable; its folder holds the
  // installed configuration and the files whose versions are asked for.
  explicit CUpdater(const std::string& executablePath);
  CUpdater();
  ~CUpdater() override;
  CUpdater(const CUpdater&) = delete;
  CUpdater& operator=(const CUpdater&) = delete;

  int GetInt(const char* section, const char* key) const;
  // False when the key's number does not fit an int (GetInt wraps it).
  bool IntFits(const char* section, const char* key) const;
  std::string GetString(const char* section, const char* key) const;

  // Loads "AGC.bin" of the data folder, else the installed configuration,
  // announces it and has every consumer validate it.
  HRESULT LoadConfiguration();
  // The same for a process that may not take the updater lock nor write the
  // store (a user's tray): the file is replaced by one rename, so a reader
  // without the lock sees the old or the new file whole.
  HRESULT LoadConfigurationReadOnly();
  // Registers a consumer (not owned) and calls its OnConfigLoaded at once.
  void AddConsumer(CUpdateConsumer* consumer);
  // Takes a consumer off the list (for components that end before the process).
  void RemoveConsumer(CUpdateConsumer* consumer);
  void SetIdentity(long agentId, long profileId);
  long AgentId() const;
  long ProfileId() const;

  // Version of a file in the executable's folder (the executable itself when
  // fileName is null); cut before the second "." unless `full`. Empty when the
  // file has no version.
  void GetFileVersion(std::string* version, bool full, const char* fileName = nullptr) const;

  std::string RegistrationUrl() const;
  std::string ResultsUrl() const;
  std::string ConfigUrl() const;
  std::string SoftwareUpdateUrl() const;
  std::string ExecutableFolder() const { return exeFolder_; }
  std::string ExecutableName() const { return exeName_; }
  std::string ConfigDigest() const;

  // Pieces the configuration update builds on; the caller of PostLoad and
  // ValidateConsumers holds the updater lock.
  CIni& Ini() { return ini_; }
  const CIni& Ini() const { return ini_; }
  platform::NamedMutex& Lock() { return lock_; }
  void SetConfigDigest(const std::string& digest);
  // Reads the addresses, writes "Defs" once, tells every consumer.
  HRESULT PostLoad();
  // Asks the consumers in order until the first rejection; its code and text.
  HRESULT ValidateConsumers(std::string* errorText);

  // Lowercase hexadecimal MD5 of a file's bytes; false when it cannot be read.
  static bool FileDigest(const std::string& path, std::string* digest);
  // "AGC.bin" and "AGC.bin.old" in the data folder.
  static std::string ConfigFilePath();
  static std::string BackupFilePath();
  std::string InstalledConfigPath() const { return exeFolder_ + kInstalledConfigName; }
  // For tests: how long LoadConfiguration waits for the lock.
  void SetLockWaitMs(std::uint32_t ms) { lockWaitMs_ = ms; }

 private:
  CIni ini_;
  platform::NamedMutex lock_;
  mutable std::mutex fieldsLock_;  // the texts below are read by any thread
  std::string registrationUrl_;
  std::string resultsUrl_;
  std::string configUrl_;
  std::string softwareUpdateUrl_;
  std::string exeFolder_;
  std::string exeName_;
  std::string digest_;
  long agentId_ = 0;
  long profileId_ = 0;
  std::vector<CUpdateConsumer*> consumers_;
  std::uint32_t lockWaitMs_ = kLockWaitMs;
  bool readOnly_ = false;

  HRESULT LoadFile();
  static std::string UnusableBecause(const std::string& file);
};

// The process's configuration owner, created on first use.
CUpdater& Updater();
