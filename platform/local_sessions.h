// Local interactive sessions: the sessions of people at this machine (logind
// class "user", not remote, on a seat), which may use the service's channel,
// and a watch on logind's session list that a socket-serving thread can wait on.
#pragma once
#include <sys/types.h>
#include <systemd/sd-login.h>

#include <string>

namespace platform::sessions {

// True while logind has the session as a local interactive one that is not logging off.
bool IsLocalInteractive(const std::string& sessionId);

// The session a process of `uid` is let in for: its own session when that is
// local interactive, else the user's first local interactive session. Without
// logind, a login record of the user that names no remote host (the id is
// then empty). False when the user has no such session.
bool LocalSessionOfPeer(pid_t pid, uid_t uid, std::string* sessionId);

// Becomes readable when logind's sessions change (new, state, gone).
class SessionMonitor {
 public:
  SessionMonitor() = default;
  ~SessionMonitor();
  SessionMonitor(const SessionMonitor&) = delete;
  SessionMonitor& operator=(const SessionMonitor&) = delete;

  // False without logind (nothing to watch).
  bool Start();
  void Stop();
  int Fd() const;  // -1 when not started
  // Takes the pending change notes; call after Fd became readable.
  void Flush();

 private:
  sd_login_monitor* monitor_ = nullptr;
};

}  // namespace platform::sessions
