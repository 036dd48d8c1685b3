// CMMTimer and CHiResTimer on the platform's ticking thread
// (a thread on CLOCK_MONOTONIC with absolute sleeps; stop joins it, so no tick
// runs after Stop returns).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/periodic_ticker.h"

namespace linegauge {

class CMMTimer;

class CMMTimerListener {
 public:
  virtual ~CMMTimerListener() = default;
  virtual void OnTimer(CMMTimer& timer) = 0;
};

// A millisecond counter: while running, the counter grows by 1 on every 1 ms
// tick. The counter is read (and reset by the flow upload) without a lock.
class CMMTimer {
 public:
  CMMTimer() = default;
  virtual ~CMMTimer();
  CMMTimer(const CMMTimer&) = delete;
  CMMTimer& operator=(const CMMTimer&) = delete;

  void Start();
  void Stop();
  bool Running() const { return running_; }
  int Counter() const { return counter_.load(std::memory_order_relaxed); }
  int Base() const { return base_; }
  void SetCounter(int value) { counter_.store(value, std::memory_order_relaxed); }
  void AddListener(CMMTimerListener* listener);
  void Notify();

 private:
  platform::PeriodicTicker ticker_;  // the "multimedia timer"
  bool timerRunning_ = false;         // timer id != 0
  std::atomic<int> increment_{0};
  std::atomic<int> counter_{0};
  int base_ = 0;
  bool running_ = false;
  std::mutex listenersLock_;  // the critical section
  std::vector<CMMTimerListener*> listeners_;
};

// Mode 3 only: a clock that starts at the system time at the first tick-count
// change after construction and then advances by exactly 1 ms per tick.
class CHiResTimer {
 public:
  CHiResTimer();
  virtual ~CHiResTimer();
  CHiResTimer(const CHiResTimer&) = delete;
  CHiResTimer& operator=(const CHiResTimer&) = delete;

  // 100-ns units since 1601-01-01 UTC (system file time); 0 until started.
  std::uint64_t Now() const { return currentTime_.load(std::memory_order_relaxed); }
  int Mode() const { return mode_; }

 private:
  void Start();
  void OnTick();

  int mode_ = 3;
  platform::PeriodicTicker ticker_;
  std::atomic<std::uint64_t> firstTick_{0};
  std::atomic<std::uint64_t> currentTime_{0};
};

// The system file time now (100 ns units since 1601-01-01 UTC).
std::uint64_t SystemFileTime();
// The system tick count in milliseconds (monotonic).
std::uint64_t SystemTickCount();

}  // namespace linegauge
