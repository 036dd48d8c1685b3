/*
 * Carries the agent through its life as a service and manages its systemd unit.
 * StartDispatcherThread starts one thread, on which ServiceMain follows the sessions, reports each
 * state and blocks in Run until stopRequested_ is set. Controls from logind reach HandleControl,
 * whose stop and shutdown cases go through RequestStop; that sets the flag under stopLock_ and
 * wakes the wait through stopEvent_. Install, Remove and the calls by name go through OpenService
 * and need no dispatcher. JoinDispatcher has to follow a stop or EndServiceWait, or it waits for
 * as long as Run does.
 */
#include "agent/app/CServiceImpl.h"

#include <cstdio>

#include "agent/scheduler/CPowerHandler.h"
#include "installer/ServiceUnits.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/service_failure_policy.h"
#include "platform/service_notify.h"
#include "platform/sessions.h"
#include "platform/text.h"

namespace svc = platform::service;

namespace {

constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;

// Takes the Win32 code out of an HRESULT: 0x80070005 gives 5, and a bare 5 stays 5, so masking
// twice does no harm.
std::uint32_t Low16(std::uint32_t error) { return error & 0xFFFFu; }

}  // namespace

CServiceImpl::CServiceImpl() { SetName("ServiceImpl"); }

CServiceImpl::~CServiceImpl() {
  // The wait has to end before the join, since Run returns only once the flag is set.
  // EndServiceWait sends no status and does not call the power handler.
  EndServiceWait();
  JoinDispatcher();
}

void CServiceImpl::EndServiceWait() {
  {
    // The flag changes under the lock, so a waiter that has just found it false cannot miss the
    // notify that follows.
    std::lock_guard<std::mutex> hold(stopLock_);
    stopRequested_ = true;
  }
  stopEvent_.notify_all();
}

// Must not run on the dispatcher thread, as a thread cannot join itself. The join comes first
// because that thread creates sessions_, and drops it when the watcher fails to start. A second
// call passes over the join.
void CServiceImpl::JoinDispatcher() {
  if (dispatcher_.joinable()) dispatcher_.join();
  if (sessions_) sessions_->Stop();
}

void CServiceImpl::ShowError(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", GetDisplayName().c_str(), text.c_str());
}

// The result is stored before OnDispatcherReturned, so an override can read DispatcherResult
// there. If the thread cannot be created, OnDispatcherReturned never comes and the caller has only
// the returned code. Call it once: assigning to a thread that is still joinable ends the process.
HRESULT CServiceImpl::StartDispatcherThread() {
  try {
    dispatcher_ = std::thread([this] {
      if (svc::StartedByServiceManager()) {
        dispatcherResult_ = ServiceMain();
      } else {
        // Not started by systemd: the dispatcher fails at once, and the process ends.
        dispatcherResult_ = HResultFromWin32(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      }
      OnDispatcherReturned();
    });
  } catch (const std::system_error& e) {
    const HRESULT hr = HResultFromWin32(e.code().value());
    ReportError("start-thread returned NULL, 0x%08x", static_cast<unsigned>(hr));
    return hr;
  }
  return S_OK;
}

HRESULT CServiceImpl::ServiceMain() {
  Report("ExecuteWrapperNT");
  WatchSessions();
  ReportStatus(kStartPending, kWaitHintMs);
  ReportStatus(kRunning, kWaitHintMs);
  const HRESULT result = Run();
  // Sent here as well as in RequestStop, because Run can also end through EndServiceWait, which
  // reports nothing.
  ReportStatus(kStopPending, kWaitHintMs);
  ReportStatus(kStopped, kWaitHintMs);
  return result;
}

// Shutdown and session changes come from logind; stop comes as SIGTERM through the main loop.
void CServiceImpl::WatchSessions() {
  sessions_ = std::make_unique<platform::sessions::LogindWatcher>();
  platform::sessions::LogindWatcher::Handlers handlers;
  handlers.shuttingDown = [this] { HandleControl(kControlShutdown); };
  handlers.logon = [this](const std::string& id) { HandleControl(kControlSessionChange, kSessionLogon, id); };
  handlers.present = [this](const std::string& id) { OnSessionPresent(id); };
  handlers.logoff = [this](const std::string& id) {
    // The control comes first and acts only while the logged-on flag is set; OnSessionRemoved then
    // runs for this session in either case.
    HandleControl(kControlSessionChange, kSessionLogoff, id);
    OnSessionRemoved(id);
  };
  std::string why;
  const std::uint32_t error = sessions_->Start(std::move(handlers), &why);
  if (error != 0) {
    ReportError("Cannot follow shutdown and session changes, error %u: %s", error, why.c_str());
    // The service goes on without session events; the null pointer tells JoinDispatcher that there
    // is no watcher to stop.
    sessions_.reset();
  }
}

HRESULT CServiceImpl::Run() {
  WaitForStop(0);
  return S_OK;
}

// With 0 there is no time limit and the result is true. Otherwise true means a stop was requested
// and false that the time ran out. The flag is never cleared, so once it is set later waits return
// at once.
bool CServiceImpl::WaitForStop(std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(stopLock_);
  if (timeoutMs == 0) {
    stopEvent_.wait(hold, [this] { return stopRequested_; });
    return true;
  }
  return stopEvent_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return stopRequested_; });
}

