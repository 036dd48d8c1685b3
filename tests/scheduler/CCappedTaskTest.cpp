#include "agent/scheduler/CCappedTask.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "support/TempRoot.h"

namespace {

const char* const kKey = "Software\\Coravel\\Quorlane\\Capped";
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1024 * kMiB;

class CappedSample : public CCappedTask {
 public:
  CappedSample() : CCappedTask("Capped", "Task.Capped") {}
  bool Execute(const std::string&, bool*) override { return true; }
};

class CappedTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
    ASSERT_EQ(S_OK, CRegHelper().CreatePath(kKey));
  }
  // A fresh task (reading the registry) configured with the cap keys.
  std::unique_ptr<CappedSample> Configured(int monthlyCapMb, int capAllowance) {
    std::string text = "[Scheduler]\nMonthlyCapMb=" + std::to_string(monthlyCapMb) +
                       "\n[Task.Capped]\nType=1\nPeriod=60\nCapAllowance=" + std::to_string(capAllowance) + "\n";
    EXPECT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), text));
    EXPECT_EQ(S_OK, updater.LoadConfiguration());
    auto task = std::make_unique<CappedSample>();
    task->SetConfigSource(&updater);
    task->SetClock(&clock);
    task->OnConfigLoaded();
    return task;
  }
  static std::time_t Utc(int year, int month, int day) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = 12;
    return platform::FromUtc(fields);
  }
  std::string Stored(const char* name) {
    std::string text;
    CRegHelper().GetString(kKey, name, &text);
    return text;
  }

  testsupport::TempRoot root;
  CUpdater updater{root.Join("opt/QuorlaneAgent")};
  platform::ManualClock clock{Utc(2009, 5, 22)};
};

