#include "agent/foundation/CMMTimer.h"

#include "platform/clock.h"

CMMTimer::~CMMTimer() { Stop(); }

bool CMMTimer::Start(std::uint32_t periodMs, std::uint32_t /*resolutionMs*/) {
  if (running_.load()) return true;
  startMark_ = count_.load();
  startMs_ = platform::MonotonicMs();
  // The flag is up before the first tick can come.
  period_ = periodMs;
  running_ = true;
  if (!ticker_.Start(periodMs, [this] { Tick(); })) {
    running_ = false;
    return false;
  }
  return true;
}

void CMMTimer::Stop() {
  if (!running_.load()) return;
  ticker_.Stop();  // joins the ticking thread
  running_ = false;
}

void CMMTimer::Tick() {
  if (!running_.load()) return;
  const std::uint64_t periods = (platform::MonotonicMs() - startMs_) / period_;
  count_.store(startMark_ + static_cast<std::uint32_t>(periods * period_));
}
