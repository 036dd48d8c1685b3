/*
 * Finds login sessions and the users behind them, and starts programs as those users. Session
 * lookups ask logind; without it UserHasSession falls back to the login records.
 * GetSessionUserToken gathers the account and the session's variables in a SessionToken, which
 * RunAsUser turns into arguments, environment and groups before it forks. The child reports a
 * failed step through a pipe that a successful exec closes, so RunAsUser learns whether the
 * program started. A started child is left to the caller, who collects it with ReapChild.
 */
#include "platform/sessions.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/types.h"

namespace platform::sessions {

// systemd as the init system does not yet mean that logind runs; the seats folder shows that.
bool LogindRuns() { return sd_booted() > 0 && ::access("/run/systemd/seats/", F_OK) == 0; }

namespace {

// sd-login's lists of strings are the caller's to free.
std::vector<std::string> TakeList(char** list, int n) {
  // On an error n is negative and list still null, so the loop is skipped, free gets null and the
  // result is empty.
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.emplace_back(list[i]);
    std::free(list[i]);
  }
  std::free(list);
  return ids;
}

}  // namespace

std::vector<std::string> SessionsOfUser(uid_t uid) {
  char** list = nullptr;
  // The 0 asks for all of the user's sessions, not only the active ones.
  const int n = sd_uid_get_sessions(uid, 0, &list);
  return TakeList(list, n);
}

std::vector<std::string> AllSessions() {
  char** list = nullptr;
  const int n = sd_get_sessions(&list);
  return TakeList(list, n);
}

bool SessionUser(const std::string& sessionId, uid_t* uid) {
  return sd_session_get_uid(sessionId.c_str(), uid) >= 0;
}

bool SessionEnding(const std::string& sessionId) {
  char* state = nullptr;
  const int r = sd_session_get_state(sessionId.c_str(), &state);
  // -ENXIO means logind no longer knows the session, which counts as ended. Other errors do not,
  // as they say nothing about the session.
  const bool ending = r == -ENXIO || (r >= 0 && state && std::strcmp(state, "closing") == 0);
  std::free(state);
  return ending;
}

bool OwnSession(std::string* sessionId) {
  char* own = nullptr;
  if (sd_pid_get_session(0, &own) >= 0 && own) {
    *sessionId = own;
    std::free(own);
    return true;
  }
  // A process outside any session's control group can still have been given a session id in its
  // environment.
  const char* named = std::getenv("XDG_SESSION_ID");
  uid_t owner = 0;
  // Only a session of our own user: a stale or foreign id is no session of ours.
  if (!named || !*named || !SessionUser(named, &owner) || owner != ::getuid()) return false;
  *sessionId = named;
  return true;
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
    // ut_user has no terminating null when a name fills it, so the comparison stops at the size of
    // the field.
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

namespace {

constexpr std::uint32_t kErrorNoToken = 1008;           // ERROR_NO_TOKEN
constexpr std::uint32_t kErrorServiceNotActive = 1062;  // ERROR_SERVICE_NOT_ACTIVE: no logind
constexpr std::uint32_t kErrorNotFound = 1168;          // ERROR_NOT_FOUND: no seat0
constexpr std::uint64_t kMaxEnvironBytes = 1 << 20;
constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin";
// An X display that asks for a cookie is opened only with the session's
// XAUTHORITY; LANG gives the program the user's language, not the service's.
constexpr const char* kSessionVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                             "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "LANG"};

// sd-login hands out strings the caller frees.
std::string TakeString(char* text) {
  std::string value = text ? text : "";
  std::free(text);
  return value;
}

bool UserAccount(uid_t uid, SessionToken* token) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r returns 0 with a null found when there is no such user, so both are tested. The
  // strings of entry lie in buffer and are copied before it goes.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  token->gid = found->pw_gid;
  token->userName = found->pw_name;
  token->home = found->pw_dir ? found->pw_dir : "/";
  return true;
}

// The first value set for a name stays and empty values are dropped, so the order of the calls in
// GetSessionUserToken decides which source wins.
void SetVariable(SessionToken* token, const std::string& name, const std::string& value) {
  if (value.empty() || !token->Get(name).empty()) return;
  token->environment.push_back(name + "=" + value);
}

// The session variables from the leader's environment ("NAME=value\0..."),
// where logind has not given them already.
void TakeLeaderEnvironment(pid_t leader, SessionToken* token) {
  // The leader runs as the session's user or as root (a display manager's
  // worker); any other owner means its pid has been reused since.
  struct stat owner{};
  const std::string process = "/proc/" + std::to_string(leader);
  if (::stat(process.c_str(), &owner) != 0 || (owner.st_uid != token->uid && owner.st_uid != 0)) return;
  std::string environ;
  if (!ReadWholeFile(process + "/environ", &environ, nullptr, kMaxEnvironBytes)) return;
  for (std::string_view piece : Split(environ, '\0')) {
    const std::string entry(piece);
    // Splitting at the first "=" keeps later ones in the value:
    // DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus gives unix:path=/run/user/1000/bus.
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = entry.substr(0, equals);
    for (const char* wanted : kSessionVariables) {
      if (name == wanted) SetVariable(token, name, entry.substr(equals + 1));
    }
  }
}

// The session's leader process from logind's session record (this libsystemd
// has no call for it).
pid_t SessionLeader(const std::string& sessionId) {
  // The id becomes a file name below, so a slash or a dot in it would lead to another path.
  for (char c : sessionId) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return 0;
  }
  std::string record;
  if (!ReadWholeFile("/run/systemd/sessions/" + sessionId, &record, nullptr, 65536)) return 0;
  // The newline ties the match to the start of a line, and it makes up the 8 characters skipped
  // together with "LEADER=". Text that is no number gives 0, which the caller takes as no leader.
  const std::size_t at = record.find("\nLEADER=");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::strtol(record.c_str() + at + 8, nullptr, 10));
}

