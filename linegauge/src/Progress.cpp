/*
 * Keeps the figures of the running test in one process-wide state that test code updates and a
 * display reads as a snapshot. Step changes and their time stamps are guarded by a mutex, while
 * the byte counters are atomics, so the I/O threads never wait for a reader.
 */
#include "Progress.h"

#include <atomic>
#include <chrono>
#include <mutex>

#ifndef LINEGAUGE_VERSION
#define LINEGAUGE_VERSION "0"
#endif

namespace linegauge::progress {

namespace {

using Clock = std::chrono::steady_clock;

struct State {
  std::mutex mutex;
  TestProgress::Step_T step = TestProgress::IDLE;
  Clock::time_point uploadStart{}, uploadEnd{}, downloadStart{}, downloadEnd{};
  // Added on the I/O threads without the mutex; the test connections write
  // only in the upload and read (uncounted drains aside) only in the download.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

State& Instance() {
  static State state;
  return state;
}

// A default time point means "not set": a phase that has not begun lasts 0 seconds, and one still
// running is measured up to now.
double Seconds(Clock::time_point start, Clock::time_point end, Clock::time_point now) {
  if (start == Clock::time_point{}) return 0;
  return std::chrono::duration<double>((end == Clock::time_point{} ? now : end) - start).count();
}

}  // namespace

void EnterStep(TestProgress::Step_T step) {
  State& s = Instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Entering the current step again must not restart its clock.
  if (s.step == step) return;
  const auto now = Clock::now();
  // The end of the step being left and the start of the new one share the same instant. IDLE then
  // clears both, so a finished phase keeps its figures until the next test.
  if (s.step == TestProgress::UPLOADING) s.uploadEnd = now;
  if (s.step == TestProgress::DOWNLOADING) s.downloadEnd = now;
  s.step = step;
  if (step == TestProgress::IDLE) {
    s.uploadStart = s.uploadEnd = s.downloadStart = s.downloadEnd = Clock::time_point{};
    s.sent.store(0, std::memory_order_relaxed);
    s.received.store(0, std::memory_order_relaxed);
  }
  if (step == TestProgress::UPLOADING) s.uploadStart = now;
  if (step == TestProgress::DOWNLOADING) s.downloadStart = now;
}

void AddSent(std::uint64_t bytes) { Instance().sent.fetch_add(bytes, std::memory_order_relaxed); }
void AddReceived(std::uint64_t bytes) { Instance().received.fetch_add(bytes, std::memory_order_relaxed); }

// The counters may advance while the mutex is held, so the bytes can be slightly newer than the
// step.
TestProgress Snapshot() {
  State& s = Instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto now = Clock::now();
  TestProgress p;
  p.step = s.step;
  p.uploadSeconds = Seconds(s.uploadStart, s.uploadEnd, now);
  p.uploadBytes = static_cast<std::int64_t>(s.sent.load(std::memory_order_relaxed));
  p.downloadSeconds = Seconds(s.downloadStart, s.downloadEnd, now);
  p.downloadBytes = static_cast<std::int64_t>(s.received.load(std::memory_order_relaxed));
  return p;
}

}  // namespace linegauge::progress

TestProgress CCoravelLineGauge::GetProgress() { return linegauge::progress::Snapshot(); }
std::string CCoravelLineGauge::GetVersion() { return LINEGAUGE_VERSION; }
