// The main thread's event loop: posted tasks, timers and termination signals,
// in place of a window message loop.
#pragma once
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class MessageLoop {
 public:
  using Task = std::function<void()>;

  MessageLoop();
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Thread-safe: runs `task` on the loop's thread.
  void Post(Task task);
  // Thread-safe: Run returns `code` after the tasks already posted.
  void PostQuit(int code = 0);
  // Calls `task` after `ms` (and every `ms` when repeating) on the loop's thread.
  int SetTimer(std::uint32_t ms, Task task, bool repeat);
  void KillTimer(int id);
  // Delivers these signals to `handler` on the loop's thread. Blocks them for
  // the calling thread (call before other threads start so they inherit it).
  bool WatchSignals(const std::vector<int>& signals, std::function<void(int)> handler);
  // Until EndEarlySignalWatch, the watched signals go to `handler` on a thread
  // of their own: work done before Run (start-up) may block, and a stop
  // request must still be heard then.
  bool StartEarlySignalWatch(std::function<void(int)> handler);
  void EndEarlySignalWatch();

  // Runs until PostQuit; returns its code.
  int Run();

 private:
  struct Timer {
    std::uint64_t dueMs;
    std::uint32_t periodMs;
    bool repeat;
    Task task;
  };
  void Wake();
  void RunDueTimers();
  int NextTimeoutMs();

  std::mutex lock_;
  std::vector<Task> posted_;
  std::map<int, Timer> timers_;
  int nextTimerId_ = 1;
  bool quit_ = false;
  int quitCode_ = 0;
  int eventFd_ = -1;
  int signalFd_ = -1;
  std::function<void(int)> signalHandler_;
  std::thread earlyWatch_;
  int earlyStopFd_ = -1;
};

}  // namespace platform
