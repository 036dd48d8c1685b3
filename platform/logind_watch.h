// Machine shutdown and session logon/logoff as logind announces them on the
// system bus, and the logoff of one followed session, handed to callbacks on
// a thread of the watcher's own.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <systemd/sd-bus.h>


namespace platform::sessions {

class LogindWatcher {
 public:
  struct Handlers {
    std::function<void()> shuttingDown;                         // PrepareForShutdown(true)
    std::function<void(const std::string& sessionId)> logon;   // SessionNew
    // Each session logind already has once the signals are subscribed to, not
    // one logging off: a logon shortly before that sent its SessionNew to
    // nobody. Called first on the watcher's thread; the same session may
    // still come as a logon too.
    std::function<void(const std::string& sessionId)> present;
    std::function<void(const std::string& sessionId)> logoff;  // SessionRemoved
    // The followed session's State became "closing" (or it is gone); called once.
    std::function<void(const std::string& sessionId)> closing;
  };

  struct Options {
    // The service holds up shutdown until it has recorded it; a user's
    // process has nothing to record and must not hold the machine up.
    bool shutdownDelay = true;
    // A session whose State is looked at every second ("" for none): logind
    // announces no change of State, and a logoff stays "closing" while
    // processes of the session linger, long before SessionRemoved.
    std::string followedSession;
  };

  LogindWatcher() = default;
  ~LogindWatcher();
  LogindWatcher(const LogindWatcher&) = delete;
  LogindWatcher& operator=(const LogindWatcher&) = delete;

  // Subscribes to logind's signals and, unless the options say otherwise,
  // holds a delay lock on shutdown, so the shutdown handler runs before the
  // machine goes down. A Win32 error number and its explanation when there is
  // no system bus or no logind.
  std::uint32_t Start(Handlers handlers, std::string* why);
  std::uint32_t Start(Handlers handlers, Options options, std::string* why);
  void Stop();

 private:
  static int OnPrepareForShutdown(sd_bus_message* message, void* self, sd_bus_error* error);
  static int OnSessionNew(sd_bus_message* message, void* self, sd_bus_error* error);
  static int OnSessionRemoved(sd_bus_message* message, void* self, sd_bus_error* error);
  void TakeShutdownDelay();
  void ReleaseShutdownDelay();
  void Loop();
  void ReportPresentSessions();
  void CheckFollowedSession();

  Handlers handlers_;
  Options options_;
  std::uint64_t nextStateCheckMs_ = 0;
  sd_bus* bus_ = nullptr;
  int delayFd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace platform::sessions
