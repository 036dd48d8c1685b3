// The software update: asks the update service which file versions this
// agent should have, downloads what differs (signed) into the folder "new"
// beside copies of the files that are current, and starts the new executable
// there with "/sw_update" to swap the files.
//
// Trust: the description is signed by the publisher key ("update.ini.sig")
// and pins each file it lists by version, size and SHA-256 (ListedFile.h). A
// fetched file is kept only when it matches its entry, carries the listed
// version in its own version note and, unless rollbacks are allowed, is newer
// than the installed file.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"
#include "agent/maintenance/ListedFile.h"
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
  static constexpr const char* kDescriptionSignature = "update.ini.sig";

  // Byte caps of what the update service may send.
  static constexpr std::uint64_t kMaxDescriptionBytes = 64 * 1024;
  static constexpr std::uint64_t kMaxSignatureBytes = 1024;

  // Refusals of a fetched file besides the signature check's codes.
  static constexpr HRESULT kEntryIncomplete = static_cast<HRESULT>(0x800B0003u);  // TRUST_E_SUBJECT_FORM_UNKNOWN
  static constexpr HRESULT kContentMismatch = static_cast<HRESULT>(0x80096010u);  // TRUST_E_BAD_DIGEST
  static constexpr HRESULT kVersionMismatch = static_cast<HRESULT>(0x800B0004u);  // TRUST_E_SUBJECT_NOT_TRUSTED
  static constexpr HRESULT kNotNewer = static_cast<HRESULT>(0x80070666u);         // ERROR_PRODUCT_VERSION

  // Starts the swap process; false with a Win32 error number.
  using Launcher = std::function<bool(const std::vector<std::string>& argv, std::uint32_t* error)>;

  // Over the process's configuration owner unless a test gives another; its
  // executable folder is the program folder that is updated.
  explicit CSoftwareUpdate(CUpdater* updater = nullptr);

  // 0 when the run ended well, 1 when the description could not be fetched or
  // trusted, a fetched file was refused, or the swap process not started;
  // *stop is set once the swap process runs.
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
    ListedFile listed;
  };
  // What one fetch gave: the request's result (1 on success) or a check's
  // code; `refused` when the bytes came but failed a check.
  struct Fetched {
    int result = 0;
    bool refused = false;
  };
  // The verified description text, or false after logging why not.
  bool FetchDescription(std::string* text);
  std::vector<Entry> ChooseSection(const CIni& description, bool* specific);
  bool ProgramFolderHasDebugFiles() const;
  // Downloads one listed file into the folder new, its signature first, with
  // at most `size` bytes; keeps it only when it has that size and SHA-256 and
  // a valid signature.
  Fetched DownloadPinned(const std::string& key, const std::string& local, std::uint64_t size,
                         const std::string& sha256, bool required);
  // The version checks of a pinned download against its entry and the installed version.
  HRESULT CheckVersion(const std::string& file, const std::string& listed, const std::string& installed,
                       bool rollbackAllowed, std::string* why) const;
  void CleanUp(const std::vector<Entry>& entries);
  std::string FileUrl(const std::string& name) const;

  CUpdater& updater_;
  Launcher launcher_;
  std::string publisherKey_;
  std::string programFolder_;
  std::string newFolder_;
};
