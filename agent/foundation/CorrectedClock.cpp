#include "agent/foundation/CorrectedClock.h"

std::time_t CorrectedClock::Now() const {
  const platform::Clock& base = base_ ? *base_ : platform::ProcessClock();
  return base.Now() + static_cast<std::time_t>(offset_.load());
}

CorrectedClock& ProcessCorrectedClock() {
  static CorrectedClock clock;
  return clock;
}
