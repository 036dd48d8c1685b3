#include "platform/periodic_ticker.h"

#include <chrono>

namespace platform {

PeriodicTicker::~PeriodicTicker() { Stop(); }

bool PeriodicTicker::Start(std::uint32_t periodMs, Callback tick) {
  if (periodMs == 0 || !tick) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (running_.load() || thread_.joinable()) return false;
  tick_ = std::move(tick);
  stopRequested_ = false;
  running_ = true;
  thread_ = std::thread(&PeriodicTicker::Loop, this, periodMs);
  return true;
}

void PeriodicTicker::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // stopping from a tick: the loop sees the request and ends
    } else {
      thread_.join();
    }
  }
  running_ = false;
}

void PeriodicTicker::Loop(std::uint32_t periodMs) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(periodMs);
  auto next = Clock::now() + period;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopRequested_) {
    if (wake_.wait_until(lock, next, [this] { return stopRequested_; })) break;
    lock.unlock();
    tick_();
    lock.lock();
    next += period;
    // After a long stall (suspend, debugger) do not fire a burst of late ticks.
    const auto now = Clock::now();
    if (next + period * 10 < now) next = now + period;
  }
  running_ = false;
}

}  // namespace platform
