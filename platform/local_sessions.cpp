/*
 * Decides whether a user or process belongs to someone sitting at this machine, and watches for
 * session changes. LocalSessionOfPeer asks logind through IsLocalInteractive, first for the
 * process's own session and then for the user's others; without logind it falls back to the login
 * records. SessionMonitor is separate and wraps a descriptor for a polling loop.
 */
#include "platform/local_sessions.h"

#include <pwd.h>
#include <systemd/sd-login.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/sessions.h"

namespace platform::sessions {

namespace {

// Takes ownership of a string allocated by sd-login and frees it after copying; null becomes an
// empty text.
std::string TakeText(char* text) {
  std::string value = text ? text : "";
  std::free(text);
  return value;
}

// A login record of the user at this machine: a console or a local display, no remote host.
bool LocalLoginRecord(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
  static std::mutex recordsLock;  // one cursor per process
  std::lock_guard<std::mutex> hold(recordsLock);
  bool seen = false;
  // Rewinds to the first record, as the cursor is shared by the whole process.
  setutxent();
  while (const utmpx* record = getutxent()) {
    if (record->ut_type != USER_PROCESS) continue;
    // The record's name is a fixed-width field that may lack a terminator, hence the bounded
    // comparison.
    if (std::strncmp(record->ut_user, found->pw_name, sizeof record->ut_user) != 0) continue;
    const std::string_view host(record->ut_host, strnlen(record->ut_host, sizeof record->ut_host));
    // An empty host or a display such as ":0" is local; "office-pc" is not.
    if (host.empty() || host.front() == ':') {
      seen = true;
      break;
    }
  }
  endutxent();
  return seen;
}

}  // namespace

// A failed class, remote or seat query counts as a no, so a session that vanishes midway is
// refused.
bool IsLocalInteractive(const std::string& sessionId) {
  if (sessionId.empty()) return false;
  char* text = nullptr;
  const std::string sessionClass = sd_session_get_class(sessionId.c_str(), &text) >= 0 ? TakeText(text) : "";
  if (sessionClass != "user") return false;
  if (sd_session_is_remote(sessionId.c_str()) != 0) return false;  // remote, or unknown
  char* seat = nullptr;
  if (sd_session_get_seat(sessionId.c_str(), &seat) < 0 || !seat) return false;
  std::free(seat);
  return !SessionEnding(sessionId);
}

bool LocalSessionOfPeer(pid_t pid, uid_t uid, std::string* sessionId) {
  sessionId->clear();
  if (!LogindRuns()) return LocalLoginRecord(uid);
  char* own = nullptr;
  if (pid > 0 && sd_pid_get_session(pid, &own) >= 0) {
    const std::string session = TakeText(own);
    uid_t owner = 0;
    // The session must also belong to the given uid; otherwise the search goes on among the user's
    // own sessions.
    if (SessionUser(session, &owner) && owner == uid && IsLocalInteractive(session)) {
      *sessionId = session;
      return true;
    }
  }
  // A process outside any session scope (a tray started into the user's slice).
  for (const std::string& session : SessionsOfUser(uid)) {
    if (IsLocalInteractive(session)) {
      *sessionId = session;
      return true;
    }
  }
  return false;
}

SessionMonitor::~SessionMonitor() { Stop(); }

bool SessionMonitor::Start() {
  // Drops an earlier monitor first, so a repeated start does not leak it.
  Stop();
  if (!LogindRuns()) return false;
  sd_login_monitor* monitor = nullptr;
  if (sd_login_monitor_new("session", &monitor) < 0) return false;
  monitor_ = monitor;
  return true;
}

void SessionMonitor::Stop() {
  if (monitor_) sd_login_monitor_unref(monitor_);
  monitor_ = nullptr;
}

// The descriptor belongs to the monitor, so callers must not close it, and it is invalid after
// Stop.
int SessionMonitor::Fd() const { return monitor_ ? sd_login_monitor_get_fd(monitor_) : -1; }

// Without this the descriptor would stay readable and a waiting loop would spin.
void SessionMonitor::Flush() {
  if (monitor_) sd_login_monitor_flush(monitor_);
}

}  // namespace platform::sessions
