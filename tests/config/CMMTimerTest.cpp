#include "agent/foundation/CMMTimer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Ticks that come late (here: the whole process stopped for 600 ms, as a
// loaded machine does to it in smaller doses) cost no time: the count follows
// the clock, at most a little behind and never ahead.
TEST(CMMTimerTest, CountFollowsTheClockWhenTicksAreLate) {
  int results[2];
  ASSERT_EQ(0, pipe(results));
  pid_t pid = fork();
  if (pid == 0) {
    CMMTimer timer;
    const std::uint64_t started = platform::MonotonicMs();
    if (!timer.Start(2, 2)) _exit(1);
    platform::SleepMs(1300);  // stopped by the parent for a while in between
    const std::uint64_t figures[2] = {timer.Count(), platform::MonotonicMs() - started};
    timer.Stop();
    _exit(write(results[1], figures, sizeof figures) == sizeof figures ? 0 : 2);
  }
  close(results[1]);
  platform::SleepMs(200);
  kill(pid, SIGSTOP);
  platform::SleepMs(600);
  kill(pid, SIGCONT);
  std::uint64_t figures[2] = {};
  const ssize_t got = read(results[0], figures, sizeof figures);
  close(results[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(static_cast<ssize_t>(sizeof figures), got);
  const std::uint64_t count = figures[0], elapsed = figures[1];
  EXPECT_LE(count, elapsed + 2) << "never ahead of the clock";
  EXPECT_GE(count + 250, elapsed) << "count " << count << " ms of " << elapsed << " ms";
}

TEST(CMMTimerTest, ZeroPeriodCannotStart) {
  CMMTimer timer;
  EXPECT_FALSE(timer.Start(0, 0));
  EXPECT_FALSE(timer.Running());
}

}  // namespace
