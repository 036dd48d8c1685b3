// The sync rules over scripted exchanges (the exact offsets of the edge
// cases), and one whole sync against five lab responders.
#include "agent/maintenance/NTPSyncTask.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "LabSntp.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/CorrectedClock.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/server/DatabasePost.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "support/TempRoot.h"

namespace {

// The debug sink writes log and the tests read it, so both sides take logLock. The settings, the
// results store and the corrected clock are shared by the process, which is why each test seeds or
// resets what it checks.
class NTPSyncTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    maintenancetest::LoadFreshSettings();
    // A fatal failure inside the helper only returns from the helper, so it has to be checked here
    // before going on.
    if (HasFatalFailure()) return;
    platform::SetDebugOutputSink([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(logLock);
      log += line;
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be gone before the fixture is destroyed.
    platform::SetDebugOutputSink({});
    ProcessCorrectedClock().SetOffset(0);
  }
  std::string Log() {
    std::lock_guard<std::mutex> guard(logLock);
    return log;
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // A configuration naming servers "s1" to "s5" (or the given ones).
  void Configure(NTPSyncTask& task, const std::string& extra = "",
                 std::vector<std::string> servers = {"s1", "s2", "s3", "s4", "s5"}) {
    // The failing exchange has to be in place before OnConfigLoaded(), which syncs at once. A test
    // therefore sets its own script only after this call, and its answers are not used up by the
    // loading sync.
    WriteConfig(task, extra, servers);
    // Loading syncs at once: five failed lookups bring the rotation back to server 1.
    task.SetExchange([](const std::string&, int, double*) { return false; });
    task.OnConfigLoaded();
    ASSERT_EQ(0, task.NextServerIndex());
    std::lock_guard<std::mutex> guard(logLock);
    // Drops the five failures of the loading sync, so that a test counts only its own log lines.
    log.clear();
  }
  // Reads servers[0] to servers[4], so the list needs five entries. An empty name still gets its
  // line, such as "NTPSyncServer2=".
  void WriteConfig(NTPSyncTask& task, const std::string& extra, const std::vector<std::string>& servers) {
    std::string text = "[Task.NTPSync]\n";
    for (int i = 0; i < 5; ++i) text += "NTPSyncServer" + std::to_string(i + 1) + "=" + servers[i] + "\n";
    text += extra;
    const std::string path = root.Join("ntp.cfg");
    ASSERT_TRUE(testsupport::WriteFile(path, text));
    updater.Ini().SetPath(path.c_str());
    task.SetConfigSource(&updater);
  }

  testsupport::TempRoot root;
  CUpdater updater{"/nonexistent/QuorlaneAgent"};
  std::mutex logLock;
  std::string log;
};

// Answers by server name, in order; a missing answer is a failed lookup.
struct Script {
  std::vector<std::pair<std::string, std::optional<double>>> answers;
  std::vector<std::string> asked;
  std::size_t next = 0;
  bool operator()(const std::string& server, int, double* offset) {
    // Recorded before the script's end is checked, so a request beyond the scripted answers still
    // shows up in asked and fails the comparison.
    asked.push_back(server);
    if (next >= answers.size()) return false;
    auto [name, value] = answers[next++];
    // A wrong server name fails the test but does not stop the script: the answer is still given.
    EXPECT_EQ(name, server);
    if (!value) return false;
    *offset = *value;
    return true;
  }
};

TEST_F(NTPSyncTaskTest, PublishesOffsetsByTheRules) {
  const auto none = std::nullopt;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::optional<double>>> answers;
    std::int64_t offset;
    unsigned status;
    std::vector<std::string> asked;
  } const cases[] = {
      {"60.0 is accepted at once", {{"s1", 60.0}}, 60, 0, {"s1"}},
      {"60.5 asks the next server", {{"s1", 60.5}, {"s2", 12.3}}, 12, 0, {"s1", "s2"}},
      {"PC an hour ahead", {{"s1", -3600.0}}, -3600, 0, {"s1"}},
      {"59.9 truncates to 59", {{"s1", 59.9}}, 59, 0, {"s1"}},
      {"-0.7 truncates to 0", {{"s1", -0.7}}, 0, 0, {"s1"}},
      {"a second opinion of 500 stands", {{"s1", 480.0}, {"s2", 500.0}}, 500, 0, {"s1", "s2"}},
      {"a failed second opinion moves on from that server",
       {{"s1", 90.0}, {"s2", none}, {"s2", 3.0}}, 3, 0, {"s1", "s2", "s2"}},
      // The last good offset stays: the corrected clock does not step back to the PC clock.
      {"five failures", {{"s1", none}, {"s2", none}, {"s3", none}, {"s4", none}, {"s5", none}}, 777, 1,
       {"s1", "s2", "s3", "s4", "s5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NTPSyncTask task;
    Configure(task);
    Script script{c.answers, {}, 0};
    // Passed by reference, as the task would otherwise call a copy and script.asked would stay
    // empty here.
    task.SetExchange(std::ref(script));
    // Seeded after the task is built, because its constructor publishes offset 0. With 777 in both
    // places, a kept offset can be told from one reset to 0.
    ProcessCorrectedClock().SetOffset(777);
    ResultsStore().SetCommonInt64("NTP_offset", 777, 0);
    const bool published = task.Sync();
    EXPECT_EQ(c.status == 0, published);
    EXPECT_EQ(c.asked, script.asked);
    EXPECT_EQ(c.offset, ResultsStore().GetCommonInt64("NTP_offset"));
    EXPECT_EQ(static_cast<long>(c.status), ResultsStore().GetCommonLong("ntp_status"));
    EXPECT_EQ(c.offset, ProcessCorrectedClock().Offset());
  }
}

TEST_F(NTPSyncTaskTest, FailuresAreLoggedAsErrorsAndTheRotationGoesOn) {
  // Values the constructor must replace: 42 becomes 0 and status 0 becomes 1.
  ResultsStore().SetCommonInt64("NTP_offset", 42, 0);
  ResultsStore().SetCommonULong("ntp_status", 0, 0);
  NTPSyncTask task;  // publishes "not synchronised" until a sync succeeds
  EXPECT_EQ(0, ResultsStore().GetCommonInt64("NTP_offset"));
  EXPECT_EQ(1, ResultsStore().GetCommonLong("ntp_status"));
  Configure(task);
  Script script{{{"s1", std::nullopt}, {"s2", 1.5}, {"s3", 2.5}}, {}, 0};
  task.SetExchange(std::ref(script));

  long errorsBefore = 0;
  Settings().GetLong("CriticalLoggedFailures", &errorsBefore);
  ASSERT_TRUE(task.Sync());
  // Server s1 failed and s2 answered, so the index, which counts from 0, now points at s3.
  EXPECT_EQ(2, task.NextServerIndex());
  EXPECT_DOUBLE_EQ(1.5, task.LastOffset());
  // The next sync starts with server 3.
  ASSERT_TRUE(task.Sync());
  EXPECT_EQ((std::vector<std::string>{"s1", "s2", "s3"}), script.asked);
  // The 2.5 from s3, cut to whole seconds.
  EXPECT_EQ(2, ResultsStore().GetCommonInt64("NTP_offset"));

  const std::string text = Log();
  EXPECT_EQ(1, Count(text, "NTP lookup failed for server s1"));
  EXPECT_EQ(1, Count(text, "Using valid clock offset from s2"));
  long errorsAfter = 0;
  Settings().GetLong("CriticalLoggedFailures", &errorsAfter);
  // The failed lookup of s1 is the one counted failure in the two syncs, although both of them
  // succeeded.
  EXPECT_EQ(errorsBefore + 1, errorsAfter);
}

// With one server configured, the four empty names are neither asked nor
// logged, and a failed sync counts one logged failure and keeps the offset.
TEST_F(NTPSyncTaskTest, EmptyServerNamesAreSkippedSilently) {
  NTPSyncTask task;
  // Configure() does not fit here: its loading sync fails on purpose, while this one must succeed
  // and leave -3600 as the offset to be kept.
  WriteConfig(task, "", {"s1", "", "", "", ""});
  task.SetExchange([](const std::string&, int, double* offset) { return *offset = -3600.0, true; });
  task.OnConfigLoaded();
  ASSERT_EQ(-3600, ProcessCorrectedClock().Offset());
  // One answer is enough. If an empty name were asked, it would appear in asked as a second entry.
  Script failing{{{"s1", std::nullopt}}, {}, 0};
  task.SetExchange(std::ref(failing));
  long errorsBefore = 0;
  Settings().GetLong("CriticalLoggedFailures", &errorsBefore);
  EXPECT_FALSE(task.Sync());
  EXPECT_EQ((std::vector<std::string>{"s1"}), failing.asked);
  EXPECT_EQ(-3600, ProcessCorrectedClock().Offset());
  EXPECT_EQ(1, ResultsStore().GetCommonLong("ntp_status"));
  long errorsAfter = 0;
  Settings().GetLong("CriticalLoggedFailures", &errorsAfter);
  EXPECT_EQ(errorsBefore + 1, errorsAfter);
  EXPECT_EQ(1, Count(Log(), "NTP lookup failed")) << Log();

  // A large offset gets its second opinion from the same, only server.
  Script large{{{"s1", 3600.4}, {"s1", 3600.2}}, {}, 0};
  task.SetExchange(std::ref(large));
  EXPECT_TRUE(task.Sync());
  // The second opinion of 3600.2 is published as 3600, although it is far above 60 too.
  EXPECT_EQ(3600, ProcessCorrectedClock().Offset());
  EXPECT_EQ(0, ResultsStore().GetCommonLong("ntp_status"));
}

// Five responders on 127.0.0.1 to 127.0.0.5, one port: the first is silent,
// the second is two minutes ahead and the third agrees.
TEST_F(NTPSyncTaskTest, ConfigurationLoadSyncsAgainstLabResponders) {
  maintenancetest::LabSntp first("127.0.0.1", 0, {"--silent"});
  ASSERT_TRUE(first.Started());
  // The configuration has one NTPSyncPort for all servers, so the first responder takes a free
  // port and the others bind the same number on their own addresses.
  const int port = first.Port();
  maintenancetest::LabSntp second("127.0.0.2", port, {"--offset", "120"});
  maintenancetest::LabSntp third("127.0.0.3", port, {"--offset", "125"});
  maintenancetest::LabSntp fourth("127.0.0.4", port, {});
  ASSERT_TRUE(second.Started() && third.Started() && fourth.Started());

  NTPSyncTask task;
  WriteConfig(task, "NTPSyncPort=" + std::to_string(port) + "\n",
              {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
  // Loading runs the whole sync, so Sync() is not called. The first server times out, the second
  // answers 120, which is above 60, and the third is asked for the second opinion. Its 125 ends
  // the sync before the fourth server is reached.
  task.OnConfigLoaded();

  EXPECT_EQ(1, first.Requests());
  EXPECT_EQ(1, second.Requests());
  EXPECT_EQ(1, third.Requests());
  EXPECT_EQ(0, fourth.Requests());
  const std::int64_t offset = ResultsStore().GetCommonInt64("NTP_offset");
  // The measured offset is only close to 125: 124.998 is cut to 124 and 125.002 to 125.
  // LastOffset() keeps the fraction and is compared with a tolerance instead.
  EXPECT_TRUE(offset == 124 || offset == 125) << offset;
  EXPECT_EQ(0, ResultsStore().GetCommonLong("ntp_status"));
  EXPECT_EQ(offset, ProcessCorrectedClock().Offset());
  EXPECT_NEAR(125.0, task.LastOffset(), 0.05);
  const std::string text = Log();
  EXPECT_NE(std::string::npos,
            text.find("NTP servers used: 127.0.0.1, 127.0.0.2, 127.0.0.3, 127.0.0.4, 127.0.0.5")) << text;
  EXPECT_NE(std::string::npos, text.find("NTP clock offset is large, getting second opinion")) << text;
}

}  // namespace
