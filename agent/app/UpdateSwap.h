// The post-update swap, run by the new executable in the folder "new": stops
// the agent, backs up the installed files, copies the new ones over them,
// restarts the agent and restores the backups when anything fails.
//
// Crash safety: every file is replaced by one rename, and a journal
// "swap.journal" in the installation folder names the step under way. A swap
// that died (killed, power lost) is finished at the next start of any agent
// or swap process: during the backups the installed files were never touched
// and the journal is dropped; during the copies or the revert every file is
// restored from its fresh backup; once every file was copied the new set is
// complete and is kept. While a swap runs it holds "quorlaneSwapLock", so
// nothing recovers under its feet.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"
#include "platform/named_mutex.h"
#include "platform/types.h"

class CServiceImpl;

class CUpdateSwap : public CReporter {
 public:
  static constexpr const char* kJournalName = "swap.journal";
  static constexpr const char* kLockName = "quorlaneSwapLock";
  static constexpr const char* kLogName = "softwareupdate.log";
  static constexpr HRESULT kNoRunningInstance = static_cast<HRESULT>(0x8DEF0490u);

  // The journal's steps.
  enum class Step { BackingUp, Replacing, Replaced, Reverting };
  // Test points: after each file backed up, replaced or restored (its index), and at each journal write.
  using StepHook = std::function<void(Step step, int fileIndex)>;

  struct Timing {
    int stopPolls = 61;
    std::uint32_t stopPollMs = 5000;
    int swapAttempts = 11;
    std::uint32_t swapRetryMs = 2000;
    std::uint32_t instanceEndMs = 10000;
    std::uint32_t startCheckMs = 15000;  // how long a restarted agent has to come up
  };

  // `ownFolder` holds the new files (the folder "new"); the installation
  // folder is its parent.
  CUpdateSwap(CServiceImpl& service, std::string ownFolder);
  ~CUpdateSwap() override;

  // The "sw_update" verb: 0, or the result of the last service start.
  HRESULT RunPostUpdate();
  // True when the files were replaced (or on a revert); false after a failed
  // replacement was reverted.
  bool SwapUpdatedFiles(bool revert);
  // Installations without a service: 0, E_FAIL or kNoRunningInstance.
  HRESULT UpdateWithoutService();

  // Finishes a swap that died in `installFolder`; false when there was none
  // (or a swap still runs). What was done is in `what`; `restored` tells
  // whether installed files were put back from their backups.
  static bool RecoverInterruptedSwap(const std::string& installFolder, std::string* what, bool* restored = nullptr);

  const std::string& InstallFolder() const { return installFolder_; }
  std::vector<std::string> FileList() const;
  void SetStepHook(StepHook hook) { hook_ = std::move(hook); }
  void SetTiming(const Timing& timing) { timing_ = timing; }
  // The log goes here instead of the temporary or the current folder.
  void SetLogFolder(std::string folder) { logFolder_ = std::move(folder); }

 private:
  bool OpenLog(const std::string& folder);
  void CloseLog();
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool WriteJournal(Step step);
  void DropJournal();
  void Hook(Step step, int index) {
    if (hook_) hook_(step, index);
  }
  bool Revert(const std::vector<std::string>& files);
  // Starts the service and waits until it reports running: 0, or why not.
  HRESULT StartServiceAndConfirm(const std::string& name);
  // The running agent (foreground or tray), its image path and the verb that restarts it.
  pid_t FindRunningInstance(std::string* restartVerb);
  // Starts the agent and waits until it holds its instance lock; false when it ended first.
  bool StartAndConfirm(const std::string& module, const std::string& verb, std::uint32_t* error);

  CServiceImpl& service_;
  std::string ownFolder_;
  std::string installFolder_;
  std::string logFolder_;
  std::string logPath_;
  std::FILE* log_ = nullptr;
  StepHook hook_;
  Timing timing_;
  platform::NamedMutex lock_;
};
