// Wall clock as an injectable object so schedules, logs and dates are tested
// without waiting; monotonic milliseconds for measuring durations.
#pragma once
#include <cstdint>
#include <ctime>
#include <atomic>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970 UTC.
  virtual std::time_t Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::time_t Now() const override;
};

// A clock that stands where a test puts it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::time_t start = 0) : now_(start) {}
  std::time_t Now() const override { return now_.load(); }
  void Set(std::time_t t) { now_ = t; }
  void Advance(std::time_t seconds) { now_ += seconds; }

 private:
  std::atomic<std::time_t> now_;
};

// The process's wall clock: the system clock unless a test installed another.
const Clock& ProcessClock();
void SetProcessClock(const Clock* clock);  // nullptr restores the system clock

std::uint64_t MonotonicMs();
std::uint64_t MonotonicUs();
void SleepMs(std::uint32_t ms);
// Local broken-down time of t in the machine's time zone (TZ honoured).
std::tm LocalTime(std::time_t t);
std::tm UtcTime(std::time_t t);
// Inverse of UtcTime; -1 when the fields do not form a time.
std::time_t FromUtc(const std::tm& fields);

long CurrentProcessId();
long CurrentThreadId();

}  // namespace platform
