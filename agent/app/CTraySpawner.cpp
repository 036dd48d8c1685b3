#include "agent/app/CTraySpawner.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <vector>

#include "platform/clock.h"
#include "platform/service_manager.h"

namespace sessions = platform::sessions;
namespace svc = platform::service;

namespace {

constexpr std::uint32_t kErrorNoToken = 1008;

// The user of the active console session; without one, "Error condition 2".
bool ActiveSessionToken(const CReporter& log, sessions::SessionToken* token, std::uint32_t* error) {
  std::string sessionId;
  if (!sessions::ActiveConsoleSession(&sessionId, error)) {
    // A seat without an active session is nobody logged on; a seat that
    // cannot be asked at all is the first condition.
    if (*error != kErrorNoToken) log.Report("Error condition 1: %ld", static_cast<long>(*error));
    log.Report("Error condition 2: %ld", static_cast<long>(*error));
    return false;
  }
  if (!sessions::GetSessionUserToken(sessionId, token, error)) {
    log.Report("Error condition 2: %ld", static_cast<long>(*error));
    return false;
  }
  return true;
}

}  // namespace

CTraySpawner::CTraySpawner(const CReporter& app, std::string program, std::string argument)
    : app_(app), program_(std::move(program)), argument_(std::move(argument)) {
  SetName("RunAsUtils");
}

CTraySpawner::~CTraySpawner() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

pid_t CTraySpawner::LastTray() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lastTray_;
}

bool CTraySpawner::RunAsUser(const sessions::SessionToken* token, pid_t* pid, std::uint32_t* error,
                             std::string* unit) {
  std::string started;
  if (!unit) unit = &started;
  unit->clear();
  sessions::SessionToken active;
  if (!token) {
    if (!ActiveSessionToken(*this, &active, error)) return false;
    token = &active;
  }
  if (StartInUserSlice(*token, pid, error, unit)) return true;
  sessions::RunAsStep step = sessions::RunAsStep::None;
  if (sessions::RunAsUser(*token, program_, argument_, pid, &step, error)) return true;
  // Becoming the user stands where impersonation stood, the start where the process creation did.
  Report("Error condition %d: %ld", step == sessions::RunAsStep::Identity ? 11 : 12, static_cast<long>(*error));
  return false;
}

std::string CTraySpawner::TrayUnitName(const std::string& sessionId, unsigned number) {
  std::string name = "quorlane_tray-";
  // Session ids are short words of letters and digits; anything else is left out.
  for (char c : sessionId) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  // The service's pid keeps apart the trays of a service started again.
  return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(number) + ".service";
}

bool CTraySpawner::StartInUserSlice(const sessions::SessionToken& token, pid_t* pid, std::uint32_t* error,
                                    std::string* unit) {
  std::uint32_t openError = 0;
  std::string why;
  auto manager = svc::ServiceManager::Open(&openError, &why);
  if (!manager) return false;
  svc::TransientService tray;
  tray.unitName = TrayUnitName(token.sessionId, ++unitsStarted_);
  tray.description = "Quorlane Agent tray of session " + token.sessionId;
  tray.slice = "user-" + std::to_string(token.uid) + ".slice";
  tray.uid = token.uid;
  tray.gid = token.gid;
  tray.workingDirectory = token.home;
  tray.environment = sessions::UserEnvironment(token);
  tray.argv = {program_};
  if (!argument_.empty()) tray.argv.push_back(argument_);
  *error = manager->StartTransient(tray, pid);
  if (*error != 0) {
    Report("Cannot start the tray as unit %s, error %u: %s", tray.unitName.c_str(), static_cast<unsigned>(*error),
           manager->LastError().c_str());
    // The unit may exist although its process was not seen: it is not left behind.
    manager->Kill(tray.unitName, SIGKILL);
    return false;
  }
  *unit = tray.unitName;
  return true;
}

bool CTraySpawner::WorthATray(const sessions::SessionToken& token, bool waitedEnough) {
  if (token.sessionClass != "user") {
    Report("Session %s is of class '%s', not a user's login: no tray application there", token.sessionId.c_str(),
           token.sessionClass.c_str());
    return false;
  }
  if (token.HasDisplay()) return true;
  if (waitedEnough)
    Report("Session %s of user %s has no graphical display: no tray application there", token.sessionId.c_str(),
           token.userName.c_str());
  return false;
}

// The worker starts after this tray: logons queued meanwhile for the same
// session then find it served.
bool CTraySpawner::SpawnAtStart() {
  sessions::SessionToken token;
  std::uint32_t error = 0;
  pid_t pid = 0;
  std::string unit;
  const bool spawned = ActiveSessionToken(*this, &token, &error) && WorthATray(token, true) &&
                       RunAsUser(&token, &pid, &error, &unit);
  if (spawned) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      served_.insert(token.sessionId);
    }
    Track(pid, token.sessionId, unit);
  }
  StartWorker();
  app_.Report(spawned ? "Tray application successfully spawned" : "Tray application could not be spawned");
  return spawned;
}

