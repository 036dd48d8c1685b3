// Periodic millisecond counter for timing an operation: while running, each
// tick sets the count to the whole periods the monotonic clock has passed since
// start, so a late or missed tick under load loses no time. Use a new timer per measurement and read the count after Stop.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/periodic_ticker.h"

class CMMTimer {
 public:
  CMMTimer() = default;
  virtual ~CMMTimer();
  CMMTimer(const CMMTimer&) = delete;
  CMMTimer& operator=(const CMMTimer&) = delete;

  // True at once when already running (the first period stays); otherwise
  // starts ticking every periodMs. The resolution is the period's: ticks fall
  // on absolute times of the monotonic clock. False when it cannot start.
  bool Start(std::uint32_t periodMs, std::uint32_t resolutionMs);
  // Ends the ticking; no tick runs after Stop returns.
  void Stop();
  std::uint32_t Count() const { return count_.load(); }
  std::uint32_t Period() const { return period_; }
  // The count when the timer was last started.
  std::uint32_t StartMark() const { return startMark_; }
  bool Running() const { return running_.load(); }

 private:
  void Tick();

  platform::PeriodicTicker ticker_;
  std::uint32_t period_ = 0;
  std::atomic<std::uint32_t> count_{0};
  std::uint32_t startMark_ = 0;
  std::uint64_t startMs_ = 0;  // monotonic time of the last start
  std::atomic<bool> running_{false};
};