void CServiceImpl::ReportStatus(std::uint32_t state, std::uint32_t waitHintMs) {
  state_ = state;
  // Milliseconds become microseconds: 2000 gives 2000000. The cast comes before the multiplication
  // because 32 bits would overflow from 4294968 ms on. Only the two pending states send this text.
  const std::string extend = "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<std::uint64_t>(waitHintMs) * 1000);
  switch (state) {
    case kStartPending:
      svc::Notify("STATUS=Starting\n" + extend);
      break;
    case kRunning:
      svc::Notify("READY=1\nSTATUS=Running");
      break;
    case kStopPending:
      svc::Notify("STOPPING=1\nSTATUS=Stopping\n" + extend);
      break;
    default:
      svc::Notify("STATUS=Stopped");
      break;
  }
}

// The check and the set share one lock, so of several callers only the first goes on. The lock is
// released before the power handler and the notify calls, which therefore do not hold up waiters.
// After EndServiceWait the flag is already set and nothing here is reported.
void CServiceImpl::RequestStop() {
  {
    std::lock_guard<std::mutex> hold(stopLock_);
    if (stopRequested_) return;  // SIGTERM after a shutdown or "QUIT" stops once
    stopRequested_ = true;
  }
  PowerHandler().ServiceExiting();
  ReportStatus(kStopPending, kWaitHintMs);
  stopEvent_.notify_all();
}

