/*
 * Drives set tasks through preparing, running, posting and finishing, with scripted modules in
 * place of real measurements. Each test writes a configuration file and builds a scheduler over
 * fake surroundings, then a container that turns the configured sets into tasks. Results travel
 * from a module through the shared results store into a post to a local lab server, which the
 * tests then query for the cells it received. The fixture clears that store before each test
 * because it outlives the fixture, and it captures debug output so that refusals can be recognised
 * by their text.
 */
#include "agent/scheduler/CTestsTask.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "FakeWorld.h"
#include "LabWebServices.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/measure/CTestModule.h"
#include "agent/scheduler/CTestsTaskContainer.h"
#include "agent/server/DatabasePost.h"
#include "platform/debug_output.h"
#include "support/TempRoot.h"

namespace {

// The posting test expects this moment written out as 4711.090501102030 and 2009-05-01 10:20:30,
// so a change here must be carried over to those strings.
constexpr std::time_t kNow = 1241173230;  // 1 May 2009 10:20:30 UTC

// A module that moves a set number of bytes and writes one cell per instance.
class ScriptedModule : public CTestModule {
 public:
  ScriptedModule(const std::string& base, std::uint64_t up, std::uint64_t down)
      : CTestModule(base, u"Scripted " + platform::Utf8ToUtf16(base), u""), up_(up), down_(down) {}
  // Returns at once with fixed byte counts, so the session totals can be predicted exactly from
  // the constructor arguments.
  bool Run(int instance, std::uint64_t* sent, std::uint64_t* received, TestRecord* record) override {
    *sent = up_;
    *received = down_;
    record->result[0] = {12.5, 12.5, 12.5};
    // The row is keyed by module name and instance; the posting test reads this 0 back from the
    // request as the status cell of test.ping and test.speed.
    ResultsStore().SetResultLong(GetName(false), instance, "status", 0, false);
    return true;
  }

 private:
  std::uint64_t up_;
  std::uint64_t down_;
};

// 5,368,709,120 bytes, above the 32-bit limit of 4,294,967,296; a counter cut to 32 bits would
// show 1,073,741,824. The ull suffix keeps the shift itself from overflowing an int.
constexpr std::uint64_t kFiveGiB = 5ull << 30;

// Handed to the container as a factory, so each call builds new modules owned by whoever receives
// the array.
CTestsTask::Modules ScriptedModules() {
  CTestsTask::Modules modules;
  const char* bases[] = {"Test.HTTP", "Test.DNS", "Test.Ping", "Test.Traceroute", "Test.Speed"};
  // The bound comes from the class under test, so bases needs a name for each kind. Index 4,
  // Test.Speed, is the one given the large counts.
  for (int i = 0; i < CTestsTask::kModuleKinds; ++i)
    modules[static_cast<std::size_t>(i)] =
        std::make_unique<ScriptedModule>(bases[i], i == 4 ? kFiveGiB : 1000, i == 4 ? kFiveGiB : 2000);
  return modules;
}

class TestsTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes local time equal UTC on whatever machine runs the tests; tzset is needed for the C
    // library to take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("LC_ALL", "en_GB.UTF-8", 1);
    CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
    ASSERT_EQ(S_OK, CRegHelper().CreatePath(kAgentKey));
    ASSERT_TRUE(CResourceLibrary::Load(std::string(QUORLANE_BIN_DIR) + "/Resource.so"));
    ASSERT_TRUE(servertest::InstallAgentSalt());
    lab = std::make_unique<servertest::LabWebServices>(root.Join("lab"));
    ASSERT_TRUE(lab->Started());
    // The sink may be called from a thread other than the test's, hence the lock. It captures the
    // fixture, so TearDown has to remove it before the fixture is destroyed.
    platform::SetDebugOutputSink([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(logLock);
      log += line;
    });
    ResultsStore().ClearTable("");
    // Walks a copy, because removing entries from the container being iterated would invalidate
    // the loop.
    for (const auto& entry : ResultsStore().CopyCommon()) ResultsStore().RemoveCommon(entry.first);
  }
  void TearDown() override {
    // The container was built with a raw pointer to the scheduler, so it goes first. Both resets
    // are harmless if a test never called Start.
    container.reset();
    scheduler.reset();
    platform::SetDebugOutputSink({});
    unsetenv("LC_ALL");
  }

  // The sets land between two fixed parts, so the text passed in must end with a newline or the
  // next section header would join its last line.
  std::string Config(const std::string& sets) {
    return "[Scheduler]\nGatewayDetectionUrl=" + lab->Url("/gateway") +
           "\nIdleCPU%=50\nIdleNICBytesSec=1024\nMonthlyCapMb=100000\n" + sets +
           "[Test.Ping.1.1]\nMaxDuration=10\n[Test.Speed.2.1]\nMaxDuration=10\n";
  }
  // The default lists Speed.2 before Ping.1 on purpose: file order and number order differ, which
  // the ordering test relies on.
  std::string Set(int n, const std::string& modules = "Test.Speed.2=1\nTest.Ping.1=1\n") {
    return "[Task.ExecuteTests." + std::to_string(n) + "]\nResultsURL=" + lab->Url("/results") +
           "\nResultsURLUser=" + lab->Url("/results_user") + "\nType=1\nPeriod=60\nAllowForced=1\nCapAllowance=10\n" +
           modules;
  }
  // After Start, a further Load is enough to change the sets: the existing container follows the
  // reload without being told.
  void Load(const std::string& text) {
    ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), text));
    Updater().LoadConfiguration();
  }
  // The scheduler over fakes, and the container over the scripted modules.
  void Start(const std::string& text) {
    // Has to precede the container, whose tasks are already there when its constructor returns.
    Load(text);
    scheduler = std::make_unique<CScheduler>(world.Environment());
    scheduler->SetClock(&clock);
    container = std::make_unique<CTestsTaskContainer>(scheduler.get(), nullptr, ScriptedModules);
    // Shortens the wait between posting attempts so that refused posts do not slow the tests.
    // Tasks created by a later Load are not touched by this loop.
    for (const auto& task : container->Tasks()) task->Poster().SetAttemptPauseMs(10);
  }
  // Set numbers start at 1 while the vector starts at 0, so Task(2) is Tasks()[1]; the task must
  // already exist.
  CTestsTask& Task(int n) { return *container->Tasks()[static_cast<std::size_t>(n) - 1]; }
  // Names arrive in lower case.
  std::string Cell(const std::string& path, const std::string& table, const std::string& column) {
    // Looks at the latest request for the path, so a cell must be read before another post goes to
    // the same address.
    return lab->Control("/lab/requests/last?path=" + path + "&what=cell&table=" + table + "&row=1&column=" + column);
  }
  std::string Log() {
    std::lock_guard<std::mutex> guard(logLock);
    return log;
  }

  // Members are destroyed in reverse order: the folder outlives the lab server working inside it,
  // and the world and clock outlive the scheduler that refers to them.
  testsupport::TempRoot root;
  std::unique_ptr<servertest::LabWebServices> lab;
  schedulertest::FakeWorld world;
  platform::ManualClock clock{kNow};
  std::unique_ptr<CScheduler> scheduler;
  std::unique_ptr<CTestsTaskContainer> container;
  std::mutex logLock;
  std::string log;
};