bool IsSocket(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// What the child reports through its pipe when it cannot become the program.
struct ChildFailure {
  int step;
  int error;
};

// errno must still be that of the failed call on entry. The struct is small enough for the pipe to
// take it in one piece. _exit leaves out the exit handlers and stdio buffers inherited from the
// parent.
[[noreturn]] void ChildFail(int pipeFd, RunAsStep step) {
  const ChildFailure failure{static_cast<int>(step), errno};
  [[maybe_unused]] ssize_t ignored = ::write(pipeFd, &failure, sizeof failure);
  ::_exit(127);
}

// After fork only async-signal-safe calls: everything was prepared before.
[[noreturn]] void BecomeProgram(int pipeFd, const SessionToken& token, const std::vector<gid_t>& groups,
                                char* const* argv, char* const* envp) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the service blocks its termination signals
  // Ignored signals stay ignored across exec, so each one goes back to its default. The calls for
  // SIGKILL and SIGSTOP are refused and change nothing.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Nothing of the service's reaches the program; the pipe closes at exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Does the same one by one where close_range is not available. Marking instead of closing
    // keeps pipeFd usable for ChildFail until exec.
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::umask(022);
  // The user id changes last, because a process that has given up root may no longer set its
  // groups.
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(token.gid) != 0 || ::setuid(token.uid) != 0)
    ChildFail(pipeFd, RunAsStep::Identity);
  // For root itself this call succeeds as expected, hence the test of token.uid.
  if (::setuid(0) == 0 && token.uid != 0) {  // the switch must not be reversible
    errno = EPERM;
    ChildFail(pipeFd, RunAsStep::Identity);
  }
  // Done after the switch, so the user's own rights decide; a home that cannot be entered is
  // replaced by "/".
  if (::chdir(token.home.c_str()) != 0 && ::chdir("/") != 0) ChildFail(pipeFd, RunAsStep::Start);
  ::execve(argv[0], argv, envp);
  // Reached only when execve failed, since it does not return otherwise.
  ChildFail(pipeFd, RunAsStep::Start);
}

// Called before the fork, as getgrouplist is not async-signal-safe. When 64 places are too few,
// count comes back with the number needed and the second call uses it. If that fails too, only the
// primary group is left.
std::vector<gid_t> GroupsOf(const SessionToken& token) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgrouplist(token.userName.c_str(), token.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(token.userName.c_str(), token.gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(count));
  if (groups.empty()) groups.push_back(token.gid);
  return groups;
}

}  // namespace

// A missing variable and an empty one both give "", and SetVariable and HasDisplay treat them
// alike.
std::string SessionToken::Get(const std::string& name) const {
  const std::string prefix = name + "=";
  for (const std::string& entry : environment) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return {};
}

bool SessionToken::HasDisplay() const { return !Get("DISPLAY").empty() || !Get("WAYLAND_DISPLAY").empty(); }

