// Login sessions of the machine's users: logind's list when logind runs,
// otherwise the login records (utmp). Programs are started as a session's
// user with that session's display and bus.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::sessions {

// True when logind keeps the session list on this machine.
bool LogindRuns();
// True when the user has a login session on this machine.
bool UserHasSession(uid_t uid);
// The ids of the user's logind sessions (empty without logind).
std::vector<std::string> SessionsOfUser(uid_t uid);
// The ids of every logind session of the machine (empty without logind).
std::vector<std::string> AllSessions();
// The uid a logind session belongs to; false when the session is unknown.
bool SessionUser(const std::string& sessionId, uid_t* uid);
// The logind session this process belongs to: the one its control group
// names, else XDG_SESSION_ID (a process started for the session from outside
// it); false when logind knows neither.
bool OwnSession(std::string* sessionId);
// True when logind has the session logging off ("closing") or no longer knows it.
bool SessionEnding(const std::string& sessionId);

// The session's user and what a program started for that user needs: its
// identity and the session's display, runtime folder and session bus.
struct SessionToken {
  std::string sessionId;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string userName;
  std::string home;
  std::string sessionClass;  // logind's class: "user", "greeter", "manager", ...
  // "NAME=value" for XDG_SESSION_ID, and for DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS, XAUTHORITY and LANG as far as the session has them.
  std::vector<std::string> environment;

  // The value of one of the entries above ("" when the session has none).
  std::string Get(const std::string& name) const;
  // A graphical session: DISPLAY or WAYLAND_DISPLAY is known.
  bool HasDisplay() const;
};

// The active session of seat0. False with a Win32 error: 1008 (no token)
// when the seat has no active session; 1062 without logind, 1168 without
// seat0, when the seat cannot be asked at all.
bool ActiveConsoleSession(std::string* sessionId, std::uint32_t* error);

// The session's user and environment. The display comes from logind, the
// rest (and a display logind does not know, such as Wayland's) from the
// environment of the session's leader process. False with a Win32 error when
// the session or its user is unknown.
bool GetSessionUserToken(const std::string& sessionId, SessionToken* token, std::uint32_t* error);

// The environment a program started for the token's user gets: the token's
// entries plus HOME, USER, LOGNAME and PATH.
std::vector<std::string> UserEnvironment(const SessionToken& token);

// What RunAsUser could not do: which step failed and its Win32 error.
enum class RunAsStep { None, Identity, Start };

// Starts `program` with `argument` (one argument, no shell; none when empty)
// as the token's user: its groups, a clean environment (the token's entries
// plus HOME, USER, LOGNAME and PATH), the user's home as working folder,
// standard streams on /dev/null and no other inherited descriptors, in a
// process session of its own. The child's pid on success; the caller reaps it
// (ReapChild). On failure `step` and `error` say what went wrong: Identity for
// groups/gid/uid, Start for fork or exec.
bool RunAsUser(const SessionToken& token, const std::string& program, const std::string& argument, pid_t* pid,
               RunAsStep* step, std::uint32_t* error);

// Collects a child started by RunAsUser without waiting; true once it has ended.
bool ReapChild(pid_t pid);

}  // namespace platform::sessions
