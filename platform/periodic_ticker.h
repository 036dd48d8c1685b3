// A ticking thread on the monotonic clock with absolute sleeps, so ticks do
// not drift; Stop joins the thread, so no tick runs after Stop returns.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class PeriodicTicker {
 public:
  using Callback = std::function<void()>;
  PeriodicTicker() = default;
  ~PeriodicTicker();
  PeriodicTicker(const PeriodicTicker&) = delete;
  PeriodicTicker& operator=(const PeriodicTicker&) = delete;

  // Calls `tick` every periodMs on the ticking thread. False when already
  // running or periodMs is 0.
  bool Start(std::uint32_t periodMs, Callback tick);
  // Ends the ticking thread and joins it. Called from inside a tick, it only
  // stops further ticks (the thread ends after that tick).
  void Stop();
  bool Running() const { return running_.load(); }

 private:
  void Loop(std::uint32_t periodMs);

  std::thread thread_;
  Callback tick_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> running_{false};
  bool stopRequested_ = false;
};

}  // namespace platform
