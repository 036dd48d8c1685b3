// Machine shutdown and session logon/logoff as logind announces them on the
// system bus, handed to callbacks on a thread of the watcher's own.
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
    std::function<void(const std::string& sessionId)> logoff;  // SessionRemoved
  };

  LogindWatcher() = default;
  ~LogindWatcher();
  LogindWatcher(const LogindWatcher&) = delete;
  LogindWatcher& operator=(const LogindWatcher&) = delete;

  // Subscribes to logind's signals and holds a delay lock on shutdown, so the
  // shutdown handler runs before the machine goes down. A Win32 error number
  // and its explanation when there is no system bus or no logind.
  std::uint32_t Start(Handlers handlers, std::string* why);
  void Stop();

 private:
  static int OnPrepareForShutdown(sd_bus_message* message, void* self, sd_bus_error* error);
  static int OnSessionNew(sd_bus_message* message, void* self, sd_bus_error* error);
  static int OnSessionRemoved(sd_bus_message* message, void* self, sd_bus_error* error);
  void TakeShutdownDelay();
  void ReleaseShutdownDelay();
  void Loop();

  Handlers handlers_;
  sd_bus* bus_ = nullptr;
  int delayFd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace platform::sessions
