/*
 * Adds a stored offset to a base clock's time and tells registered listeners how far each change
 * of the offset moved it.
 */
#include "agent/foundation/CorrectedClock.h"

std::time_t CorrectedClock::Now() const {
  const platform::Clock& base = base_ ? *base_ : platform::ProcessClock();
  return base.Now() + static_cast<std::time_t>(offset_.load());
}

void CorrectedClock::SetOffset(std::int64_t seconds) {
  // Listeners run with this lock held, so one must not add or remove listeners or set the offset
  // itself: std::mutex is not recursive.
  std::lock_guard<std::mutex> guard(listenersLock_);
  const std::int64_t previous = offset_.exchange(seconds);
  if (previous == seconds) return;
  for (auto& [id, listener] : listeners_) listener(seconds - previous);
}

int CorrectedClock::AddStepListener(StepListener listener) const {
  std::lock_guard<std::mutex> guard(listenersLock_);
  const int id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void CorrectedClock::RemoveStepListener(int id) const {
  std::lock_guard<std::mutex> guard(listenersLock_);
  listeners_.erase(id);
}

CorrectedClock& ProcessCorrectedClock() {
  static CorrectedClock clock;
  return clock;
}
