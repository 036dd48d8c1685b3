// Login sessions of the machine's users: logind's list when logind runs,
// otherwise the login records (utmp).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::sessions {

// True when logind keeps the session list on this machine.
bool LogindRuns();
// True when the user has a login session on this machine.
bool UserHasSession(uid_t uid);
// The ids of the user's logind sessions (empty without logind).
std::vector<std::string> SessionsOfUser(uid_t uid);
// The uid a logind session belongs to; false when the session is unknown.
bool SessionUser(const std::string& sessionId, uid_t* uid);

}  // namespace platform::sessions