bool ActiveConsoleSession(std::string* sessionId, std::uint32_t* error) {
  if (!LogindRuns()) {
    *error = kErrorServiceNotActive;
    return false;
  }
  char* session = nullptr;
  const int r = sd_seat_get_active("seat0", &session, nullptr);
  // -ENODATA means that the seat exists but has no active session, -ENXIO that there is no such
  // seat.
  if (r < 0) {
    *error = r == -ENODATA ? kErrorNoToken : r == -ENXIO ? kErrorNotFound : Win32FromErrno(-r);
    return false;
  }
  *sessionId = TakeString(session);
  return true;
}

// Sources are asked in order of precedence: logind's display, then the leader's environment, then
// the usual paths under /run/user. Only a missing session or account is a failure, and token is
// then incomplete; a missing variable is just left out.
bool GetSessionUserToken(const std::string& sessionId, SessionToken* token, std::uint32_t* error) {
  *token = SessionToken{};
  token->sessionId = sessionId;
  if (sd_session_get_uid(sessionId.c_str(), &token->uid) < 0) {
    *error = kErrorNoToken;
    return false;
  }
  if (!UserAccount(token->uid, token)) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  // The program started there finds its session by it, as one started inside would.
  SetVariable(token, "XDG_SESSION_ID", sessionId);
  char* text = nullptr;
  if (sd_session_get_class(sessionId.c_str(), &text) >= 0) token->sessionClass = TakeString(text);
  text = nullptr;
  if (sd_session_get_display(sessionId.c_str(), &text) >= 0) SetVariable(token, "DISPLAY", TakeString(text));
  if (const pid_t leader = SessionLeader(sessionId); leader > 0) TakeLeaderEnvironment(leader, token);
  // logind's runtime folder and the bus in it, when the leader did not name them.
  const std::string runtime = "/run/user/" + std::to_string(token->uid);
  if (paths::FolderExists(runtime)) SetVariable(token, "XDG_RUNTIME_DIR", runtime);
  const std::string bus = token->Get("XDG_RUNTIME_DIR") + "/bus";
  if (!token->Get("XDG_RUNTIME_DIR").empty() && IsSocket(bus))
    SetVariable(token, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus);
  return true;
}

// The names added here are not among those GetSessionUserToken sets, so a token from there gets no
// duplicates.
std::vector<std::string> UserEnvironment(const SessionToken& token) {
  std::vector<std::string> environment = token.environment;
  environment.push_back("HOME=" + token.home);
  environment.push_back("USER=" + token.userName);
  environment.push_back("LOGNAME=" + token.userName);
  environment.push_back(std::string("PATH=") + kUserPath);
  return environment;
}

bool RunAsUser(const SessionToken& token, const std::string& program, const std::string& argument, pid_t* pid,
               RunAsStep* step, std::uint32_t* error) {
  *step = RunAsStep::None;
  *error = 0;
  std::vector<std::string> environment = UserEnvironment(token);
  std::vector<std::string> arguments{program};
  if (!argument.empty()) arguments.push_back(argument);
  // These pointers lead into arguments and environment, which must stay unchanged until the fork
  // has copied them. They are built now because the child must not allocate memory.
  std::vector<char*> argv, envp;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::vector<gid_t> groups = GroupsOf(token);

  int report[2];
  // O_CLOEXEC makes a successful exec close the child's write end, which is the parent's sign of
  // success.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *step = RunAsStep::Start;
    *error = LastWin32Error();
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    BecomeProgram(report[1], token, groups, argv.data(), envp.data());
  }
  ::close(report[1]);
  if (child < 0) {
    *step = RunAsStep::Start;
    *error = LastWin32Error();
    ::close(report[0]);
    return false;
  }
  // The pipe closes without a word when exec succeeded.
  ChildFailure failure{};
  // Blocks until the child reports or execs. End of file gives n = 0, and it comes only because
  // the parent has closed its own copy of the write end.
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A child that reported is about to exit, so it is reaped here and pid stays unset.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    ::waitpid(child, nullptr, 0);
    *step = static_cast<RunAsStep>(failure.step);
    *error = Win32FromErrno(failure.error);
    return false;
  }
  *pid = child;
  return true;
}

// Does not block: a result of 0 means the child still runs and gives false. ECHILD means there is
// no such child left to wait for, for example because it was reaped before, and counts as done.
bool ReapChild(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace platform::sessions
