// Corrected time: the wall clock plus the offset found by clock
// synchronisation (0 until it is known). Schedules and every time stamp that
// leaves the agent use it.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include "platform/clock.h"

class CorrectedClock final : public platform::Clock {
 public:
  // Told the size of each change of the offset (new minus old, seconds).
  using StepListener = std::function<void(std::int64_t step)>;

  // Over the process clock (platform::ProcessClock) when `base` is null.
  explicit CorrectedClock(const platform::Clock* base = nullptr) : base_(base) {}
  std::time_t Now() const override;
  // Seconds to add to the wall clock; set by clock synchronisation.
  void SetOffset(std::int64_t seconds);
  std::int64_t Offset() const { return offset_.load(); }

  // Time stamps taken before a sync follow its step through these. Listening
  // does not change the time, so a const clock may be listened to.
  int AddStepListener(StepListener listener) const;
  void RemoveStepListener(int id) const;

 private:
  const platform::Clock* base_;
  std::atomic<std::int64_t> offset_{0};
  mutable std::mutex listenersLock_;
  mutable std::map<int, StepListener> listeners_;
  mutable int nextListener_ = 1;
};

// The process's corrected clock.
CorrectedClock& ProcessCorrectedClock();
