/*
 * Runs posted tasks, due timers and signal handlers on one thread, which sleeps in poll on an
 * eventfd and, after WatchSignals, a signalfd. Post and SetTimer change the shared queue and timer
 * map under lock_, then write the eventfd so that a sleeping Run looks again. Tasks run with lock_
 * free and may call back into the loop. The early watch reads the same signalfd on its own thread,
 * so it needs WatchSignals first and must end before Run for the loop to get every signal.
 */
#include "platform/message_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <climits>

#include "platform/clock.h"

namespace platform {

MessageLoop::MessageLoop() { eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

MessageLoop::~MessageLoop() {
  EndEarlySignalWatch();
  if (eventFd_ >= 0) ::close(eventFd_);
  if (signalFd_ >= 0) ::close(signalFd_);
}

bool MessageLoop::StartEarlySignalWatch(std::function<void(int)> handler) {
  if (signalFd_ < 0 || earlyWatch_.joinable()) return false;
  earlyStopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (earlyStopFd_ < 0) return false;
  earlyWatch_ = std::thread([this, handler = std::move(handler)] {
    for (;;) {
      pollfd fds[2] = {{earlyStopFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // The stop is checked before the signals, so one arriving together with it stays unread in
      // signalFd_ for Run.
      if (fds[0].revents) return;  // the loop takes the signals from here on
      signalfd_siginfo info{};
      while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        handler(static_cast<int>(info.ssi_signo));
      }
    }
  });
  return true;
}

void MessageLoop::EndEarlySignalWatch() {
  if (!earlyWatch_.joinable()) return;
  std::uint64_t one = 1;
  ssize_t ignored = ::write(earlyStopFd_, &one, sizeof one);
  (void)ignored;
  // Joining first keeps the thread from polling a closed descriptor. The early handler must not
  // call this, since a thread cannot join itself.
  earlyWatch_.join();
  ::close(earlyStopFd_);
  earlyStopFd_ = -1;
}

void MessageLoop::Wake() {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(eventFd_, &one, sizeof one);
  (void)ignored;
}

void MessageLoop::Post(Task task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    posted_.push_back(std::move(task));
  }
  Wake();
}

void MessageLoop::PostQuit(int code) {
  // Setting quit_ from a task keeps it on the loop's thread without a lock, and lets a quit posted
  // before Run survive Run's own reset of the flag.
  Post([this, code] {
    quit_ = true;
    quitCode_ = code;
  });
}

int MessageLoop::SetTimer(std::uint32_t ms, Task task, bool repeat) {
  int id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = nextTimerId_++;
    timers_[id] = Timer{MonotonicMs() + ms, ms, repeat, std::move(task)};
  }
  // Run may be asleep with a time-out worked out before this timer existed, or with none at all.
  Wake();
  return id;
}

void MessageLoop::KillTimer(int id) {
  std::lock_guard<std::mutex> guard(lock_);
  timers_.erase(id);
}

bool MessageLoop::WatchSignals(const std::vector<int>& signals, std::function<void(int)> handler) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // An unblocked signal would take its normal action instead of waiting to be read from the
  // signalfd.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  signalHandler_ = std::move(handler);
  return signalFd_ >= 0;
}

int MessageLoop::NextTimeoutMs() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!posted_.empty()) return 0;
  if (timers_.empty()) return -1;
  std::uint64_t now = MonotonicMs();
  std::uint64_t earliest = UINT64_MAX;
  for (const auto& [id, t] : timers_) earliest = std::min(earliest, t.dueMs);
  // With the earliest timer due at 5000 and now at 4200, poll waits 800 ms; an overdue timer gives
  // 0.
  return earliest <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(earliest - now, INT_MAX));
}

void MessageLoop::RunDueTimers() {
  std::vector<std::pair<int, Task>> due;
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::uint64_t now = MonotonicMs();
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.dueMs <= now) {
        // Copied out so the task can run after lock_ is released, when it may set or kill timers,
        // even its own.
        due.emplace_back(it->first, it->second.task);
        if (it->second.repeat) {
          // Counted from now, so missed periods are not made up: a 1000 ms timer due at 5000 but
          // seen at 5300 is next due at 6300.
          it->second.dueMs = now + it->second.periodMs;
        } else {
          it = timers_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  for (auto& [id, task] : due) task();
}

int MessageLoop::Run() {
  quit_ = false;
  while (!quit_) {
    pollfd fds[2] = {{eventFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
    int count = signalFd_ >= 0 ? 2 : 1;
    int rc = ::poll(fds, static_cast<nfds_t>(count), NextTimeoutMs());
    if (rc < 0 && errno != EINTR) return -1;
    if (fds[0].revents & POLLIN) {
      std::uint64_t n;
      // Reading resets the counter, and must come before the queue is taken: a Post after the read
      // makes the eventfd readable again, so its task is not left waiting.
      ssize_t ignored = ::read(eventFd_, &n, sizeof n);
      (void)ignored;
    }
    if (count == 2 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info{};
      while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (signalHandler_) signalHandler_(static_cast<int>(info.ssi_signo));
      }
    }
    std::vector<Task> tasks;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Tasks posted while this batch runs wait for the next pass, so timers get their turn in
      // between.
      tasks.swap(posted_);
    }
    for (auto& task : tasks) {
      task();
      if (quit_) break;  // a task posted before the quit still ran; later ones are dropped with the loop
    }
    if (!quit_) RunDueTimers();
  }
  return quitCode_;
}

}  // namespace platform
