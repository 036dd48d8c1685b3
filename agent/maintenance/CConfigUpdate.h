// The replacing side of the configuration file: downloads the configuration
// from the configuration service, installs it when it changed and every
// consumer accepts it, and otherwise keeps the file in use. Also builds the
// query every request to the configuration and software update services carries.
#pragma once
#include <functional>
#include <string>

#include "agent/foundation/CReporter.h"
#include "platform/types.h"

class CUpdater;

class CConfigUpdate : public CReporter {
 public:
  static constexpr HRESULT kAbort = static_cast<HRESULT>(0x80004004u);  // E_ABORT
  static constexpr const char* kCandidateFileName = "AGC.bin.new";
  static constexpr std::size_t kMaxDefsBytes = 500;

  // Points between the install steps, for tests that stop the process there.
  enum class InstallStep { CandidateWritten, Validated, BackupWritten, Installed };
  using StepHook = std::function<void(InstallStep)>;

  // Over the process's configuration owner unless a test gives another.
  explicit CConfigUpdate(CUpdater* updater = nullptr);

  // 0 when the configuration in use is current (unchanged or newly
  // installed); 1 when no address answered; E_FAIL when the updater lock was
  // not obtained; E_ABORT when the candidate was refused; or the post-load result.
  HRESULT UpdateConfig();
  // Checks the candidate with every consumer and installs it; 0 or E_ABORT.
  // The caller holds the updater lock. "AGC.bin" is replaced atomically, so
  // at every moment it holds either the old or the new configuration.
  HRESULT InstallNewConfig(const std::string& body);
  // The address followed by "?" or "&" and the query: cache breaker, client
  // type, version, identity, interface name and the gateway service's values.
  std::string BuildRequestUrl(const std::string& address) const;
  // A name that goes into a request's query as it is: only A-Z, a-z, 0-9, '_', '.' and '-'.
  static bool UsableQueryName(const std::string& name);

  void SetStepHook(StepHook hook) { stepHook_ = std::move(hook); }
  static std::string CandidateFilePath();

 private:
  bool FetchChecked(const std::string& address, std::string* body, int* result, std::string* text);
  std::string ReadDefs();
  HRESULT Revert(const std::string& workingSet, const char* message);
  void Step(InstallStep step) {
    if (stepHook_) stepHook_(step);
  }

  CUpdater& updater_;
  StepHook stepHook_;
};
