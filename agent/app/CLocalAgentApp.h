// The agent process: chooses its role from the command line, runs the
// start-up sequence of that role and its main loop, and shuts down cleanly.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/app/CServiceImpl.h"
#include "agent/app/CommandLine.h"
#include "agent/comms/CServiceCommsNotify.h"
#include "agent/ui/TrayPlugin.h"
#include "platform/logind_watch.h"
#include "platform/message_loop.h"
#include "platform/named_mutex.h"

class CScheduler;
class CTrayRequests;
class CTraySpawner;
class CTestsTaskContainer;
class NTPSyncTask;
class RuntimeEnvironmentTask;
class SoftwareUpdateTask;
class FailureDetectionTask;
class BubbleHelpTask;

class CLocalAgentApp : public CServiceImpl, public CServiceCommsNotify, public CTrayCommandTarget {
 public:
  CLocalAgentApp();
  ~CLocalAgentApp() override;

  // Start-up, main loop, shut-down; returns the process exit code.
  int Main(int argc, char** argv);

  // The start-up sequence; false ends the process.
  bool InitInstance(const std::string& commandTail);
  void ExitInstance();

  // Channel commands ("QUIT", "INITIATE_TESTS", "AGENT_PAUSED", "AGENT_UNPAUSED").
  void OnServiceCommand(std::u16string word, std::u16string argument) override;

  std::string GetServiceName() const override { return "quorlane_svc"; }
  std::string GetDisplayName() const override;
  void OnSessionLogon(const std::string& sessionId) override;
  void OnSessionPresent(const std::string& sessionId) override;
  void OnSessionLogoff() override;
  void OnSessionRemoved(const std::string& sessionId) override;
  std::uint32_t GetServiceType() const override { return 0x110; }
  std::uint32_t GetStartType() const override { return 2; }

  bool IsServiceRole() const { return service_; }
  bool IsTrayRole() const { return tray_; }
  bool QuitReceived() const { return quit_; }
  platform::MessageLoop& Loop() { return loop_; }

  // Post-update leftovers in "<program folder>new/": removed, at most two passes.
  void CleanUpAfterUpdate();
  // The "sw_update" verb: the post-update swap run from the folder "new".
  HRESULT RunPostUpdate();
  HRESULT UpdateWithoutService() override;

  // The tray menu's commands (tray role).
  void OnTrayCommand(unsigned command) override;
  // Not installed yet, and this user may install it.
  bool CanInstallService() const override;
  // In the tray, a message box; elsewhere as the service host shows it.
  void ShowError(const std::string& text) override;

 private:
  void FinishInterruptedUpdate(int argc, char** argv);
  HRESULT ParseCommandLine(const std::string& tail);
  void ShowUsage();
  bool TakeSingleInstanceMutex();
  bool LoadSettings();
  // Service role without a configuration: says once, at error priority, which
  // file is missing and what goes there, then waits for it (polling, stop
  // requests heard). True once it loaded.
  bool WaitForConfiguration();
  // Service role, on SIGHUP (systemctl reload): the settings store and the
  // configuration are read again.
  void Reload();
  void OnDispatcherReturned() override;
  void OnServiceStopped();
  void WatchTerminationSignals();
  void OnSignalDuringStartup(int signal);
  bool StopRequestedDuringStartup() const { return startupStopSignal_.load() != 0 || sessionEnded_.load(); }
  // A start-up failure the user must see: standard error and, when it runs, the log.
  void ReportStartupFailure(const char* what, std::uint32_t error);
  // Service and foreground roles: the channel's server end and this receiver on it.
  bool OpenChannel();
  // Service and foreground roles: the scheduler and its tasks in their fixed order.
  void CreateScheduler();
  // Cancels a running test set and ends the scheduler's threads.
  void StopScheduler();
  // Service role with trays: a tray in the active console session.
  void SpawnTray();
  bool SpawnsTrays() const { return service_ && !noTray_; }

  // Tray role (CLocalAgentAppTray.cpp): start-up after the single-instance lock,
  // the interface's loop, and the end.
  bool StartTray();
  int RunTray();
  void EndTray();
  bool ConnectTrayToService();
  void OnTrayServiceCommand(const std::u16string& word);
  void TrayTestNow();
  void TrayPause(long minutes);
  void TrayExit(bool ask);
  // A failure the user sees as a balloon (unless quiet) before the tray ends.
  void TrayStartupBalloon(unsigned text);
  void WatchTraySignals();
  // The tray ends with the logoff of its own logind session.
  void FollowOwnSession();
  void EndTrayWithSession();

  std::atomic<bool> quit_{false};
  HRESULT verbResult_ = S_OK;
  bool channelOpen_ = false;
  bool exitAfterParse_ = false;
  bool settingsMissing_ = false;
  bool argumentsGiven_ = false;
  std::atomic<int> startupStopSignal_{0};
  std::string recoveredUpdate_;

  platform::MessageLoop loop_;
  std::unique_ptr<platform::InstanceLock> instance_;
  // Destroyed in reverse: the scheduler before the tasks it runs.
  std::unique_ptr<NTPSyncTask> ntpTask_;
  std::unique_ptr<RuntimeEnvironmentTask> environmentTask_;
  std::unique_ptr<SoftwareUpdateTask> softwareUpdateTask_;
  std::unique_ptr<FailureDetectionTask> failureTask_;
  std::array<std::unique_ptr<BubbleHelpTask>, 5> bubbleTasks_;
  std::unique_ptr<CTestsTaskContainer> testSets_;
  std::unique_ptr<CScheduler> scheduler_;
  // Answers the tray's settings writes and connection details requests.
  std::unique_ptr<CTrayRequests> trayRequests_;
  std::unique_ptr<CTraySpawner> traySpawner_;

  int argc_ = 0;
  char** argv_ = nullptr;
  std::unique_ptr<CTrayInterface> trayUi_;
  std::thread traySignals_;
  std::atomic<bool> traySignalsStop_{false};
  std::unique_ptr<platform::sessions::LogindWatcher> ownSession_;
  std::atomic<bool> sessionEnded_{false};
  std::string ownSessionId_;  // the tray's logind session, set before its signal thread starts
};
