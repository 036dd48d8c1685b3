/*
 * Drives a stub scheduled task through configuration loads, stored registry dates and polls on a
 * clock the test sets, and checks when it becomes due and which dates it keeps. A test writes a
 * [Task.Sample] section, has the task read it through Reload, asks IsDue through DueAt, and after
 * a run calls UpdateAfterRun, which settles and stores LastRun and NextRun. The dates live in the
 * task and under the Sample registry key, so a second task in the same test can pick up what an
 * earlier one stored; simulations that need a clean start create their own TempRoot. The last
 * tests step the clock against real time and poll hundreds of tasks to see how their starts
 * spread.
 */
#include "agent/scheduler/CScheduledTask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryDate.h"
#include "agent/foundation/RegistryKeys.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "support/StoreLock.h"
#include "support/TempRoot.h"

namespace {

// Ends in the name that SampleTask passes to its base class; the two must change together, or
// Stored() reads a key the task does not write.
const char* const kKey = "Software\\Coravel\\Quorlane\\Sample";

// Records how Prepare was called and lets a test choose its answer and the imposed delay, so the
// due logic of the base class runs without any real work.
class SampleTask : public CScheduledTask {
 public:
  SampleTask() : CScheduledTask("Sample", "Task.Sample") {}
  int Prepare(bool forced, CScheduler*, bool first) override {
    ++prepared;
    lastFirst = first;
    lastForced = forced;
    // An answer of 0 accepts the run and IsDue returns true; the tests use 1 to decline it.
    return prepareResult;
  }
  bool Execute(const std::string&, bool*) override { return true; }
  std::int64_t GetImposedDelay() override { return imposedDelay; }

  int prepareResult = 0;
  int prepared = 0;
  // This flag and lastForced start opposite to what the first test expects, so its checks fail if
  // Prepare was never called.
  bool lastFirst = false;
  bool lastForced = true;
  std::int64_t imposedDelay = 0;
};

// Sets the machine's time zone for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // An empty previous_ is taken to mean that TZ was not set, so it is removed and not set to an
    // empty text.
    if (previous_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", previous_.c_str(), 1);
    // The C library keeps its own copy of the zone rules, so local times follow the restored TZ
    // for certain only after this call.
    tzset();
  }

 private:
  std::string previous_;
};

class ScheduledTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
    ASSERT_EQ(S_OK, CRegHelper().CreatePath(kAgentKey));
    // The sink takes a lock because lines may come from another thread. It collects the whole
    // test's output, so a search in Log() can also hit lines of earlier cases.
    platform::SetDebugOutputSink([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(logLock);
      log += line;
    });
    Attach(task);
  }
  // The sink holds a pointer to this fixture and must be gone before the fixture is destroyed.
  void TearDown() override { platform::SetDebugOutputSink({}); }

  // The task keeps pointers to updater and clock, so both must outlive it.
  void Attach(SampleTask& t) {
    t.SetConfigSource(&updater);
    t.SetClock(&clock);
  }
  // Local time in the test's time zone.
  static std::time_t Local(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // With -1 mktime finds out by itself whether summer time holds on that day. With 0, 10:00 on 1
    // June in London would be read as winter time and come out an hour late.
    fields.tm_isdst = -1;
    return std::mktime(&fields);
  }
  // Loads the file into the updater only; the task sees nothing of it until OnConfigLoaded runs. A
  // failed assertion here leaves this helper but not the calling test.
  void WriteConfig(const std::string& section) {
    ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), "[Task.Sample]\n" + section));
    ASSERT_EQ(S_OK, updater.LoadConfiguration());
  }
  // What the scheduler does around a configuration load: the task reads its
  // keys, and changed schedules are reloaded from the registry.
  void Reload(SampleTask& t) {
    t.OnConfigLoaded();
    // The flag is static and shared by all tasks. It must be read after OnConfigLoaded, which
    // raises it when Type, Period or slots differ, and cleared after use so that it does not
    // reload the next task.
    if (CScheduledTask::SchedulesChanged()) {
      t.LoadSchedule(false);
      CScheduledTask::ClearSchedulesChanged();
    }
  }
  // Configures the task at time `t` (a first start: NextRun becomes t).
  void ConfigureAt(std::time_t t, const std::string& section) {
    // The clock is set before the load because a task without a stored NextRun takes the current
    // time for it.
    clock.Set(t);
    WriteConfig(section);
    Reload(task);
  }
  // Sets the clock and the poll to the same moment and leaves the clock there, so an
  // UpdateAfterRun straight after it counts the run as ending at the poll.
  bool DueAt(SampleTask& t, std::time_t now, bool busy = false, int state = kConnected) {
    clock.Set(now);
    CScheduledTask::Poll poll;
    poll.now = now;
    poll.busy = busy;
    poll.connectionState = state;
    poll.installTime = installTime;
    bool first = true;
    return t.IsDue(poll, &first);
  }
  bool DueAt(std::time_t now, bool busy = false, int state = kConnected) { return DueAt(task, now, busy, state); }
  std::string Stored(const char* valueName) {
    std::string text;
    CRegHelper().GetString(kKey, valueName, &text);
    return text;
  }
  std::string Log() {
    std::lock_guard<std::mutex> guard(logLock);
    return log;
  }

  // Members are built in this order: the zone before any local time is computed, the root before
  // the updater that takes its path from it, and the task last, so that it is destroyed before the
  // clock and updater it points to.
  ScopedTimeZone zone{"Europe/London"};
  testsupport::TempRoot root;
  CUpdater updater{root.Join("opt/QuorlaneAgent")};
  platform::ManualClock clock;
  SampleTask task;
  std::time_t installTime = 0;
  std::mutex logLock;
  std::string log;
};

