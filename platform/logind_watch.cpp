/*
 * Turns logind's bus signals into handler calls made on a thread of its own. Start connects,
 * registers the matches, checks that logind answers and only then launches Loop, which reports the
 * sessions already present before it handles signals. The bus is used by the starting thread until
 * the launch, by the loop while it runs, and by Stop after the join. A shutdown delay is held as
 * an open descriptor and ends when that is closed.
 */
#include "platform/logind_watch.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <cstring>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/sessions.h"

namespace platform::sessions {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// In microseconds, so 200 ms: the longest an idle wait keeps the loop from noticing that Stop was
// called.
constexpr std::uint64_t kWaitUs = 200000;
constexpr std::uint64_t kStateCheckMs = 1000;

std::string SessionIdOf(sd_bus_message* message) {
  const char* id = nullptr;
  const char* path = nullptr;
  // The message carries the id and an object path; both strings belong to it, so the id is
  // returned as a copy.
  if (sd_bus_message_read(message, "so", &id, &path) < 0 || !id) return {};
  return id;
}

}  // namespace

LogindWatcher::~LogindWatcher() { Stop(); }

std::uint32_t LogindWatcher::Start(Handlers handlers, std::string* why) {
  return Start(std::move(handlers), Options{}, why);
}

// Also serves as a restart, since it stops a previous watch first. The why pointer must not be
// null, as failures are described through it. On failure no thread runs and the bus is closed.
std::uint32_t LogindWatcher::Start(Handlers handlers, Options options, std::string* why) {
  Stop();
  handlers_ = std::move(handlers);
  options_ = std::move(options);
  nextStateCheckMs_ = 0;
  int r = sd_bus_open_system(&bus_);
  struct Match {
    const char* member;
    sd_bus_message_handler_t handler;
  };
  const Match matches[] = {{"PrepareForShutdown", &LogindWatcher::OnPrepareForShutdown},
                           {"SessionNew", &LogindWatcher::OnSessionNew},
                           {"SessionRemoved", &LogindWatcher::OnSessionRemoved}};
  for (const Match& match : matches) {
    // The variable r carries the first failure past the remaining steps, so a failed connection
    // registers nothing.
    if (r < 0) break;
    r = sd_bus_match_signal(bus_, nullptr, kLogind, kPath, kManager, match.member, match.handler, this);
  }
  // Signals only flow from a running logind: ask it once.
  if (r >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_call_method(bus_, kLogind, kPath, "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, "");
    // The message text belongs to the error, so it is copied before the error is freed.
    if (r < 0 && error.message) *why = std::string("logind does not answer: ") + error.message;
    sd_bus_error_free(&error);
  } else {
    *why = std::string("the system bus cannot be reached: ") + std::strerror(-r);
  }
  if (r < 0) {
    if (why->empty()) *why = std::strerror(-r);
    // The call returns null, so a later Stop finds no bus to close.
    bus_ = sd_bus_flush_close_unref(bus_);
    return Win32FromErrno(-r);
  }
  // Done before the thread exists, because this blocking call uses the same bus as the loop.
  if (options_.shutdownDelay) TakeShutdownDelay();
  // Must be set before the thread starts, or the loop could see false and end at once.
  running_ = true;
  thread_ = std::thread(&LogindWatcher::Loop, this);
  return 0;
}

// The join comes before the bus is closed, as the loop uses it until then. Handlers run on that
// thread, so they must not call Stop: a thread cannot join itself.
void LogindWatcher::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  ReleaseShutdownDelay();
  bus_ = sd_bus_flush_close_unref(bus_);
}

void LogindWatcher::Loop() {
  ReportPresentSessions();
  while (running_) {
    CheckFollowedSession();
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) break;
    // A positive result means there may be more queued, so messages are drained before waiting.
    if (r > 0) continue;
    if (sd_bus_wait(bus_, kWaitUs) < 0) break;
  }
}

// Listed only after the match rules took effect: logind writes a session's
// record before it announces it, so every session is in the list or in a signal.
void LogindWatcher::ReportPresentSessions() {
  if (!handlers_.present) return;
  for (const std::string& id : AllSessions()) {
    // A session opened around this time can be both listed here and signalled later, so the
    // handlers must cope with the same id twice.
    if (running_ && !SessionEnding(id)) handlers_.present(id);
  }
}

void LogindWatcher::CheckFollowedSession() {
  if (options_.followedSession.empty() || platform::MonotonicMs() < nextStateCheckMs_) return;
  // Limits the query to one a second although the loop turns more often: a check at 5000 ms puts
  // the next at 6000. Start resets the time to 0, so the first check is immediate.
  nextStateCheckMs_ = platform::MonotonicMs() + kStateCheckMs;
  if (!SessionEnding(options_.followedSession)) return;
  const std::string id = options_.followedSession;
  options_.followedSession.clear();  // once
  if (handlers_.closing) handlers_.closing(id);
}

void LogindWatcher::TakeShutdownDelay() {
  sd_bus_message* reply = nullptr;
  int fd = -1;
  // If logind refuses, the descriptor stays at -1 and the watch goes on without a delay.
  if (sd_bus_call_method(bus_, kLogind, kPath, kManager, "Inhibit", nullptr, &reply, "ssss", "shutdown",
                         "Quorlane Agent", "Recording the end of the machine's up time", "delay") >= 0 &&
      sd_bus_message_read(reply, "h", &fd) >= 0) {
    // The descriptor belongs to the message: keep a copy of our own.
    delayFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_message_unref(reply);
}

// Resetting to -1 makes a second call harmless, as when Stop follows a shutdown signal.
void LogindWatcher::ReleaseShutdownDelay() {
  if (delayFd_ >= 0) ::close(delayFd_);
  delayFd_ = -1;
}

int LogindWatcher::OnPrepareForShutdown(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* watcher = static_cast<LogindWatcher*>(self);
  int starting = 0;
  if (sd_bus_message_read(message, "b", &starting) < 0) return 0;
  if (starting) {
    // The handler finishes before the descriptor is closed, since closing it is what lets logind
    // proceed.
    if (watcher->handlers_.shuttingDown) watcher->handlers_.shuttingDown();
    watcher->ReleaseShutdownDelay();  // done: the machine may go down
  } else if (watcher->options_.shutdownDelay) {
    watcher->TakeShutdownDelay();  // the shutdown was called off
  }
  return 0;
}

int LogindWatcher::OnSessionNew(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* watcher = static_cast<LogindWatcher*>(self);
  const std::string id = SessionIdOf(message);
  // An unreadable signal yields an empty id and is dropped.
  if (!id.empty() && watcher->handlers_.logon) watcher->handlers_.logon(id);
  return 0;
}

int LogindWatcher::OnSessionRemoved(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* watcher = static_cast<LogindWatcher*>(self);
  const std::string id = SessionIdOf(message);
  if (!id.empty() && watcher->handlers_.logoff) watcher->handlers_.logoff(id);
  return 0;
}

}  // namespace platform::sessions
