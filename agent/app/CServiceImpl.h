// The agent as a systemd service: installs and removes its unit, runs under
// the service manager (notify protocol), turns stop, shutdown and session
// events into calls on the application and the power handler, and controls
// services by name for the post-update swap.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/foundation/CReporter.h"
#include "platform/logind_watch.h"
#include "platform/service_manager.h"
#include "platform/types.h"

class CServiceImpl : public CReporter {
 public:
  // Service states as the service control manager numbers them.
  static constexpr std::uint32_t kStopped = 1;
  static constexpr std::uint32_t kStartPending = 2;
  static constexpr std::uint32_t kStopPending = 3;
  static constexpr std::uint32_t kRunning = 4;
  // Controls and session events of the control handler.
  static constexpr std::uint32_t kControlStop = 1;
  static constexpr std::uint32_t kControlInterrogate = 4;
  static constexpr std::uint32_t kControlShutdown = 5;
  static constexpr std::uint32_t kControlSessionChange = 14;
  static constexpr std::uint32_t kConsoleConnect = 1, kConsoleDisconnect = 2, kRemoteConnect = 3,
                                 kRemoteDisconnect = 4, kSessionLogon = 5, kSessionLogoff = 6;
  static constexpr std::uint32_t kWaitHintMs = 2000;
  static constexpr std::uint32_t kStopPollMs = 250;
  static constexpr std::uint32_t kRemoveStopPollMs = 1000;
  // Stop polls end after this long even when the service stays stop-pending.
  static constexpr std::uint32_t kStopWaitLimitMs = 120000;

  CServiceImpl();
  ~CServiceImpl() override;

  // Writes the unit, has systemd load and (with `start`) start it. 0, or the
  // low 16 bits of the Win32 error.
  virtual HRESULT Install(bool start);
  // Stops, disables and deletes the unit; a result code.
  virtual HRESULT Remove();
  virtual std::string GetServiceName() const { return {}; }
  virtual std::string GetDisplayName() const { return {}; }
  // Waits until a stop is requested.
  virtual HRESULT Run();
  virtual void OnSessionLogon(const std::string& /*sessionId*/) {}
  // A session that was there when the service began to follow logind (it may
  // have logged on while the service started); it may come as a logon too.
  virtual void OnSessionPresent(const std::string& /*sessionId*/) {}
  virtual void OnSessionLogoff() {}
  // Every session's end as logind reports it, whatever the logged-on flag says.
  virtual void OnSessionRemoved(const std::string& /*sessionId*/) {}
  virtual std::uint32_t GetServiceType() const { return 0; }
  virtual std::uint32_t GetStartType() const { return 0; }
  virtual std::string GetDependencies() const { return {}; }
  virtual HRESULT UpdateWithoutService() { return S_OK; }

  // Runs the service main function on its own thread when systemd started the
  // process; otherwise that thread ends at once with 1063. Either way
  // OnDispatcherReturned follows.
  HRESULT StartDispatcherThread();
  // sd_notify: start-pending, running (READY=1), stop-pending (STOPPING=1), stopped.
  void ReportStatus(std::uint32_t state, std::uint32_t waitHintMs);
  void RequestStop();
  // The control handler: 0 when handled, 120 for unknown controls.
  std::uint32_t HandleControl(std::uint32_t control, std::uint32_t event = 0, const std::string& sessionId = {});

  HRESULT StartServiceByName(const std::string& name);
  HRESULT StopServiceByName(const std::string& name);
  HRESULT QueryServiceStateByName(const std::string& name, std::uint32_t* state);

  bool UserLoggedOn() const { return userLoggedOn_.load(); }
  std::uint32_t CurrentState() const { return state_.load(); }
  HRESULT DispatcherResult() const { return dispatcherResult_.load(); }

 protected:
  // The dispatcher thread has ended (the service stopped, or never ran).
  virtual void OnDispatcherReturned() {}
  // Message boxes of install and remove: the terminal, as there is no desktop here.
  virtual void ShowError(const std::string& text);
  // The service's wait: ends when a stop is requested.
  bool WaitForStop(std::uint32_t timeoutMs);
  // Lets the service's wait end without the stop's records (start-up ended early).
  void EndServiceWait();
  void JoinDispatcher();

  // Role flags.
  bool service_ = false;
  bool noTray_ = false;
  bool tray_ = false;
  bool quietTray_ = false;

 private:
  HRESULT ServiceMain();
  void WatchSessions();
  // The service manager for a call by name; null with the result code (logged)
  // when there is none or, with `unitNeeded`, when the service is not installed.
  std::unique_ptr<platform::service::ServiceManager> OpenService(const std::string& name, bool unitNeeded,
                                                                 HRESULT* result);
  std::uint32_t InstallUnit(const std::string& commandLine, bool start);
  void WaitWhileStopPending(platform::service::ServiceManager& manager, const std::string& name, std::uint32_t pollMs);

  std::thread dispatcher_;
  std::atomic<HRESULT> dispatcherResult_{S_OK};
  std::mutex stopLock_;
  std::condition_variable stopEvent_;
  bool stopRequested_ = false;
  std::atomic<std::uint32_t> state_{kStopped};
  std::atomic<bool> userLoggedOn_{true};
  std::unique_ptr<platform::sessions::LogindWatcher> sessions_;
};