void CTraySpawner::OnSessionLogon(const std::string& sessionId) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    pending_.push_back({sessionId, platform::MonotonicMs() + kDisplayWaitMs});
    newWork_ = true;
  }
  wake_.notify_all();
}

void CTraySpawner::OnSessionRemoved(const std::string& sessionId) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    removed_.push_back(sessionId);
    newWork_ = true;
  }
  wake_.notify_all();
}

void CTraySpawner::StartWorker() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!worker_.joinable()) worker_ = std::thread([this] { Loop(); });
}

void CTraySpawner::Loop() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_) {
    newWork_ = false;
    // The work is taken out, so the events keep coming in while sessions are looked at.
    std::deque<Pending> pending;
    pending.swap(pending_);
    std::deque<std::string> removed;
    removed.swap(removed_);
    hold.unlock();
    ReapEnded();
    for (const std::string& sessionId : removed) {
      EndTraysOf(sessionId);
      std::lock_guard<std::mutex> served(lock_);
      served_.erase(sessionId);
    }
    std::deque<Pending> waiting;
    for (const Pending& logon : pending) {
      if (!TryLogon(logon)) waiting.push_back(logon);
    }
    hold.lock();
    pending_.insert(pending_.begin(), waiting.begin(), waiting.end());
    // Waiting sessions are looked at again on every tick, running trays
    // checked for their end; with neither, only new work wakes the worker.
    const auto woken = [this] { return stop_ || newWork_; };
    if (!pending_.empty()) {
      wake_.wait_for(hold, std::chrono::milliseconds(kPollMs), woken);
    } else if (!trays_.empty()) {
      wake_.wait_for(hold, std::chrono::milliseconds(kReapPollMs), woken);
    } else {
      wake_.wait(hold, woken);
    }
  }
}

bool CTraySpawner::TryLogon(const Pending& logon) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (served_.count(logon.sessionId) != 0) return true;
  }
  sessions::SessionToken token;
  std::uint32_t error = 0;
  if (!sessions::GetSessionUserToken(logon.sessionId, &token, &error)) return true;  // gone, or no user
  if (!WorthATray(token, platform::MonotonicMs() >= logon.deadlineMs)) {
    return token.sessionClass != "user" || platform::MonotonicMs() >= logon.deadlineMs;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    served_.insert(logon.sessionId);
  }
  pid_t pid = 0;
  std::string unit;
  if (RunAsUser(&token, &pid, &error, &unit)) {
    Track(pid, token.sessionId, unit);
    app_.Report("Spawned tray app at login");
  } else {
    app_.Report("Failed to spawn tray app at login %ld", static_cast<long>(error));
  }
  return true;
}

void CTraySpawner::Track(pid_t pid, const std::string& sessionId, const std::string& unit) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    trays_[pid] = Tray{sessionId, unit};
    lastTray_ = pid;
    newWork_ = true;  // the worker watches for its end
  }
  wake_.notify_all();
}

// A child is reaped; a tray unit has ended once systemd forgot it.
bool CTraySpawner::Ended(pid_t pid, const Tray& tray) {
  if (tray.unit.empty()) return sessions::ReapChild(pid);
  std::uint32_t error = 0;
  std::string why;
  auto manager = svc::ServiceManager::Open(&error, &why);
  return manager && !manager->UnitLoaded(tray.unit);
}

void CTraySpawner::ReapEnded() {
  std::map<pid_t, Tray> trays;
  {
    std::lock_guard<std::mutex> hold(lock_);
    trays = trays_;
  }
  for (const auto& [pid, tray] : trays) {
    if (!Ended(pid, tray)) continue;
    std::lock_guard<std::mutex> hold(lock_);
    trays_.erase(pid);
  }
}

// A child's pid is still unreaped, and a unit is named: either names that
// tray and no other process. SIGKILL: the tray's own stop signal runs its exit
// command, which would stop the service as well.
void CTraySpawner::EndTraysOf(const std::string& sessionId) {
  std::vector<std::pair<pid_t, Tray>> ending;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [pid, tray] : trays_) {
      if (tray.sessionId == sessionId) ending.emplace_back(pid, tray);
    }
  }
  for (const auto& [pid, tray] : ending) {
    Report("Session %s ended: ending its tray application (process %ld)", sessionId.c_str(), static_cast<long>(pid));
    if (tray.unit.empty()) {
      ::kill(pid, SIGKILL);
      continue;
    }
    std::uint32_t error = 0;
    std::string why;
    if (auto manager = svc::ServiceManager::Open(&error, &why)) manager->Kill(tray.unit, SIGKILL);
  }
}
