#include "agent/app/CTraySpawner.h"

#include <signal.h>

#include <chrono>
#include <vector>

#include "platform/clock.h"

namespace sessions = platform::sessions;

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

bool CTraySpawner::RunAsUser(const sessions::SessionToken* token, pid_t* pid, std::uint32_t* error) {
  sessions::SessionToken active;
  if (!token) {
    if (!ActiveSessionToken(*this, &active, error)) return false;
    token = &active;
  }
  sessions::RunAsStep step = sessions::RunAsStep::None;
  if (sessions::RunAsUser(*token, program_, argument_, pid, &step, error)) return true;
  // Becoming the user stands where impersonation stood, the start where the process creation did.
  Report("Error condition %d: %ld", step == sessions::RunAsStep::Identity ? 11 : 12, static_cast<long>(*error));
  return false;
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

bool CTraySpawner::SpawnAtStart() {
  StartWorker();
  sessions::SessionToken token;
  std::uint32_t error = 0;
  pid_t pid = 0;
  const bool spawned = ActiveSessionToken(*this, &token, &error) && WorthATray(token, true) &&
                       RunAsUser(&token, &pid, &error);
  if (!spawned) {
    app_.Report("Tray application could not be spawned");
    return false;
  }
  Track(pid, token.sessionId);
  app_.Report("Tray application successfully spawned");
  return true;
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
    for (const std::string& sessionId : removed) EndTraysOf(sessionId);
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
  sessions::SessionToken token;
  std::uint32_t error = 0;
  if (!sessions::GetSessionUserToken(logon.sessionId, &token, &error)) return true;  // gone, or no user
  if (!WorthATray(token, platform::MonotonicMs() >= logon.deadlineMs)) {
    return token.sessionClass != "user" || platform::MonotonicMs() >= logon.deadlineMs;
  }
  pid_t pid = 0;
  if (RunAsUser(&token, &pid, &error)) {
    Track(pid, token.sessionId);
    app_.Report("Spawned tray app at login");
  } else {
    app_.Report("Failed to spawn tray app at login %ld", static_cast<long>(error));
  }
  return true;
}

void CTraySpawner::Track(pid_t pid, const std::string& sessionId) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    trays_[pid] = sessionId;
    lastTray_ = pid;
    newWork_ = true;  // the worker watches for its end
  }
  wake_.notify_all();
}

void CTraySpawner::ReapEnded() {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = trays_.begin(); it != trays_.end();) {
    it = sessions::ReapChild(it->first) ? trays_.erase(it) : std::next(it);
  }
}

// The pid is still an unreaped child of ours, so it names that tray and no
// other process. SIGKILL: the tray's own stop signal runs its exit command,
// which would stop the service as well.
void CTraySpawner::EndTraysOf(const std::string& sessionId) {
  std::vector<pid_t> ending;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [pid, session] : trays_) {
      if (session == sessionId) ending.push_back(pid);
    }
  }
  for (pid_t pid : ending) {
    Report("Session %s ended: ending its tray application (process %ld)", sessionId.c_str(), static_cast<long>(pid));
    ::kill(pid, SIGKILL);
  }
}
