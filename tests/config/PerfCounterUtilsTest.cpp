/*
 * Feeds PerfCounterUtils made-up counter files and checks the rates it works out from them. Both
 * samplers compare the current counters with those of the call before, so a first call has nothing
 * to compare and gives 0. Processor use comes from a stat file and is a percentage; network use
 * comes from per-device byte counts and an injected clock and is in bytes per second. One test
 * reads the real processor times instead.
 */
#include "agent/foundation/PerfCounterUtils.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "platform/clock.h"

#include "platform/perf_counters.h"
#include "support/TempRoot.h"

namespace {

// One aggregate processor line of /proc/stat in clock ticks.
std::string StatLine(unsigned long long user, unsigned long long idle, unsigned long long iowait = 0,
                     unsigned long long guest = 0) {
  // The fields follow the order of /proc/stat: user, nice, system, idle, iowait, irq, softirq,
  // steal, guest, guest_nice. The cpu0 line must not be taken for the aggregate.
  return "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " " + std::to_string(iowait) + " 0 0 0 " +
         std::to_string(guest) + " 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n";
}

TEST(PerfCounterUtilsTest, ProcessorUseFromIdleTime) {
  // Ticks are converted to 100 ns units; at 100 ticks a second, 70 of 100
  // idle ticks are 7 000 000 of 10 000 000 units.
  struct Case {
    const char* name;
    std::string before, after;
    int expected;
  } const cases[] = {
      {"idle 7 of 10 units", StatLine(1000, 5000), StatLine(1030, 5070), 30},
      {"all idle", StatLine(1000, 5000), StatLine(1000, 5100), 0},
      {"all busy", StatLine(1000, 5000), StatLine(1100, 5000), 100},
      {"rounded to nearest", StatLine(1000, 5000), StatLine(1000 + 2, 5000 + 198), 1},
      {"I/O wait counts as idle", StatLine(1000, 5000, 200), StatLine(1000, 5050, 250), 0},
      {"guest time is inside user time", StatLine(1000, 5000, 0, 10), StatLine(1030, 5070, 0, 40), 30},
      {"no time passed", StatLine(1000, 5000), StatLine(1000, 5000), 0},
      {"idle beyond the time passed is clamped to 0", StatLine(1000, 5000), StatLine(900, 5200), 0},
      {"idle running backwards is clamped to 100", StatLine(1000, 5000), StatLine(1200, 4900), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    const std::string stat = root.Join("stat");
    ASSERT_TRUE(testsupport::WriteFile(stat, c.before));
    PerfCounterUtils cpu(stat);
    EXPECT_EQ(0, cpu.SampleCpu()) << "first sample";
    ASSERT_TRUE(testsupport::WriteFile(stat, c.after));
    // Use is 100 less the idle share of the time passed: 30 user and 70 idle ticks give 100 - 70 =
    // 30. Guest ticks added a second time would make that 60 of 130, about 46. Where idle grows by
    // 200 while the total grows by 100, the result of -100 is clamped to 0.
    EXPECT_EQ(c.expected, cpu.SampleCpu());
  }
}

// A negative result keeps a failed reading apart from 0, which means an idle machine or a first
// sample. A file without a processor line counts as unreadable too.
TEST(PerfCounterUtilsTest, UnreadableProcessorTimesGiveMinusOne) {
  testsupport::TempRoot root;
  PerfCounterUtils cpu(root.Join("missing"));
  EXPECT_EQ(-1, cpu.SampleCpu());
  ASSERT_TRUE(testsupport::WriteFile(root.Join("garbage"), "intr 1 2 3\n"));
  PerfCounterUtils garbage(root.Join("garbage"));
  EXPECT_EQ(-1, garbage.SampleCpu());
}

TEST(PerfCounterUtilsTest, RealProcessorTimesAreInRange) {
  platform::ProcessorTimes times;
  ASSERT_TRUE(platform::ReadProcessorTimes(&times));
  EXPECT_GT(times.total, times.idle);
  PerfCounterUtils cpu;
  EXPECT_EQ(0, cpu.SampleCpu());
  // This thread keeps one processor busy the whole time, so at least that share is in use.
  const std::uint64_t until = platform::MonotonicMs() + 500;
  volatile unsigned long spin = 0;
  while (platform::MonotonicMs() < until) spin = spin + 1;
  int use = cpu.SampleCpu();
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // One busy processor of four is 25 percent; half of that, cut to 12, is demanded, which leaves
  // room for time the thread does not get.
  EXPECT_GE(use, 100 / processors / 2) << processors << " processors";
  EXPECT_LE(use, 100);
}

class NicSampleTest : public ::testing::Test {
 protected:
  void SetCounters(const std::string& device, unsigned long long rx, unsigned long long tx) {
    ASSERT_TRUE(testsupport::WriteFile(root.Join("net/" + device + "/statistics/rx_bytes"), std::to_string(rx) + "\n"));
    ASSERT_TRUE(testsupport::WriteFile(root.Join("net/" + device + "/statistics/tx_bytes"), std::to_string(tx) + "\n"));
  }
  testsupport::TempRoot root;
  std::uint64_t nowMs = 50000;
  // Declared after root and nowMs because its initializer uses root. The clock reads nowMs at each
  // call, so tests move time by adding to it.
  PerfCounterUtils nic{root.Join("stat"), root.Join("net"), [this] { return nowMs; }};
};

TEST_F(NicSampleTest, BytesPerSecondThroughTheInterface) {
  SetCounters("eth0", 1000, 500);
  EXPECT_EQ(0, nic.SampleNic("eth0")) << "first sample";
  SetCounters("eth0", 3000, 1500);  // 3000 bytes more in 1.5 s
  nowMs += 1500;
  EXPECT_EQ(2000, nic.SampleNic("eth0"));
  SetCounters("eth0", 3000, 1501);
  nowMs += 3000;
  EXPECT_EQ(0, nic.SampleNic("eth0")) << "one byte in three seconds is cut to 0";
  SetCounters("eth0", 10, 10);  // counters went back (interface came up again)
  nowMs += 1000;
  EXPECT_EQ(0, nic.SampleNic("eth0"));
}

TEST_F(NicSampleTest, AMissingInterfaceGivesNoRateAndNoJumpAfterwards) {
  EXPECT_EQ(0, nic.SampleNic("wlan0"));
  SetCounters("wlan0", 5000000, 5000000);
  nowMs += 1000;
  // Counting from 0 would report 10000000 bytes for this second; the next sample shows the true
  // 1000 + 1000.
  EXPECT_EQ(0, nic.SampleNic("wlan0")) << "the first readable sample starts afresh";
  SetCounters("wlan0", 5001000, 5001000);
  nowMs += 1000;
  EXPECT_EQ(2000, nic.SampleNic("wlan0"));
}

TEST_F(NicSampleTest, AdapterNamesMatchWithPunctuationRewritten) {
  SetCounters("br_lan", 0, 0);
  SetCounters("br-lan", 0, 0);
  EXPECT_EQ("br-lan", nic.FindInterface("br-lan")) << "an exact name comes first";
  // Either of the two devices may answer, so only a match is demanded.
  EXPECT_NE("", nic.FindInterface("br/lan"));
  EXPECT_EQ("", nic.FindInterface("brxlan"));

  struct Case {
    const char* wanted;
    const char* candidate;
    bool matches;
  } const cases[] = {
      {"Intel(R) PRO/1000", "Intel[R] PRO_1000", true}, {"eth0", "eth0", true}, {"eth0", "eth1", false},
      {"eth0", "ETH0", false},  // letters compare with case
      {"eth0", "eth00", false}, {"", "", false},         {"a.b", "a b", true}, {"a.b", "acb", false},
  };
  // Punctuation and spaces stand for one another, place by place; letters, digits and length must
  // agree, and two empty names do not match.
  for (const auto& c : cases)
    EXPECT_EQ(c.matches, PerfCounterUtils::InstanceNameMatches(c.wanted, c.candidate)) << c.wanted << " ~ " << c.candidate;
}

}  // namespace