TEST_F(ScheduledTaskTest, MondayMorningSlotOpensOncePerWindow) {
  // A slot reads weekday, start and length. Weekday 1 is Sunday, 2 is Monday and 0 fits every day;
  // 30 March 2026 is a Monday. The length of 01:30 gives 5400 seconds.
  ConfigureAt(Local(2026, 3, 28, 12, 0), "Type=2\nTimeslot1=2 09:00 01:30\n");
  ASSERT_EQ(1u, task.Timeslots().size());
  EXPECT_EQ(2, task.Timeslots()[0].weekday);
  EXPECT_EQ(5400, task.Timeslots()[0].duration);

  // The minute in which the window ends counts in full, so the slot is open from 09:00:00 to
  // 10:30:59 and closed at 10:31:00.
  struct Case {
    int day, hour, minute, second;
    bool due;
  } const probes[] = {
      {30, 8, 59, 59, false}, {30, 9, 0, 0, true},  {30, 10, 30, 59, true},  // both ends included
      {30, 10, 31, 0, false}, {31, 9, 10, 0, false},                         // Tuesday
      {29, 9, 10, 0, false},                                                 // Sunday
  };
  for (const auto& p : probes) {
    // A new task for each moment: a due poll moves NextRun past the window, so a single task would
    // answer no at the second open moment.
    SampleTask probe;
    Attach(probe);
    Reload(probe);
    EXPECT_EQ(p.due, DueAt(probe, Local(2026, 3, p.day, p.hour, p.minute, p.second)))
        << p.day << " " << p.hour << ":" << p.minute << ":" << p.second;
  }

  ASSERT_TRUE(DueAt(Local(2026, 3, 30, 9, 10)));
  EXPECT_EQ(1, task.prepared);
  EXPECT_TRUE(task.lastFirst);
  EXPECT_FALSE(task.lastForced);
  // 09:00 plus 01:30 plus the closing minute gives 10:31, the first moment outside the window.
  // IsDue sets this already, before the run is reported.
  EXPECT_EQ(Local(2026, 3, 30, 10, 31), task.NextRun());
  task.UpdateAfterRun(true);
  EXPECT_EQ(Local(2026, 3, 30, 9, 10), task.LastRun());
  EXPECT_EQ(Local(2026, 3, 30, 10, 31), task.NextRun()) << "the window end stays";
  EXPECT_EQ("30/3/2026 09:31 GMT", Stored("NextRun")) << "10:31 summer time";
  EXPECT_EQ("30/3/2026 08:10 GMT", Stored("LastRun"));

  // Polls at 09:11, 09:45 and 10:30 all lie inside the window that has been used.
  for (int minute : {11, 45, 90}) EXPECT_FALSE(DueAt(Local(2026, 3, 30, 9, 0) + minute * 60)) << minute;
  EXPECT_EQ(1, task.prepared);
  EXPECT_TRUE(DueAt(Local(2026, 4, 6, 9, 0))) << "next Monday";
}

TEST_F(ScheduledTaskTest, DeclinedSlotStillMovesNextRunPastTheWindow) {
  ConfigureAt(Local(2026, 3, 28, 12, 0), "Type=2\nTimeslot1=0 09:00 01:30\n");
  // Declining does not keep the slot open: NextRun moves as it does for an accepted run, so
  // Prepare is asked once per window.
  task.prepareResult = 1;
  EXPECT_FALSE(DueAt(Local(2026, 3, 30, 9, 10)));
  EXPECT_EQ(1, task.prepared);
  EXPECT_EQ(Local(2026, 3, 30, 10, 31), task.NextRun());
  EXPECT_FALSE(DueAt(Local(2026, 3, 30, 9, 20)));
  EXPECT_EQ(1, task.prepared) << "not asked again in the same window";
}