TEST_F(TestsTaskTest, SetsAreNumberedWithoutGapsAndDisabledWhenTheyLeave) {
  Start(Config(Set(1) + Set(3)));
  ASSERT_EQ(1u, container->Tasks().size());  // no set 2: set 3 is not created
  EXPECT_EQ("ExecuteTests.1", Task(1).RegistryName());

  Load(Config(Set(1) + Set(2)));
  ASSERT_EQ(2u, container->Tasks().size());
  EXPECT_EQ(1, Task(2).Type());

  Load(Config(Set(1)));
  EXPECT_EQ(0, Task(2).Type());  // disabled, still there
  ASSERT_EQ(2u, container->Tasks().size());

  // The set returns at the same index with Type 1 again, so disabling is not final.
  Load(Config(Set(1) + Set(2)));
  EXPECT_EQ(1, Task(2).Type());
}

TEST_F(TestsTaskTest, ModulesRunInTheOrderOfTheirNumbers) {
  Start(Config(Set(1)));
  std::vector<std::string> names;
  Task(1).Framework().GetInstanceNames(&names);
  EXPECT_EQ((std::vector<std::string>{"Test.Ping.1", "Test.Speed.2"}), names);
}

TEST_F(TestsTaskTest, PrepareRefusesWithTheReasonsNumber) {
  // Each refusal row spoils one condition and keeps the others good, so the result number can be
  // traced to a single cause.
  struct Case {
    const char* name;
    std::string modules;
    const char* ntpStatus;
    bool gatewayWorks;
    bool countryKnown;
    HRESULT configUpdate;
    long agentId;
    int result;
    const char* message;
  } cases[] = {
      {"no module", "", "0", true, true, S_OK, 4711, 1, "No tests present in this task, aborting"},
      {"clock not synchronised", "Test.Ping.1=1\n", "1", true, true, S_OK, 4711, 2, "NTP time sync failure, aborting test"},
      {"gateway detection failed", "Test.Ping.1=1\n", "0", false, true, S_OK, 4711, 2, "Cannot get gateway info, aborting"},
      {"no country", "Test.Ping.1=1\n", "0", true, false, S_OK, 4711, 2, "Cannot get mandatory common values"},
      {"configuration update failed", "Test.Ping.1=1\n", "0", true, true, E_FAIL, 4711, 4, "Cannot retrieve config, aborting"},
      {"no agent ID", "Test.Ping.1=1\n", "0", true, true, S_OK, 0, 3, "No agent ID, aborting"},
      {"ready", "Test.Ping.1=1\n", "0", true, true, S_OK, 4711, 0, "REGISTER_TEST Test.Ping.1 Scripted Test.Ping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    container.reset();
    scheduler.reset();
    Start(Config(Set(1, c.modules)));
    // The store keeps its values from one case to the next, so every case writes its own status.
    ResultsStore().SetCommonText("ntp_status", platform::Utf8ToUtf16(c.ntpStatus), kCommonText, 0);
    world.gatewayWorks = c.gatewayWorks;
    world.agentId = c.agentId;
    world.configUpdateResult = c.configUpdate;
    world.country = c.countryKnown ? "GB" : "";
    // Both the gateway answer and the stored value get the case's ID; otherwise the row with 0
    // could still find the 4711 of the row before.
    ResultsStore().SetCommonULong("agent_id", static_cast<std::uint32_t>(c.agentId), 0);
    world.ClearSent();
    {
      std::lock_guard<std::mutex> guard(logLock);
      log.clear();
    }
    const int result = Task(1).Prepare(true, scheduler.get(), true);
    EXPECT_EQ(c.result, result);
    if (c.result == 0) {
      EXPECT_TRUE(world.WasSent(c.message));
      EXPECT_TRUE(world.WasSent("RUNNING_TEST"));
      EXPECT_TRUE(world.WasSent("DISABLE_TESTNOW"));
    } else {
      EXPECT_NE(std::string::npos, Log().find(c.message)) << Log();
    }
    // Holds for the refused cases too: the forced flag is recorded even when Prepare gives up.
    EXPECT_TRUE(Task(1).StartedByUser());
  }
}

TEST_F(TestsTaskTest, ForcedRunPostsToTheUserUrlAndScheduledToTheResultsUrl) {
  Start(Config(Set(1)));
  ResultsStore().SetCommonULong("agent_id", 4711, 0);
  // Both rounds use the same task, so each address sees exactly one request while the cumulative
  // size keeps growing.
  for (bool forced : {true, false}) {
    SCOPED_TRACE(forced ? "forced" : "scheduled");
    ASSERT_EQ(0, Task(1).Prepare(forced, scheduler.get(), true));
    bool stop = false;
    EXPECT_TRUE(Task(1).Execute("Lab ISP", &stop));
    const std::string path = forced ? "/results_user" : "/results";
    EXPECT_EQ(1, lab->Count(path));
    EXPECT_EQ(forced ? "2" : "1", Cell(path, "session", "session_type"));
    EXPECT_EQ("4711.090501102030", Cell(path, "session", "agent_session_id"));
    EXPECT_EQ("GB", Cell(path, "session", "iso3166_region"));
    EXPECT_EQ("desktop", Cell(path, "session", "agent_type"));
    EXPECT_EQ("2009-05-01 10:20:30", Cell(path, "session", "gmt_time"));
    // Bytes past 32 bits: the speed module moved 5 GiB each way, the ping module 3000.
    EXPECT_EQ(std::to_string(kFiveGiB + 1000), Cell(path, "session", "test_bytes_up"));
    EXPECT_EQ(std::to_string(kFiveGiB + 2000), Cell(path, "session", "test_bytes_down"));
    EXPECT_EQ(std::to_string(2 * kFiveGiB + 3000), Cell(path, "session", "test_bytes_total"));
    EXPECT_EQ("0", Cell(path, "test.ping", "status"));
    EXPECT_EQ("0", Cell(path, "test.speed", "status"));
  }
  // Two runs of 10,737,421,240 bytes each, forced and scheduled alike, give 21,474,842,480.
  EXPECT_EQ(2 * (2 * kFiveGiB + 3000), Task(1).CumulativeUnitSize());
  // Nothing of the set stays behind for the next one.
  EXPECT_EQ(u"", ResultsStore().GetResult("session", 1, "test_bytes_total"));
}

TEST_F(TestsTaskTest, ResultsQueuedWhileTheServiceIsDownArePostedByTheNextRun) {
  Start(Config(Set(1)));
  ResultsStore().SetCommonULong("agent_id", 4711, 0);
  // Four refusals use up all attempts of one post, so its body is queued and the next run meets a
  // working service.
  lab->Control("/lab/fault?path=/results&status=503&count=4");
  ASSERT_EQ(0, Task(1).Prepare(false, scheduler.get(), true));
  bool stop = false;
  Task(1).Execute("Lab ISP", &stop);
  const long long refused = lab->Count("/results");
  EXPECT_NE(std::string::npos, Log().find("Test results queued to file for later POST retry"));

  clock.Advance(3600);
  Task(1).Execute("Lab ISP", &stop);
  // The queued body first, then the new run.
  EXPECT_EQ(refused + 2, lab->Count("/results"));
  EXPECT_NE(std::string::npos, Log().find("Successful re-POST of queued results"));
}

TEST_F(TestsTaskTest, FinishedTellsTheTrayOnlyForTheLastTask) {
  Start(Config(Set(1)));
  Task(1).Finished(scheduler.get(), false);
  EXPECT_FALSE(world.WasSent("FINISHED_TEST"));
  Task(1).Finished(scheduler.get(), true);
  // Comparing the whole list also proves the order and that the earlier call with false sent
  // nothing.
  EXPECT_EQ((std::vector<std::string>{"FINISHED_TEST", "ENABLE_TESTNOW"}), world.Sent());
}

}  // namespace
