/*
 * Supplies the wall clock through a replaceable object, while monotonic time, sleeps, calendar
 * conversions and ids come straight from the system whatever clock is installed.
 */
#include "platform/clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace platform {

std::time_t SystemClock::Now() const { return std::time(nullptr); }

namespace {
const SystemClock kSystemClock;
std::atomic<const Clock*> gProcessClock{nullptr};
}  // namespace

const Clock& ProcessClock() {
  const Clock* c = gProcessClock.load();
  return c ? *c : kSystemClock;
}

// Keeps only the pointer, so the clock must outlive its installation and the references
// ProcessClock() handed out.
void SetProcessClock(const Clock* clock) { gProcessClock = clock; }

std::uint64_t MonotonicMs() { return MonotonicUs() / 1000; }

std::uint64_t MonotonicUs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole microseconds, rounded down: 2 s and 5000999 ns give 2005000.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::tm UtcTime(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

std::time_t FromUtc(const std::tm& fields) {
  // timegm normalises the fields in place, hence the copy.
  std::tm copy = fields;
  return timegm(&copy);
}

long CurrentProcessId() { return static_cast<long>(getpid()); }
long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

}  // namespace platform
