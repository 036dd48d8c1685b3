#include "agent/foundation/CMMTimer.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace {

// Sleeps at least `ms`, then on until the timer has ticked (a loaded machine
// may start the ticking thread late); at most 5 s.
void RunFor(const CMMTimer& timer, std::uint32_t ms) {
  platform::SleepMs(ms);
  for (int i = 0; i < 500 && timer.Count() == 0; ++i) platform::SleepMs(10);
}

TEST(CMMTimerTest, StoppedBeforeTheFirstTickReadsZero) {
  CMMTimer timer;
  ASSERT_TRUE(timer.Start(1000, 1000));
  timer.Stop();
  EXPECT_EQ(0u, timer.Count());
  EXPECT_FALSE(timer.Running());
}

TEST(CMMTimerTest, CountsWholePeriodsAndNothingAfterStop) {
  CMMTimer timer;
  const std::uint64_t started = platform::MonotonicMs();
  ASSERT_TRUE(timer.Start(2, 2));
  RunFor(timer, 100);
  timer.Stop();
  const std::uint64_t elapsed = platform::MonotonicMs() - started;
  const std::uint32_t count = timer.Count();
  EXPECT_EQ(0u, count % 2);
  EXPECT_GT(count, 0u);
  EXPECT_LE(count, elapsed + 2) << "ticks never run ahead of the clock";
  platform::SleepMs(20);
  EXPECT_EQ(count, timer.Count()) << "no tick after Stop returned";
}

TEST(CMMTimerTest, SecondStartKeepsTheFirstPeriodAndStartKeepsTheCount) {
  CMMTimer timer;
  ASSERT_TRUE(timer.Start(3, 3));
  EXPECT_TRUE(timer.Start(50, 50));
  EXPECT_EQ(3u, timer.Period());
  RunFor(timer, 60);
  timer.Stop();
  const std::uint32_t first = timer.Count();
  EXPECT_GT(first, 0u);
  EXPECT_EQ(0u, first % 3);

  ASSERT_TRUE(timer.Start(3, 3));
  EXPECT_EQ(first, timer.StartMark());
  platform::SleepMs(20);
  for (int i = 0; i < 500 && timer.Count() == first; ++i) platform::SleepMs(10);
  timer.Stop();
  EXPECT_GT(timer.Count(), first) << "a restart goes on from the count";
}

TEST(CMMTimerTest, ZeroPeriodCannotStart) {
  CMMTimer timer;
  EXPECT_FALSE(timer.Start(0, 0));
  EXPECT_FALSE(timer.Running());
}

}  // namespace
