/*
 * Provides two clocks driven by a 1 ms ticker, plus readings of the system time and the monotonic
 * clock. One counts ticks and keeps its count across Stop and Start; the other takes the system
 * time once and then adds a fixed step per tick, so later changes to the system clock do not reach
 * it. Ticks and readers share values through relaxed atomics.
 */
#include "MMTimer.h"

#include <chrono>
#include <thread>

namespace linegauge {

std::uint64_t SystemFileTime() {
  // 11,644,473,600 s between 1601-01-01 and 1970-01-01.
  const auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A microsecond is ten units of 100 ns, so the start of 1970 itself gives
  // 116,444,736,000,000,000.
  return (static_cast<std::uint64_t>(since1970.count()) + 11'644'473'600'000'000ULL) * 10;
}

std::uint64_t SystemTickCount() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

CMMTimer::~CMMTimer() { Stop(); }

void CMMTimer::Start() {
  if (running_) return;
  base_ = counter_.load(std::memory_order_relaxed);
  if (ticker_.Start(1, [this] {
        counter_.fetch_add(increment_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      })) {
    timerRunning_ = true;
    increment_ = 1;
    running_ = true;
  }
}

void CMMTimer::Stop() {
  if (!timerRunning_) return;
  ticker_.Stop();
  timerRunning_ = false;
  running_ = false;
}

void CMMTimer::AddListener(CMMTimerListener* listener) {
  std::lock_guard<std::mutex> lock(listenersLock_);
  listeners_.push_back(listener);
}

void CMMTimer::Notify() {
  // The lock is held during the callbacks, so OnTimer must not call AddListener or Notify on this
  // timer.
  std::lock_guard<std::mutex> lock(listenersLock_);
  for (CMMTimerListener* listener : listeners_) listener->OnTimer(*this);
}

CHiResTimer::CHiResTimer() { Start(); }

CHiResTimer::~CHiResTimer() { ticker_.Stop(); }

void CHiResTimer::Start() {
  ticker_.Stop();
  firstTick_ = 0;
  currentTime_ = 0;
  if (ticker_.Start(1, [this] { OnTick(); })) {
    // Gives the first ticks time to set the clock before the constructor returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void CHiResTimer::OnTick() {
  const std::uint64_t first = firstTick_.load(std::memory_order_relaxed);
  if (first == 0) {
    firstTick_.store(SystemTickCount(), std::memory_order_relaxed);
    return;
  }
  const std::uint64_t now = currentTime_.load(std::memory_order_relaxed);
  if (now != 0) {
    currentTime_.store(now + 10'000, std::memory_order_relaxed);
    return;
  }
  // With first at 500, ticks that still read 500 change nothing; the first to read 501 or more
  // sets the clock.
  if (SystemTickCount() > first) currentTime_.store(SystemFileTime(), std::memory_order_relaxed);
}

}  // namespace linegauge
