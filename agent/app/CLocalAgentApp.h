// The agent process: chooses its role from the command line, runs the
// start-up sequence of that role and its main loop, and shuts down cleanly.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/app/CommandLine.h"
#include "agent/foundation/CReporter.h"
#include "platform/message_loop.h"
#include "platform/named_mutex.h"

class CLocalAgentApp : public CReporter {
 public:
  CLocalAgentApp();
  ~CLocalAgentApp() override;

  // Start-up, main loop, shut-down; returns the process exit code.
  int Main(int argc, char** argv);

  // The start-up sequence; false ends the process.
  bool InitInstance(const std::string& commandTail);
  void ExitInstance();

  // Channel commands ("QUIT", "INITIATE_TESTS", "AGENT_PAUSED", "AGENT_UNPAUSED").
  void OnServiceCommand(const std::u16string& word, const std::u16string& argument);

  bool IsServiceRole() const { return service_; }
  bool IsTrayRole() const { return tray_; }
  bool QuitReceived() const { return quit_; }
  platform::MessageLoop& Loop() { return loop_; }

  // Post-update leftovers in "<program folder>new/": removed, at most two passes.
  void CleanUpAfterUpdate();

 private:
  HRESULT ParseCommandLine(const std::string& tail);
  bool TakeSingleInstanceMutex();
  bool LoadSettings();
  HRESULT StartDispatcherThread();
  void RequestServiceStop();
  void OnServiceStopped();
  void WatchTerminationSignals();
  void OnSignalDuringStartup(int signal);
  bool StopRequestedDuringStartup() const { return startupStopSignal_.load() != 0; }
  // A start-up failure the user must see: standard error and, when it runs, the log.
  void ReportStartupFailure(const char* what, std::uint32_t error);

  bool service_ = false;
  bool noTray_ = false;
  bool tray_ = false;
  bool quietTray_ = false;
  bool quit_ = false;
  bool exitAfterParse_ = false;
  bool settingsMissing_ = false;
  bool argumentsGiven_ = false;
  std::atomic<int> startupStopSignal_{0};

  platform::MessageLoop loop_;
  std::unique_ptr<platform::InstanceLock> instance_;

  // The service's own thread: reports to the service manager and waits for a stop.
  std::thread dispatcher_;
  std::mutex stopLock_;
  std::condition_variable stopEvent_;
  bool stopRequested_ = false;
};