std::uint32_t CServiceImpl::HandleControl(std::uint32_t control, std::uint32_t event, const std::string& sessionId) {
  switch (control) {
    case kControlInterrogate:
      ReportStatus(state_, kWaitHintMs);
      return 0;
    case kControlShutdown:
      Report("SERVICE_CONTROL_SHUTDOWN");
      // The power handler hears of the shutdown before RequestStop tells it that the service is
      // exiting. It is told even when a stop was requested earlier and RequestStop returns at
      // once.
      PowerHandler().MachineShuttingDown();
      RequestStop();
      return 0;
    case kControlStop:
      RequestStop();
      return 0;
    case kControlSessionChange:
      if (event == kConsoleConnect || event == kRemoteConnect || event == kSessionLogon) {
        // The session must belong to a user (the token of the original).
        uid_t uid = 0;
        // When no user is found for the session, the flag and the handlers are left alone, yet the
        // control still counts as handled.
        if (platform::sessions::SessionUser(sessionId, &uid)) {
          userLoggedOn_ = true;
          PowerHandler().UserLoggedOn();
          OnSessionLogon(sessionId);
        }
      } else if (event == kConsoleDisconnect || event == kRemoteDisconnect || event == kSessionLogoff) {
        // The exchange lets one logoff through for each time the flag was set; a second one
        // without a logon between does nothing. The flag starts true, so a user who was there
        // before the service is also logged off properly.
        if (userLoggedOn_.exchange(false)) {
          PowerHandler().UserLoggedOff();
          OnSessionLogoff();
        }
      }
      return 0;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

HRESULT CServiceImpl::Install(bool start) {
  const std::string path = platform::paths::ExecutablePath();
  std::uint32_t result = 0;
  if (path.empty()) {
    result = Low16(platform::LastWin32Error());
    Report("GetModuleFileName failed, error %u.", result);
  } else {
    // The quotes keep a path with spaces together as one program name.
    result = InstallUnit("\"" + path + "\" -service", start);
  }
  if (result != 0) {
    ShowError(platform::Format("Failed to install service '%s'.\nError %u", GetDisplayName().c_str(), Low16(result)));
  }
  // Compare this with 0, not by its sign: most failures are bare codes such as 5, while a failed
  // read or write of the image path gives a full HRESULT such as 0x80070005.
  return static_cast<HRESULT>(result);
}

std::uint32_t CServiceImpl::InstallUnit(const std::string& commandLine, bool start) {
  const std::string name = GetServiceName();
  HRESULT opened = S_OK;
  // A missing unit is no error here, as it is the case in which one is written.
  auto manager = OpenService(name, false, &opened);
  if (!manager) return Low16(static_cast<std::uint32_t>(opened));
  std::uint32_t error = 0;
  if (!svc::UnitFileExists(name)) {
    svc::UnitDescription unit = installer::AgentUnit(GetDisplayName(), platform::paths::ProgramFolder(), "-service");
    // Replaces the unit's command line with the same string that a later install compares with the
    // stored one.
    unit.execStart = commandLine;
    error = svc::WriteUnitFile(name, unit);
    // Each step runs only while the error is 0, so the first failure is the one reported. The
    // reload comes before enable and start, because systemd must know the new file first.
    if (error == 0) error = manager->Reload();
    if (error == 0 && GetStartType() == 2) error = manager->Enable(name);
    if (error != 0) {
      ReportError("CreateService failed, error %u.", error);
      return Low16(error);
    }
    if (start && (error = manager->Start(name)) != 0) {
      ReportError("StartService failed, error %u. %s", error, manager->LastError().c_str());
      return Low16(error);
    }
    return 0;
  }

  // The unit exists: only a changed image path is written (and then started).
  std::string imagePath;
  error = svc::ReadExecStart(name, &imagePath);
  // A unit without an image path counts as success: nothing is written and nothing is started.
  if (error == 2) {
    Report("No image path was found in service '%s'", name.c_str());
    return 0;
  }
  if (error != 0) {
    const HRESULT hr = HResultFromWin32(error);
    Report("CRegHelper::GetString failed, error 0x%08x", static_cast<unsigned>(hr));
    return static_cast<std::uint32_t>(hr);
  }
  if (imagePath == commandLine) return 0;
  error = svc::WriteExecStart(name, commandLine);
  // systemd has to read the changed file again, or the start below would use the old command line.
  if (error == 0) error = manager->Reload();
  if (error != 0) {
    const HRESULT hr = HResultFromWin32(error);
    Report("CRegHelper::SetString failed, error 0x%08x", static_cast<unsigned>(hr));
    return static_cast<std::uint32_t>(hr);
  }
  if (start && (error = manager->Start(name)) != 0) {
    ReportError("StartService failed, error %u. %s", error, manager->LastError().c_str());
    return Low16(error);
  }
  return 0;
}

// Sleeps before each query, so a stop costs at least one poll. Steps of 250 ms give at most 480
// queries, steps of 1000 ms 120. A failed query ends the wait too, and the caller is not told
// which way it ended. pollMs must not be 0, or the limit would never be reached.
void CServiceImpl::WaitWhileStopPending(svc::ServiceManager& manager, const std::string& name, std::uint32_t pollMs) {
  std::uint32_t state = kStopPending;
  for (std::uint32_t waited = 0; waited < kStopWaitLimitMs; waited += pollMs) {
    platform::SleepMs(pollMs);
    if (manager.Query(name, &state) != 0 || state != kStopPending) return;
  }
}

HRESULT CServiceImpl::Remove() {
  HRESULT result = S_OK;
  const std::string name = GetServiceName();
  if (auto manager = OpenService(name, true, &result)) {
    // A stop that fails does not hold up the removal. Only the deletion of the unit file and the
    // reload after it decide the result.
    if (manager->Stop(name) == 0) WaitWhileStopPending(*manager, name, kRemoveStopPollMs);
    manager->Disable(name);
    std::uint32_t error = svc::DeleteUnitFile(name);
    // The installer's failure policy goes with the unit, and a waiting failure
    // action must not start a service that is gone.
    manager->Stop(svc::FailureHelperName(name));
    svc::DeleteFailurePolicy(name);
    if (error == 0) error = manager->Reload();
    if (error != 0) {
      Report("DeleteService failed, error %u.", error);
      result = HResultFromWin32(error);
    }
  }
  if (result != S_OK) {
    const std::string text = platform::Format("Failed to remove service '%s'.\nError %u", GetDisplayName().c_str(),
                                              static_cast<std::uint32_t>(result) & 0xFFFFu);
    // A running service writes to its log; from the command line the user sees the text on the
    // terminal.
    if (service_) {
      ReportError("%s", text.c_str());
    } else {
      ShowError(text);
    }
  }
  return result;
}

// Writes `result` only on failure, so callers set it to S_OK first. A missing unit drops the
// opened manager, which leaves callers one test, for null.
std::unique_ptr<svc::ServiceManager> CServiceImpl::OpenService(const std::string& name, bool unitNeeded,
                                                               HRESULT* result) {
  std::uint32_t error = 0;
  std::string why;
  auto manager = svc::ServiceManager::Open(&error, &why);
  if (!manager) {
    Report("OpenSCManager failed, error %u.", error);
    Report("No service manager: %s", why.c_str());
    *result = HResultFromWin32(error);
  } else if (unitNeeded && !svc::UnitFileExists(name)) {
    Report("OpenService failed, error %u.", svc::kServiceDoesNotExist);
    *result = HResultFromWin32(svc::kServiceDoesNotExist);
    manager.reset();
  }
  return manager;
}

HRESULT CServiceImpl::StartServiceByName(const std::string& name) {
  HRESULT result = S_OK;
  auto manager = OpenService(name, true, &result);
  if (!manager) return result;
  if (const std::uint32_t error = manager->Start(name)) {
    Report("StartService failed, error %u.", error);
    return HResultFromWin32(error);
  }
  return S_OK;
}

HRESULT CServiceImpl::StopServiceByName(const std::string& name) {
  HRESULT result = S_OK;
  auto manager = OpenService(name, true, &result);
  if (!manager) return result;
  // Once the service could be opened the result is success, whatever the stop did.
  if (manager->Stop(name) == 0) WaitWhileStopPending(*manager, name, kStopPollMs);
  return S_OK;
}

HRESULT CServiceImpl::QueryServiceStateByName(const std::string& name, std::uint32_t* state) {
  HRESULT result = S_OK;
  // The unit is not required here, so the answer for an unknown service is left to Query. If the
  // manager cannot be opened, `state` stays as the caller set it.
  auto manager = OpenService(name, false, &result);
  if (!manager) return result;
  if (const std::uint32_t error = manager->Query(name, state)) {
    Report("QueryServiceStatus failed, error %u.", error);
    return HResultFromWin32(error);
  }
  return S_OK;
}
