#include "platform/sessions.h"

#include <pwd.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::sessions {

bool LogindRuns() { return sd_booted() > 0 && ::access("/run/systemd/seats/", F_OK) == 0; }

std::vector<std::string> SessionsOfUser(uid_t uid) {
  std::vector<std::string> ids;
  char** list = nullptr;
  const int n = sd_uid_get_sessions(uid, 0, &list);
  for (int i = 0; i < n; ++i) {
    ids.emplace_back(list[i]);
    std::free(list[i]);
  }
  std::free(list);
  return ids;
}

bool SessionUser(const std::string& sessionId, uid_t* uid) {
  return sd_session_get_uid(sessionId.c_str(), uid) >= 0;
}

namespace {

bool UserInLoginRecords(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
  // The login records are read through one cursor per process.
  static std::mutex recordsLock;
  std::lock_guard<std::mutex> hold(recordsLock);
  bool seen = false;
  setutxent();
  while (const utmpx* record = getutxent()) {
    if (record->ut_type == USER_PROCESS &&
        std::strncmp(record->ut_user, found->pw_name, sizeof record->ut_user) == 0) {
      seen = true;
      break;
    }
  }
  endutxent();
  return seen;
}

}  // namespace

bool UserHasSession(uid_t uid) {
  if (LogindRuns()) return !SessionsOfUser(uid).empty();
  return UserInLoginRecords(uid);
}

}  // namespace platform::sessions