TEST_F(ScheduledTaskTest, SlotsThatNeverOpen) {
  // The slots count tells where each case stops. A start that is not in the two-digit form gives
  // no slot at all, while a slot running over midnight and one with weekday 9 are kept in the list
  // but match no poll.
  struct Case {
    const char* name;
    const char* section;
    std::size_t slots;
  } const cases[] = {
      {"across midnight", "Type=2\nTimeslot1=0 23:30 01:00\n", 1},
      {"six characters", "Type=2\nTimeslot1=1 9:00\n", 0},
      {"weekday out of range", "Type=2\nTimeslot1=9 23:30 00:20\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleTask probe;
    Attach(probe);
    clock.Set(Local(2026, 3, 28, 12, 0));
    WriteConfig(c.section);
    Reload(probe);
    EXPECT_EQ(c.slots, probe.Timeslots().size());
    // One poll a minute from 23:00 to 01:00 covers both sides of midnight, where a wrongly handled
    // slot would open.
    for (std::time_t t = Local(2026, 3, 29, 23, 0); t <= Local(2026, 3, 30, 1, 0); t += 60)
      ASSERT_FALSE(DueAt(probe, t)) << t;
    EXPECT_EQ(0, probe.prepared);
  }
}

TEST_F(ScheduledTaskTest, AnInvalidStartEndsTheTimeslotList) {
  // Reading stops at the first bad start, so Timeslot3 is not taken although its own text is well
  // formed. The slot before it stays in use and the task keeps its type.
  ConfigureAt(Local(2026, 3, 28, 12, 0),
              "Type=2\nTimeslot1=0 09:00 01:00\nTimeslot2=0 24:00 01:00\nTimeslot3=0 10:00\n");
  ASSERT_EQ(1u, task.Timeslots().size());
  EXPECT_EQ("0 09:00 01:00", task.Timeslots()[0].text);
  EXPECT_EQ(CScheduledTask::kTimeslots, task.Type());
  EXPECT_NE(std::string::npos, Log().find("Timeslot2 '0 24:00 01:00' of Task.Sample has no valid start time")) << Log();
  EXPECT_TRUE(DueAt(Local(2026, 3, 29, 9, 30)));
}

// On the day the clocks go forward the slot opens at 09:00 local time, an hour
// earlier in UTC than on the day the configuration was read.
TEST_F(ScheduledTaskTest, SlotFollowsLocalTimeAcrossADaylightSavingChange) {
  ConfigureAt(Local(2026, 3, 28, 12, 0), "Type=2\nTimeslot1=1 09:00 01:00\n");  // read on a winter-time Saturday
  const std::time_t sundayNine = Local(2026, 3, 29, 9, 0);
  EXPECT_EQ(8 * 3600, sundayNine % 86400) << "09:00 summer time is 08:00 UTC";
  // 28 March is a Saturday and the clocks change in the night to Sunday. A start kept as a UTC
  // time of day from the Saturday would open at 10:00 summer time and miss the poll at 09:30.
  EXPECT_FALSE(DueAt(sundayNine - 60));
  EXPECT_TRUE(DueAt(sundayNine + 30 * 60));
  EXPECT_EQ(Local(2026, 3, 29, 10, 1), task.NextRun());
  EXPECT_FALSE(DueAt(Local(2026, 3, 29, 10, 2)));
}

TEST_F(ScheduledTaskTest, PeriodicRunsAndRetries) {
  // A successful run ignores the retry delay. A failed run with one comes back after 300 seconds
  // and leaves LastRun alone; without one it is treated like a success and waits the full period.
  // Equal bounds make the drawn delay exactly 300.
  struct Case {
    const char* name;
    bool succeeded;
    const char* retry;
    int nextRunMinutesAfterTen;
    bool lastRunMoves;
  } const cases[] = {
      {"success", true, "RetryDelayMin=300\nRetryDelayMax=300\n", 60, true},
      {"failure with a retry delay", false, "RetryDelayMin=300\nRetryDelayMax=300\n", 5, false},
      {"failure without a retry delay", false, "", 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot caseRoot;  // a registry of its own
    CRegHelper().CreatePath(kAgentKey);
    SampleTask probe;
    Attach(probe);
    const std::time_t ten = Local(2026, 6, 1, 10, 0);
    clock.Set(ten - 3 * 3600);
    // Gives LastRun a known older value, 07:00, so the failure case can show that it was not
    // moved.
    ASSERT_TRUE(WriteRegistryDate(kKey, "LastRun", ten - 3 * 3600, false));
    WriteConfig(std::string("Type=1\nPeriod=60\n") + c.retry);
    Reload(probe);
    EXPECT_EQ(60, probe.Period());
    ASSERT_TRUE(DueAt(probe, ten)) << "NextRun was the first load";
    // NextRun stays 0 between a due answer and UpdateAfterRun, so each accepted run has to be
    // followed by that call to get its next date.
    EXPECT_EQ(0, probe.NextRun()) << "cleared by the due test";
    probe.UpdateAfterRun(c.succeeded);
    EXPECT_EQ(ten + c.nextRunMinutesAfterTen * 60, probe.NextRun());
    EXPECT_EQ(c.lastRunMoves ? ten : ten - 3 * 3600, probe.LastRun());
    EXPECT_EQ(FormatRegistryDate(probe.NextRun()), Stored("NextRun"));
    EXPECT_EQ(FormatRegistryDate(probe.LastRun()), Stored("LastRun"));
    EXPECT_FALSE(DueAt(probe, probe.NextRun() - 1));
    EXPECT_TRUE(DueAt(probe, probe.NextRun() + 1));
  }
}

// Polls every 45 s and runs of 90 s: the lag and the run's length do not
// accumulate, so an hourly set runs 168 times a week.
TEST_F(ScheduledTaskTest, HourlySetRuns168TimesAWeek) {
  const std::time_t start = Local(2026, 6, 1, 0, 0);
  ConfigureAt(start, "Type=1\nPeriod=60\n");
  int runs = 0;
  // Polls every 45 seconds hit each full hour exactly. If the period were counted from the end of
  // the 90-second run, the starts would be 3690 seconds apart and a week would hold 164 runs, not
  // 168.
  for (std::time_t now = start; now < start + 7 * 86400; now += 45) {
    if (!DueAt(now)) continue;
    ++runs;
    now += 90;  // the next poll comes after the run
    clock.Set(now);
    task.UpdateAfterRun(true);
  }
  EXPECT_EQ(168, runs);
}

TEST_F(ScheduledTaskTest, DeclinedPeriodicTaskIsAskedAgainAtTheNextPoll) {
  ConfigureAt(Local(2026, 6, 1, 10, 0), "Type=1\nPeriod=60\n");
  // Unlike a declined time slot, a declined periodic task keeps its due date, so Prepare is called
  // again one minute later.
  task.prepareResult = 1;
  EXPECT_FALSE(DueAt(Local(2026, 6, 1, 10, 0)));
  task.prepareResult = 0;
  EXPECT_TRUE(DueAt(Local(2026, 6, 1, 10, 1)));
  EXPECT_EQ(2, task.prepared);
}

TEST_F(ScheduledTaskTest, BusyPollsAndConnectionPolls) {
  // Type is a sum of flags: 1 is periodic, 2 time slots, 4 ONIDLE and 8 a new connection, so 5 is
  // periodic when idle and 12 a connection when idle. A busy poll stops only types that contain 4,
  // and types with 8 here answer to kJustConnected and kNewDevice but not to a connection that
  // merely persists.
  struct Case {
    const char* type;
    bool busy;
    int state;
    bool due;
  } const cases[] = {
      {"5", true, kConnected, false},      {"5", false, kConnected, true},       {"1", true, kConnected, true},
      {"8", false, kConnected, false},     {"8", false, kJustConnected, true},   {"8", false, kNewDevice, true},
      {"8", false, kNoInternetDevice, false}, {"12", true, kJustConnected, false}, {"24", false, kJustConnected, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Type ") + c.type + (c.busy ? " busy" : "") + " state " + std::to_string(c.state));
    SampleTask probe;
    Attach(probe);
    clock.Set(Local(2026, 6, 1, 10, 0));
    WriteConfig(std::string("Type=") + c.type + "\nPeriod=60\n");
    Reload(probe);
    EXPECT_EQ(c.due, DueAt(probe, Local(2026, 6, 1, 10, 5), c.busy, c.state));
  }
  EXPECT_NE(std::string::npos,
            Log().find("Task Sample has ONIDLE flag, and machine too busy for tests in this poll"))
      << Log();
}

TEST_F(ScheduledTaskTest, ValidateConfig) {
  // Each section is checked as the updater holds it, without a load by the task. Retry bounds in
  // the wrong order pass for Type 0 but not for Type -1. 4294967356 is 2^32 + 60, so a 32-bit read
  // would see a harmless 60. A length of 24:00 is the longest allowed, while 24:00 as a start is
  // no valid time.
  struct Case {
    const char* section;
    bool valid;
  } const cases[] = {
      {"", true},                                            // Type 0: disabled
      {"Type=0\nRetryDelayMin=9\nRetryDelayMax=1\n", true},
      {"Type=-1\n", true},
      {"Type=4\nPeriod=60\n", false},                        // ONIDLE alone
      {"Type=1\nPeriod=60\n", true},
      {"Type=1\n", false},
      {"Type=8\nPeriod=5\n", true},
      {"Type=5\nPeriod=60\n", true},
      {"Type=2\nTimeslot1=1 9:00\n", true},                  // checked for presence only
      {"Type=2\nPeriod=60\n", false},
      {"Type=1\nPeriod=60\nRetryDelayMin=300\nRetryDelayMax=100\n", false},
      {"Type=1\nPeriod=60\nRetryDelayMin=0\nRetryDelayMax=100\n", true},
      {"Type=-1\nRetryDelayMin=300\nRetryDelayMax=100\n", false},
      {"Type=16\nPeriod=60\n", false},
      // Hostile values: each would make the task run at every poll or never.
      {"Type=1\nPeriod=-5\n", false},
      {"Type=8\nPeriod=-1\n", false},
      {"Type=1\nPeriod=2147483648\n", false},   // read wrapped as -2147483648
      {"Type=1\nPeriod=99999999999\n", false},  // read saturated as -1
      {"Type=1\nPeriod=4294967356\n", false},   // read wrapped as 60
      {"Type=1\nPeriod=2147483647\n", true},
      {"Type=3\nPeriod=0\nTimeslot1=0 09:00 01:00\n", false},
      {"Type=2\nTimeslot1=0 09:00 99:99\n", false},
      {"Type=2\nTimeslot1=0 99:99\n", false},
      {"Type=2\nTimeslot1=0 09:00 24:01\n", false},  // longer than a day
      {"Type=2\nTimeslot1=0 09:00 24:00\n", true},
      {"Type=2\nTimeslot1=8 09:00 01:00\n", false},
      {"Type=2\nTimeslot1=0 09:00 01:00\nTimeslot2=0 10:60\n", false},
      {"Type=1\nPeriod=60\nRetryDelayMin=-10\nRetryDelayMax=100\n", false},
      {"Type=1\nPeriod=60\nRetryDelayMin=-10\nRetryDelayMax=-5\n", false},
      {"Type=1\nPeriod=60\nRetryDelayMin=0\nRetryDelayMax=-5\n", false},
      {"Type=1\nPeriod=60\nElapseFromInstall=99999999999\n", false},
  };
  for (const auto& c : cases) {
    WriteConfig(c.section);
    // The section name is written on failure only; a valid section must leave this text as it is.
    std::string text = "untouched";
    HRESULT hr = task.ValidateConfig(&text);
    EXPECT_EQ(c.valid ? S_OK : E_FAIL, hr) << c.section;
    EXPECT_EQ(c.valid ? "untouched" : "Task.Sample section", text) << c.section;
  }
}

TEST_F(ScheduledTaskTest, NothingRunsBeforeElapseFromInstall) {
  // DueAt copies this into each poll. The first load sets NextRun to the same moment, so only the
  // elapse time of 1440 minutes, one day, holds the task back. The day's last second is still too
  // early.
  installTime = Local(2026, 6, 1, 10, 0);
  ConfigureAt(installTime, "Type=1\nPeriod=60\nElapseFromInstall=1440\n");
  EXPECT_FALSE(DueAt(installTime + 60));
  EXPECT_FALSE(DueAt(installTime + 1440 * 60 - 1));
  EXPECT_EQ(0, task.prepared);
  EXPECT_TRUE(DueAt(installTime + 1440 * 60));
}

TEST_F(ScheduledTaskTest, ImposedDelayPostponesTheTask) {
  const std::time_t lastRun = Local(2026, 6, 1, 10, 0);
  ASSERT_TRUE(WriteRegistryDate(kKey, "LastRun", lastRun, false));
  ConfigureAt(lastRun, "Type=1\nPeriod=5\n");
  // The delay stays at 3600 up to the last poll, which is nevertheless due: the first poll fixes
  // the postponed date and stores it, and later polls compare with that date and do not push it
  // further. Prepare is not called while the task is postponed.
  task.imposedDelay = 3600;
  EXPECT_FALSE(DueAt(lastRun + 60));
  EXPECT_EQ(lastRun + 3660, task.NextRunImposed());
  EXPECT_EQ(FormatRegistryDate(lastRun + 3660), Stored("NextRunImposed"));
  EXPECT_FALSE(DueAt(lastRun + 3599));
  EXPECT_EQ(0, task.prepared);
  EXPECT_TRUE(DueAt(lastRun + 3660));
}

TEST_F(ScheduledTaskTest, PeriodChangeKeepsTheStoredDates) {
  const std::time_t start = Local(2026, 6, 1, 10, 0);
  ConfigureAt(start, "Type=1\nPeriod=60\n");
  ASSERT_TRUE(DueAt(start));
  task.UpdateAfterRun(true);
  const std::time_t lastRun = task.LastRun(), nextRun = task.NextRun();

  clock.Set(start + 600);
  // AllowForced takes effect at once but is no part of the schedule, so the flag stays down and
  // the dates are not read again.
  WriteConfig("Type=1\nPeriod=60\nAllowForced=1\n");
  task.OnConfigLoaded();
  EXPECT_FALSE(CScheduledTask::SchedulesChanged()) << "same Type, Period and slots";
  EXPECT_EQ(nextRun, task.NextRun());
  EXPECT_TRUE(task.AllowForced());

  WriteConfig("Type=1\nPeriod=120\n");
  // Called directly and not through Reload, which would clear the flag before the test could look
  // at it.
  task.OnConfigLoaded();
  EXPECT_TRUE(CScheduledTask::SchedulesChanged());
  EXPECT_EQ(120, task.Period());
  // The second OnConfigLoaded finds nothing new, but the flag is still up from the first one, so
  // the dates are loaded. NextRun stays 60 minutes after the last start; the new period of 120
  // does not move it.
  Reload(task);  // the scheduler reloads the dates
  EXPECT_EQ(lastRun, task.LastRun());
  EXPECT_EQ(nextRun, task.NextRun());
}

TEST_F(ScheduledTaskTest, DisabledTasksAndTheirReturn) {
  ConfigureAt(Local(2026, 6, 1, 10, 0), "Type=-1\nPeriod=60\n");
  // The updater still returns the raw -1, while the task turns it into 0, its one value for
  // disabled.
  EXPECT_EQ(-1, updater.GetInt("Task.Sample", "Type"));
  EXPECT_EQ(0, task.Type());
  EXPECT_FALSE(DueAt(Local(2026, 6, 2, 10, 0)));

  WriteConfig("Type=1\nPeriod=60\n");
  Reload(task);
  EXPECT_EQ(1, task.Type());
  task.Disable();
  EXPECT_EQ(0, task.Type());
  EXPECT_EQ(0, task.Period());
  EXPECT_FALSE(DueAt(Local(2026, 6, 2, 10, 0)));
  // Disable zeroed Type and Period in the task only, so the unchanged file differs from it again
  // and the load brings the schedule back.
  Reload(task);
  EXPECT_EQ(1, task.Type()) << "the same configuration enables it again";
  EXPECT_TRUE(DueAt(Local(2026, 6, 2, 10, 0)));
}

TEST_F(ScheduledTaskTest, ForcedRunUpdate) {
  // A forced run at 14:07 puts the next one at 15:07 for a purely periodic task, a whole period
  // later. With time slots in the type the pause is 1800 seconds, which gives 14:37.
  struct Case {
    const char* section;
    std::time_t pause;
  } const cases[] = {{"Type=1\nPeriod=60\n", 3600}, {"Type=3\nPeriod=60\nTimeslot1=0 09:00\n", 1800}};
  for (const auto& c : cases) {
    const std::time_t now = Local(2026, 6, 1, 14, 7);
    ConfigureAt(now - 60, c.section);
    clock.Set(now);
    task.UpdateAfterForcedRun();
    EXPECT_EQ(now, task.LastRun()) << c.section;
    EXPECT_EQ(now + c.pause, task.NextRun()) << c.section;
    EXPECT_EQ(FormatRegistryDate(now + c.pause), Stored("NextRun"));
    EXPECT_EQ(FormatRegistryDate(now), Stored("LastRun"));
  }
}

TEST_F(ScheduledTaskTest, RetryDelayIsDrawnAtEveryLoad) {
  WriteConfig("Type=1\nPeriod=60\nRetryDelayMin=100\nRetryDelayMax=200\n");
  // A fixed seed makes the 40 draws the same in every run of the test, so the check for more than
  // one value cannot fail by chance.
  CScheduledTask::SeedRetryDelays(7);
  std::set<std::int64_t> drawn;
  for (int i = 0; i < 40; ++i) {
    task.OnConfigLoaded();
    EXPECT_GE(task.RetryDelay(), 100);
    // The upper bound is never drawn, as long as the bounds differ.
    EXPECT_LT(task.RetryDelay(), 200);
    drawn.insert(task.RetryDelay());
  }
  EXPECT_GT(drawn.size(), 1u);
}

// Bounds whose span overflows an int are drawn in 64 bits, inside the bounds.
TEST_F(ScheduledTaskTest, RetryDelayBoundsAtTheEndsOfTheIntRange) {
  // The first span is 4000000000, beyond the largest int of 2147483647, so subtracting in int
  // would overflow. The last pair has a span of 1 and leaves 2147483646 as the only possible draw.
  // The lowest int is written as a subtraction because 2147483648 alone does not fit an int.
  const struct {
    int minimum;
    int maximum;
  } cases[] = {{-2000000000, 2000000000}, {-2147483647 - 1, 2147483647}, {2147483646, 2147483647}};
  for (const auto& c : cases) {
    WriteConfig("Type=1\nPeriod=60\nRetryDelayMin=" + std::to_string(c.minimum) +
                "\nRetryDelayMax=" + std::to_string(c.maximum) + "\n");
    for (int i = 0; i < 20; ++i) {
      task.OnConfigLoaded();
      EXPECT_GE(task.RetryDelay(), c.minimum);
      EXPECT_LT(task.RetryDelay(), c.maximum);
    }
  }
}

TEST_F(ScheduledTaskTest, CorruptStoredDatesAreReplaced) {
  // The values fail at different stages: 31 February has valid-looking fields but no such day,
  // month 13 is out of range, a date without a time has too few parts, and the last pair holds
  // unreadable bytes and a number too large for an integer.
  struct Case {
    const char* lastRun;
    const char* nextRun;
    const char* message;
  } const cases[] = {
      {"31/2/2026 10:00 GMT", "garbage", "Registry date is corrupt (CTime exception). Date values 2026, 2, 31, 10, 0"},
      {"1/13/2026 10:00 GMT", "1/13/2026 10:00 GMT", "Registry date is corrupt (invalid data)"},
      {"1/6/2026", "", "Registry date is corrupt (invalid number of tokens)"},
      {"\xff\xfe\x01", "99999999999999999999/1/2026 10:00 GMT", "Registry date is corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastRun);
    ASSERT_EQ(S_OK, CRegHelper().CreatePath(kKey));
    ASSERT_EQ(S_OK, CRegHelper().SetString(kKey, "LastRun", c.lastRun));
    ASSERT_EQ(S_OK, CRegHelper().SetString(kKey, "NextRun", c.nextRun));
    CRegHelper().SetDWORD(kKey, "NextRunImposed", 5);  // wrong type: ignored
    const std::time_t now = Local(2026, 6, 1, 10, 0);
    clock.Set(now);
    SampleTask probe;
    Attach(probe);
    probe.LoadSchedule(true);
    // A bad LastRun becomes 0, which is stored as the start of 1970, while a bad NextRun becomes
    // the current time, so the task is due at once and not lost. Both replacements are written
    // back.
    EXPECT_EQ(0, probe.LastRun());
    EXPECT_EQ(now, probe.NextRun());
    EXPECT_EQ(0, probe.NextRunImposed());
    EXPECT_EQ("1/1/1970 00:00 GMT", Stored("LastRun"));
    EXPECT_EQ(FormatRegistryDate(now), Stored("NextRun"));
    EXPECT_NE(std::string::npos, Log().find(c.message)) << Log();
  }
}

// A read that meets a busy store is no missing value: the stored dates stay,
// even when the store is free again by the time a default would be written.
TEST_F(ScheduledTaskTest, BusyStoreKeepsTheStoredDates) {
  ASSERT_EQ(S_OK, CRegHelper().CreatePath(kKey));
  ASSERT_EQ(S_OK, CRegHelper().SetString(kKey, "LastRun", "1/6/2026 09:00 GMT"));
  ASSERT_EQ(S_OK, CRegHelper().SetString(kKey, "NextRun", "2/6/2026 09:00 GMT"));
  ASSERT_EQ(S_OK, CRegHelper().CreatePath("Software\\Coravel\\Quorlane\\Install"));
  ASSERT_EQ(S_OK, CRegHelper().SetString("Software\\Coravel\\Quorlane\\Install", "InstallDate", "1/1/2026 00:00 GMT"));
  // The read gives up after 400 ms and the lock goes at 700 ms, so a default written after the
  // failed read would find the store free and overwrite the good dates. The test exists for this
  // gap, and the two times must keep their order.
  platform::Registry::Default()->SetBusyTimeoutMs(400);
  clock.Set(Local(2026, 6, 1, 10, 0));
  {
    testsupport::StoreLock busy(platform::paths::RegistryDatabase());
    // Without the lock the reads would succeed and the test would prove nothing.
    ASSERT_TRUE(busy.held());
    busy.ReleaseAfter(700);  // after the first read gave up, before a write would
    SampleTask probe;
    Attach(probe);
    probe.LoadSchedule(false);
  }
  {
    testsupport::StoreLock busy(platform::paths::RegistryDatabase());
    busy.ReleaseAfter(700);
    // The current time is returned for use, but the stored install date must not be replaced by
    // it; that is checked below.
    EXPECT_EQ(clock.Now(), CScheduledTask::InitInstallTime(true, clock));
  }
  // The registry object is shared, so the longer wait is restored before the values are read back
  // and for the tests that follow.
  platform::Registry::Default()->SetBusyTimeoutMs(15000);
  EXPECT_EQ("1/6/2026 09:00 GMT", Stored("LastRun"));
  EXPECT_EQ("2/6/2026 09:00 GMT", Stored("NextRun"));
  std::string install;
  CRegHelper().GetString("Software\\Coravel\\Quorlane\\Install", "InstallDate", &install);
  EXPECT_EQ("1/1/2026 00:00 GMT", install);
  EXPECT_NE(std::string::npos, Log().find("Cannot read registry schedule for Sample [LastRun], error 32")) << Log();
}

TEST_F(ScheduledTaskTest, InstallTime) {
  const std::time_t first = Local(2026, 6, 1, 10, 0);
  clock.Set(first);
  EXPECT_EQ(first, CScheduledTask::InitInstallTime(false, clock));
  clock.Set(first + 86400);
  EXPECT_EQ(first, CScheduledTask::InitInstallTime(true, clock)) << "read back once the agent has an ID";
  // Without an ID the stored date is ignored and overwritten, so the registry now holds the second
  // day.
  EXPECT_EQ(first + 86400, CScheduledTask::InitInstallTime(false, clock)) << "no ID yet: a new install time";

  // Day 32 makes the stored date unreadable. Even with an ID the current time then takes its place
  // and is written back.
  ASSERT_EQ(S_OK, CRegHelper().SetString("Software\\Coravel\\Quorlane\\Install", "InstallDate", "32/1/2026 10:00 GMT"));
  clock.Set(first + 2 * 86400);
  EXPECT_EQ(first + 2 * 86400, CScheduledTask::InitInstallTime(true, clock));
  std::string text;
  CRegHelper().GetString("Software\\Coravel\\Quorlane\\Install", "InstallDate", &text);
  EXPECT_EQ(FormatRegistryDate(first + 2 * 86400), text);
}

}  // namespace

namespace {

// Polls a task once a minute of real time for `hours`, the corrected clock
// stepping by `step` seconds at real time `stepAt`; returns the real times of
// the runs. `measured` gives the task the monotonic tick (a running service);
// without it each poll is as if the service had just restarted (a fresh task
// reading its dates from the registry), so only the stored dates tell a step.
struct StepRun {
  std::vector<std::time_t> runs;
};

class ClockStepTest : public ScheduledTaskTest {
 protected:
  StepRun Simulate(const std::string& section, std::time_t start, std::time_t stepAt, std::int64_t step,
                   int hours, bool measured) {
    SampleTask own;
    Attach(own);
    clock.Set(start);
    WriteConfig(section);
    Reload(own);
    StepRun result;
    std::int64_t offset = 0;
    std::unique_ptr<SampleTask> fresh;
    for (std::time_t real = start; real < start + hours * 3600; real += 60) {
      // An offset of 0 means that the step has not happened yet, so the step itself must not be 0.
      // From here on `now` is what the task sees and `real` is what the results are measured in.
      if (real >= stepAt && offset == 0) offset = step;
      const std::time_t now = real + static_cast<std::time_t>(offset);
      SampleTask* t = &own;
      // The fresh task is made once, at the first poll from the step on, and handles the remaining
      // polls. It knows the time before the step only from the dates that the old task stored.
      if (!measured && real >= stepAt && !fresh) {
        fresh = std::make_unique<SampleTask>();  // the service restarts after the step
        Attach(*fresh);
        clock.Set(now);
        Reload(*fresh);
        // Reload reads the dates only when the schedule has changed; this call reads them in any
        // case, as a starting service would.
        fresh->LoadSchedule(false);
      }
      if (fresh) t = fresh.get();
      clock.Set(now);
      CScheduledTask::Poll poll;
      poll.now = now;
      poll.connectionState = kConnected;
      // The tick grows by 60000 ms per poll whatever the clock does, so a jump of `now` against it
      // reveals the step. The added 1 keeps the first tick from being 0, the value used here for
      // having no tick.
      poll.tickMs = measured ? static_cast<std::uint64_t>(real - start) * 1000 + 1 : 0;
      bool first = true;
      if (t->IsDue(poll, &first)) {
        result.runs.push_back(real);
        t->UpdateAfterRun(true);
      }
    }
    return result;
  }
};

TEST_F(ClockStepTest, HourlySetHasNoGapBeyondOnePeriodAfterAStep) {
  const std::time_t start = Local(2026, 6, 1, 8, 0);
  // Runs fall on the full hour and the step comes at 18:25, so 35 minutes of the current period
  // are left.
  const std::time_t stepAt = start + 10 * 3600 + 25 * 60;  // 25 minutes after a run
  for (bool measured : {true, false}) {
    for (std::int64_t step : {-3 * 3600, 3 * 3600, -86400, 86400}) {
      SCOPED_TRACE(std::string(measured ? "running" : "restarted") + ", step " + std::to_string(step));
      testsupport::TempRoot caseRoot;  // a registry of its own
      CRegHelper().CreatePath(kAgentKey);
      const StepRun run = Simulate("Type=1\nPeriod=60\n", start, stepAt, step, 30, measured);
      EXPECT_GE(run.runs.size(), 25u);
      std::time_t longest = 0;
      for (std::size_t i = 1; i < run.runs.size(); ++i) longest = std::max(longest, run.runs[i] - run.runs[i - 1]);
      // A running service measures the step and keeps the rhythm; after a
      // restart the step shows only in the dates, and the next run comes
      // within one period of it.
      if (measured) {
        // One period plus one poll interval is the longest gap allowed, even across the step.
        EXPECT_LE(longest, 3600 + 60);
      } else {
        const auto next = std::find_if(run.runs.begin(), run.runs.end(), [&](std::time_t r) { return r >= stepAt; });
        EXPECT_TRUE(next != run.runs.end() && *next - stepAt <= 3600 + 60);
        // The last run was 25 minutes before the step and the next comes at most 61 minutes after
        // it, so the real gap is below 90 minutes and the bound of two hours leaves room.
        EXPECT_LE(longest, 2 * 3600);
      }
    }
  }
}

TEST_F(ClockStepTest, DailySlotIsNotSkippedAfterAStep) {
  const std::time_t start = Local(2026, 6, 1, 8, 0);
  // With a step of -86400 the clock shows 31 May again. A NextRun kept at 10:01 on 1 June would
  // then suppress the slot at 09:00 on 1 June, which falls on 2 June in real time, and that day
  // would have no run.
  const std::time_t stepAt = Local(2026, 6, 1, 12, 0);  // after the first day's run
  for (bool measured : {true, false}) {
    for (std::int64_t step : {-3 * 3600, 3 * 3600, -86400, 86400}) {
      SCOPED_TRACE(std::string(measured ? "running" : "restarted") + ", step " + std::to_string(step));
      testsupport::TempRoot caseRoot;
      CRegHelper().CreatePath(kAgentKey);
      const StepRun run = Simulate("Type=2\nTimeslot1=0 09:00 01:00\n", start, stepAt, step, 4 * 24, measured);
      // Every real day from the step on still has a run: no window is lost.
      for (int day = 1; day < 4; ++day) {
        const std::time_t from = Local(2026, 6, 1 + day, 0, 0), to = Local(2026, 6, 2 + day, 0, 0);
        EXPECT_TRUE(std::any_of(run.runs.begin(), run.runs.end(), [&](std::time_t r) { return r >= from && r < to; }))
            << "day " << day;
      }
    }
  }
}

}  // namespace

namespace {

// 1 000 agents with the same one-hour slot: their starts spread evenly over
// the window (printed as a histogram of 10-minute bins), none outside it.
TEST_F(ScheduledTaskTest, TimeslotStartsSpreadOverTheWindow) {
  clock.Set(Local(2026, 6, 1, 8, 0));
  WriteConfig("Type=2\nTimeslot1=0 09:00 01:00\n");
  constexpr int kAgents = 1000;
  const std::time_t nine = Local(2026, 6, 1, 9, 0);
  // Six bins of ten minutes cover the hour; the seventh takes starts in the closing minute from
  // 10:00, which still belongs to the window.
  int bins[7] = {};
  int outside = 0;
  for (int agent = 0; agent < kAgents; ++agent) {
    SampleTask probe;
    Attach(probe);
    // Spreading is switched on here explicitly; without this call the tests above see a slot open
    // at the first poll inside the window.
    probe.SetSpreadStarts(true);
    Reload(probe);
    for (std::time_t now = nine - 120; now <= nine + 3700; now += 20) {
      if (!DueAt(probe, now)) continue;
      // The limit of 3660 seconds is the hour plus its closing minute. The polls run from two
      // minutes before the window to 40 seconds after it, so a start on either side would be
      // caught.
      if (now < nine || now > nine + 3660) ++outside;
      else ++bins[(now - nine) / 600];
      // One start per agent, so the bins add up to the number of agents if each of them found a
      // moment in the window.
      break;
    }
  }
  std::string histogram;
  for (int i = 0; i < 7; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "%02d:%02d %4d %s\n", 9 + i / 6, i * 10 % 60, bins[i],
                  std::string(static_cast<std::size_t>(bins[i] / 5), '#').c_str());
    histogram += line;
  }
  std::fprintf(stderr, "start minute of %d agents, 10-minute bins:\n%s", kAgents, histogram.c_str());
  EXPECT_EQ(0, outside);
  int started = 0;
  for (int i = 0; i < 6; ++i) {
    // 1000/6 = 167 expected per bin; 120 and 215 are about four standard deviations out.
    EXPECT_GT(bins[i], 120) << histogram;
    EXPECT_LT(bins[i], 215) << histogram;
    started += bins[i];
  }
  started += bins[6];  // the window's last minute (10:00) is part of it
  EXPECT_EQ(kAgents, started);
}

// Restarted together, agents whose hourly set ran before spread their first
// run over the period instead of all running at the first poll.
TEST_F(ScheduledTaskTest, FirstPeriodicRunAfterARestartIsSpread) {
  const std::time_t start = Local(2026, 6, 1, 10, 0);
  // Both dates lie in the past, so the set is overdue by an hour and, without spreading, all 600
  // agents would run at the first poll.
  ASSERT_TRUE(WriteRegistryDate(kKey, "LastRun", start - 7200, false));
  ASSERT_TRUE(WriteRegistryDate(kKey, "NextRun", start - 3600, false));
  clock.Set(start);
  WriteConfig("Type=1\nPeriod=60\n");
  int bins[6] = {};
  for (int agent = 0; agent < 600; ++agent) {
    SampleTask probe;
    Attach(probe);
    probe.SetSpreadStarts(true);
    Reload(probe);
    probe.LoadSchedule(false);
    for (std::time_t now = start; now < start + 3600 + 60; now += 30) {
      if (!DueAt(probe, now)) continue;
      // A start in the extra minute after the hour would have index 6; it is counted in the last
      // bin, which keeps the index inside the array.
      ++bins[std::min<std::time_t>(5, (now - start) / 600)];
      break;
    }
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_GT(bins[i], 60) << i;  // 100 expected in each 10 minutes
    EXPECT_LT(bins[i], 140) << i;
  }
}

}  // namespace
