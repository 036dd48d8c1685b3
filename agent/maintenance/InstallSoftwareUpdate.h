// The software update: asks the update service which file versions this
// agent should have, downloads what differs (signed) into the folder "new"
// beside copies of the files that are current, and starts the new executable
// there with "/sw_update" to swap the files.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"
#include "platform/types.h"

class CUpdater;
class CIni;

class CSoftwareUpdate : public CReporter {
 public:
  static constexpr const char* kNewFolder = "new";
  static constexpr const char* kUpdateIni = "update.ini";
  static constexpr const char* kFileCopyIni = "FileCopy.ini";
  static constexpr const char* kFilesToCopy = "FilesToCopy";
  static constexpr const char* kResourceLibrary = "Resource.so";
  static constexpr const char* kSignatureSuffix = ".sig";
  static constexpr const char* kDebugSuffix = ".debug";

  // Starts the swap process; false with a Win32 error number.
  using Launcher = std::function<bool(const std::vector<std::string>& argv, std::uint32_t* error)>;

  // Over the process's configuration owner unless a test gives another; its
  // executable folder is the program folder that is updated.
  explicit CSoftwareUpdate(CUpdater* updater = nullptr);

  // 0 when the run ended well, 1 when the description could not be fetched or
  // the swap process not started; *stop is set once the swap process runs.
  int InstallSoftwareUpdate(bool* stop);

  void SetLauncher(Launcher launcher) { launcher_ = std::move(launcher); }
  void SetPublisherKeyPath(std::string path) { publisherKey_ = std::move(path); }

  // A name that stays in its folder: no "\\", "/", ":" or "..".
  static bool IsPlainFileName(const std::string& name);
  // The variant of the resource library that fits the installed one, by the
  // language block of its version note ("Resource_EN.so" when unknown).
  static std::string ResourceVariant(const std::string& programFolder);
  // Compares a.b.c.d texts as four unsigned numbers: <0, 0 or >0.
  static int CompareVersions(const std::string& a, const std::string& b);
  static std::string DebugFileName(const std::string& name) { return name + kDebugSuffix; }

 private:
  struct Entry {
    std::string key;    // as listed
    std::string local;  // the installed name
    std::string version;
  };
  std::vector<Entry> ChooseSection(const CIni& description, bool* specific);
  bool ProgramFolderHasDebugFiles() const;
  // Downloads one listed file with its signature into the folder new; the
  // request's result (1 on success) or the signature check's code.
  int DownloadSigned(const std::string& key, const std::string& local, bool required);
  void CleanUp(const std::vector<Entry>& entries);
  std::string FileUrl(const std::string& name) const;

  CUpdater& updater_;
  Launcher launcher_;
  std::string publisherKey_;
  std::string programFolder_;
  std::string newFolder_;
};
