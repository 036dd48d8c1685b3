// Corrected time: the wall clock plus the offset found by clock
// synchronisation (0 until it is known). Schedules and every time stamp that
// leaves the agent use it.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/clock.h"

class CorrectedClock final : public platform::Clock {
 public:
  // Over the process clock (platform::ProcessClock) when `base` is null.
  explicit CorrectedClock(const platform::Clock* base = nullptr) : base_(base) {}
  std::time_t Now() const override;
  // Seconds to add to the wall clock; set by clock synchronisation.
  void SetOffset(std::int64_t seconds) { offset_ = seconds; }
  std::int64_t Offset() const { return offset_.load(); }

 private:
  const platform::Clock* base_;
  std::atomic<std::int64_t> offset_{0};
};

// The process's corrected clock.
CorrectedClock& ProcessCorrectedClock();