TEST_F(CappedTaskTest, DelaySpreadsTheRestOfTheAllowanceOverTheDaysLeft) {
  struct Case {
    const char* name;
    int monthlyCapMb, capAllowance;
    std::vector<std::uint64_t> runs;  // bytes of each run this month
    std::int64_t delay;               // seconds
    const char* testsLeft;
  } cases[] = {
      // 100 MB allowance, 10 MiB used on the 22nd: 9 tests in 10 days, one per 26 h 40 min.
      {"allowance example", 1000, 10, {10 * kMiB}, 26 * 3600 + 40 * 60, "9.000000"},
      {"exhausted", 1000, 10, {60 * kMiB, 40 * kMiB}, 744 * 3600, "0"},
      {"over the allowance", 1000, 10, {150 * kMiB}, 744 * 3600, "0"},
      {"no allowance", 1000, 0, {10 * kMiB}, 0, ""},
      {"no monthly cap", 0, 10, {10 * kMiB}, 0, ""},
      {"no run yet", 1000, 10, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRegHelper().DeleteKey(kKey);
    ASSERT_EQ(S_OK, CRegHelper().CreatePath(kKey));
    auto task = Configured(c.monthlyCapMb, c.capAllowance);
    for (std::uint64_t bytes : c.runs) task->AddUsage(bytes);
    EXPECT_EQ(c.delay, task->GetImposedDelay());
    EXPECT_EQ(c.testsLeft, Stored("TestsLeft"));
  }
}

TEST_F(CappedTaskTest, DelayIsCachedUntilTheNextRunOrConfigurationLoad) {
  auto task = Configured(1000, 10);
  task->AddUsage(10 * kMiB);
  EXPECT_EQ(96000, task->GetImposedDelay());
  clock.Set(Utc(2009, 5, 31));  // one day left: the cached span stays
  EXPECT_EQ(96000, task->GetImposedDelay());
  task->OnConfigLoaded();
  // Recomputed on the 31st: 9 tests left in one day, one per 2 h 40 min.
  EXPECT_EQ(2 * 3600 + 40 * 60, task->GetImposedDelay());
  task->AddUsage(10 * kMiB);  // 8 left in one day: 3 h
  EXPECT_EQ(3 * 3600, task->GetImposedDelay());
}

TEST_F(CappedTaskTest, NewCalendarMonthResetsTheTotals) {
  auto task = Configured(1000, 10);
  clock.Set(Utc(2009, 11, 20));
  task->AddUsage(30 * kMiB);
  task->AddUsage(20 * kMiB);
  EXPECT_EQ(50 * kMiB, task->CumulativeUnitSize());

  clock.Set(Utc(2009, 12, 1));
  task->AddUsage(10 * kMiB);
  EXPECT_EQ(10 * kMiB, task->CumulativeUnitSize());
  EXPECT_EQ(12, task->CurrentMonth());

  clock.Set(Utc(2010, 1, 2));
  task->AddUsage(5 * kMiB);
  EXPECT_EQ(5 * kMiB, task->CumulativeUnitSize());
  EXPECT_EQ(1, task->CurrentMonth());

  // A run of no bytes changes nothing, not even the month.
  clock.Set(Utc(2010, 2, 2));
  task->AddUsage(0);
  EXPECT_EQ(1, task->CurrentMonth());

  // The totals survive a restart.
  auto restarted = Configured(1000, 10);
  EXPECT_EQ(5 * kMiB, restarted->UnitSize());
  EXPECT_EQ(5 * kMiB, restarted->CumulativeUnitSize());
  EXPECT_EQ(1, restarted->CurrentMonth());
}

// Exhausted on 25 March: the 31-day delay ends with the month, not on 25 April.
TEST_F(CappedTaskTest, ExhaustedCapEndsAtTheMonthChange) {
  auto task = Configured(1000, 10);  // 100 MB a month
  clock.Set(Utc(2026, 3, 25));
  for (int run = 0; run < 10; ++run) task->AddUsage(10 * kMiB);
  task->UpdateAfterRun(true);
  const auto dueAt = [&](std::time_t now) {
    clock.Set(now);
    CScheduledTask::Poll poll;
    poll.now = now;
    poll.connectionState = kConnected;
    bool first = true;
    return task->IsDue(poll, &first);
  };
  EXPECT_EQ(744 * 3600, task->GetImposedDelay());
  EXPECT_FALSE(dueAt(Utc(2026, 3, 31) + 11 * 3600));
  EXPECT_TRUE(dueAt(Utc(2026, 4, 1))) << "the new month's allowance is there";
  EXPECT_EQ(0u, task->CumulativeUnitSize());
  EXPECT_EQ(4, task->CurrentMonth());
  // Ten runs of 10 MiB spread over 31 days: one per 74 h 24 min.
  EXPECT_EQ(74 * 3600 + 24 * 60, task->GetImposedDelay());
}

TEST_F(CappedTaskTest, SixGigabyteMonthKeepsCountingPastFourGigabytes) {
  // 50% of 20 000 MB: an allowance of 10 000 MB, beyond 32 bits in bytes.
  auto task = Configured(20000, 50);
  EXPECT_EQ(10000, task->AllowanceMb());
  for (int run = 0; run < 3; ++run) task->AddUsage(2 * kGiB);
  EXPECT_EQ(6 * kGiB, task->CumulativeUnitSize());
  // (10 000 MiB - 6 GiB) / 2 GiB = 1.8828 tests over 10 days: one per 127 h 28 min.
  EXPECT_EQ(127 * 3600 + 28 * 60, task->GetImposedDelay());
  EXPECT_EQ("1.882812", Stored("TestsLeft"));

  std::vector<std::uint8_t> raw;
  platform::RegType type = platform::RegType::None;
  ASSERT_EQ(S_OK, CRegHelper().GetRaw(kKey, "CumulativeUnitSize", &raw, &type));
  EXPECT_EQ(platform::RegType::Qword, type);
  auto restarted = Configured(20000, 50);
  EXPECT_EQ(6 * kGiB, restarted->CumulativeUnitSize());
  EXPECT_EQ(2 * kGiB, restarted->UnitSize());
}

TEST_F(CappedTaskTest, SizesLeftAsDwordByAnOlderAgentStillRead) {
  ASSERT_EQ(S_OK, CRegHelper().SetDWORD(kKey, "UnitSize", 10 * kMiB));
  ASSERT_EQ(S_OK, CRegHelper().SetDWORD(kKey, "CumulativeUnitSize", 10 * kMiB));
  ASSERT_EQ(S_OK, CRegHelper().SetDWORD(kKey, "CurrentMonth", 5));
  auto task = Configured(1000, 10);
  EXPECT_EQ(10 * kMiB, task->CumulativeUnitSize());
  EXPECT_EQ(96000, task->GetImposedDelay());
  task->AddUsage(10 * kMiB);  // same month: adds up, written back 64-bit
  EXPECT_EQ(20 * kMiB, Configured(1000, 10)->CumulativeUnitSize());
}

}  // namespace
