// The results spool against the lab web services: outages of several test
// sets, refused bodies, the age and size limits, the upgrade from the single
// queue file, and the single-slot behaviour when the spool is off.
#include <gtest/gtest.h>
#include <unistd.h>


#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LabWebServices.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CUpdater.h"
#include "agent/server/CResultsPoster.h"
#include "agent/server/CResultsSpool.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using servertest::LabWebServices;
using Outcome = CResultsPoster::PostOutcome;
using Retry = CResultsPoster::RetryOutcome;

constexpr std::time_t kDay = 24 * 60 * 60;
constexpr std::time_t kStart = 1796000000;  // 2026-11-29
const std::string kProbe = std::string(QUORLANE_BIN_DIR) + "/spool_probe";

class ResultsSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings().Reset();
    Settings().SetLong("MD5Check", 3);
    CWebAccess::ResetMD5CheckForTests();
    ASSERT_TRUE(servertest::InstallAgentSalt());
    ResultsStore().ClearTable("");
    lab_ = std::make_unique<LabWebServices>(root_.path());
    ASSERT_TRUE(lab_->Started());
    platform::SetDebugOutputSink([this](const std::string& line) {
      std::lock_guard<std::mutex> hold(logLock_);
      log_ += line;
    });
    platform::SetProcessClock(&clock_);
    SetSpoolDays("7");
  }
  void TearDown() override {
    platform::SetProcessClock(nullptr);
    platform::SetDebugOutputSink({});
    lab_.reset();
    ResultsStore().ClearTable("");
    Settings().Reset();
  }

  // "" leaves the key out of the configuration.
  void SetSpoolDays(const std::string& days) {
    const std::string file = root_.Join("spool.cfg");
    ASSERT_TRUE(testsupport::WriteFile(
        file, "[Scheduler]\r\nIdleCPU%=80\r\n" + (days.empty() ? "" : "ResultsSpoolDays=" + days + "\r\n")));
    config_.Ini().SetPath(file.c_str());
  }
  // Each set has its own session id, as the agent's clock gives it.
  void FillSet(int number) {
    ResultsStore().SetResult("session", 1, "agent_id", u"4714", false);
    ResultsStore().SetResult("session", 1, "agent_session_id",
                             platform::Utf8ToUtf16("4714." + std::to_string(clock_.Now()) + "." + std::to_string(number)),
                             false);
    ResultsStore().SetResultLong("session", 1, "set_no", number, false);
    ResultsStore().SetResult("session", 1, "isp", u"O'Brien Net", false);
    ResultsStore().SetResultLong("Test.Ping", 1, "avg_ms", 20 + number, false);
  }
  std::unique_ptr<CResultsPoster> Poster() {
    auto poster = std::make_unique<CResultsPoster>(root_.Join("results.txt"));
    poster->SetAttemptPauseMs(10);
    poster->SetConfigSource(&config_);
    return poster;
  }
  // One scheduled test set: the queued re-post first, then the set's own post.
  Outcome RunSet(CResultsPoster& poster, int number) {
    poster.RetryQueuedResults(Url());
    FillSet(number);
    return poster.PostResults(Url(), "", false, clock_.Now(), clock_.Now() + 60);
  }
  // The set numbers the results service took, in arrival order.
  std::string Accepted() const {
    return lab_->Control("/lab/requests/cells?path=/results&table=session&row=1&column=set_no&status=200");
  }
  std::vector<std::string> Spooled(const char* sub = "") const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(CResultsPoster::SpoolFolder() + sub, error)) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Log() {
    std::lock_guard<std::mutex> hold(logLock_);
    return log_;
  }
  long Failures() {
    long failures = -1;
    Settings().GetLong("CriticalPOSTFailures", &failures);
    return failures;
  }
  static std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string Url() const { return "127.0.0.1:" + std::to_string(lab_->HttpPort()) + "/results"; }
  std::string UserUrl() const { return "127.0.0.1:" + std::to_string(lab_->HttpPort()) + "/results_user"; }

  testsupport::TempRoot root_;
  std::unique_ptr<LabWebServices> lab_;
  platform::ManualClock clock_{kStart};
  CUpdater config_{"/nonexistent/QuorlaneAgent"};
  std::mutex logLock_;
  std::string log_;
};

TEST_F(ResultsSpoolTest, FiveSetsOfAnOutageArriveOnceEachOldestFirst) {
  auto poster = Poster();
  lab_->Control("/lab/fault?path=/results&status=503");
  for (int set = 1; set <= 5; ++set) {
    EXPECT_EQ(RunSet(*poster, set), Outcome::Queued) << set;
    clock_.Advance(4 * 60 * 60);
  }
  EXPECT_EQ(Spooled().size(), 5u);
  EXPECT_FALSE(fs::exists(root_.Join("results.txt")));
  EXPECT_EQ(Occurrences(Log(), "Test results queued to file for later POST retry"), 5u);
  // Each run after the first tried the oldest body once and stopped there.
  EXPECT_EQ(lab_->Count("/results"), 5 * 4 + 4);
  EXPECT_EQ(Failures(), 4);

  lab_->Control("/lab/fault/clear?path=/results");
  EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::Reposted);
  EXPECT_EQ(Accepted(), "1\n2\n3\n4\n5\n");
  EXPECT_TRUE(Spooled().empty());
  EXPECT_EQ(Failures(), 0);
  EXPECT_EQ(Occurrences(Log(), "Successful re-POST of queued results"), 5u);
  EXPECT_EQ(lab_->LastDigestOk("/results"), 1);

  // Nothing is left to post twice.
  EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::NothingQueued);
  EXPECT_EQ(Accepted(), "1\n2\n3\n4\n5\n");
}

TEST_F(ResultsSpoolTest, WeekLongOutageDropsWhatAgedAndPostsTenPerRun) {
  auto poster = Poster();
  lab_->Control("/lab/fault?path=/results&status=500");
  // Two sets a day for nine days.
  for (int set = 1; set <= 18; ++set) {
    ASSERT_EQ(RunSet(*poster, set), Outcome::Queued) << set;
    clock_.Advance(kDay / 2);
  }
  // Now is day 9: sets 1 to 4 (days 0 and 1) are more than seven days old.
  lab_->Control("/lab/fault/clear?path=/results");
  EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::Reposted);
  EXPECT_EQ(Occurrences(Log(), "are older than 7 days and are dropped"), 4u);
  EXPECT_EQ(Accepted(), "5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n");
  EXPECT_EQ(Spooled().size(), 4u);

  clock_.Advance(kDay / 2);
  EXPECT_EQ(RunSet(*poster, 19), Outcome::Posted);
  EXPECT_EQ(Accepted(), "5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n");
  EXPECT_TRUE(Spooled().empty());
}

TEST_F(ResultsSpoolTest, ClientErrorsAreSetAsideOtherFailuresWaitInOrder) {
  struct Case {
    const char* fault;
    bool rejected;
  };
  const Case cases[] = {
      {"status=400", true},  {"status=404", true},  {"status=403", true},  {"status=408", false},
      {"status=429", false}, {"status=500", false}, {"status=503", false}, {"drop=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    fs::remove_all(CResultsPoster::SpoolFolder());
    lab_->Control("/lab/fault/clear");
    auto poster = Poster();
    lab_->Control("/lab/fault?path=/results&status=503&count=9");
    const std::string before = Accepted();
    ASSERT_EQ(RunSet(*poster, 1), Outcome::Queued);
    clock_.Advance(60);
    ASSERT_EQ(RunSet(*poster, 2), Outcome::Queued);  // its re-post of set 1 fails too
    clock_.Advance(60);

    lab_->Control(std::string("/lab/fault?path=/results&count=1&") + c.fault);
    const long long posts = lab_->Count("/results");
    EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::Failed);
    if (c.rejected) {
      EXPECT_EQ(Spooled(CResultsSpool::kRejectedName).size(), 1u);
      EXPECT_EQ(Accepted(), before + "2\n");
      EXPECT_NE(Log().find("Queued results refused by the results service"), std::string::npos);
    } else {
      // Stopped at the first failure: set 2 was not tried, both wait.
      EXPECT_EQ(lab_->Count("/results"), posts + 1);
      EXPECT_EQ(Spooled().size(), 2u);
      EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::Reposted);
      // A body stored before the connection dropped is stored once all the same.
      EXPECT_EQ(Accepted().substr(before.size()), "1\n2\n");
    }
    EXPECT_TRUE(Spooled().empty());
  }
}

TEST_F(ResultsSpoolTest, SizeCapDropsRejectedThenOldestAndIgnoresCutShortWrites) {
  CReporter log;
  log.SetName("SpoolTest");
  CResultsSpool spool(CResultsPoster::SpoolFolder(), log);
  const std::string nineMb(9u * 1024 * 1024, 'x');
  ASSERT_TRUE(spool.Add(nineMb, kStart));
  std::string movedTo;
  ASSERT_TRUE(spool.Reject(spool.List().front(), &movedTo));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(spool.Add(nineMb + std::to_string(i), kStart + i));
  // A write that never reached its rename.
  const std::string leftover = spool.Folder() + CResultsSpool::NameFor(kStart + 9, 0) + ".Ab12Cd";
  ASSERT_TRUE(testsupport::WriteFile(leftover, "partial"));

  spool.Prune(7, kStart + 10);  // 54 MB: the rejected body goes
  EXPECT_TRUE(Spooled(CResultsSpool::kRejectedName).empty());
  EXPECT_EQ(spool.List().size(), 5u);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(Occurrences(Log(), "the spool holds more than 50 MB"), 1u);

  ASSERT_TRUE(spool.Add(nineMb + "6", kStart + 6));
  spool.Prune(7, kStart + 10);  // 54 MB again: the oldest spooled body goes
  std::vector<CResultsSpool::Entry> left = spool.List();
  ASSERT_EQ(left.size(), 5u);
  EXPECT_EQ(left.front().name, CResultsSpool::NameFor(kStart + 2, 0));
  std::string body;
  ASSERT_TRUE(spool.Read(left.back(), &body, CResultsPoster::kMaxQueueBytes));
  EXPECT_EQ(body, nineMb + "6");
}

TEST_F(ResultsSpoolTest, UpgradeTakesTheQueueFileIntoTheSpoolAsItsOldest) {
  FillSet(0);
  const std::string oldBody = ResultsStore().BuildPostBody();
  ResultsStore().ClearTable("");
  ASSERT_TRUE(testsupport::WriteFile(root_.Join("results.txt"), oldBody));
  const auto queued = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(root_.Join("results.txt"), queued);
  clock_.Set(std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(queued)) + kDay / 2);
  auto poster = Poster();

  // Still down: the old body and the new set wait in the spool.
  lab_->Control("/lab/fault?path=/results&status=503");
  EXPECT_EQ(RunSet(*poster, 1), Outcome::Queued);
  EXPECT_EQ(fs::file_size(root_.Join("results.txt")), 0u);
  EXPECT_EQ(Spooled().size(), 2u);

  lab_->Control("/lab/fault/clear?path=/results");
  EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::Reposted);
  EXPECT_EQ(Accepted(), "0\n1\n");
  EXPECT_TRUE(Spooled().empty());
}

TEST_F(ResultsSpoolTest, SpoolOffKeepsTheSingleQueueFile) {
  for (const char* days : {"", "0", "-2"}) {
    SCOPED_TRACE(std::string("ResultsSpoolDays=") + days);
    SetSpoolDays(days);
    auto poster = Poster();
    lab_->Control("/lab/fault?path=/results&status=503");
    FillSet(1);
    ASSERT_EQ(RunSet(*poster, 1), Outcome::Queued);
    FillSet(2);
    const std::string second = ResultsStore().BuildPostBody();
    ASSERT_EQ(RunSet(*poster, 2), Outcome::Queued);
    // The newer set replaced the older one, which had its one retry.
    EXPECT_EQ(testsupport::ReadFile(root_.Join("results.txt")), "Destination: " + Url() + "\n" + second);
    EXPECT_FALSE(fs::exists(CResultsPoster::SpoolFolder()));

    lab_->Control("/lab/fault/clear?path=/results");
    EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::Reposted);
    EXPECT_EQ(lab_->LastBody("/results"), second);
    EXPECT_EQ(fs::file_size(root_.Join("results.txt")), 0u);
    fs::remove(root_.Join("results.txt"));
  }
}

// The probe reads the data folder's configuration, as the agent does.
bool ConfigureProbe(bool spool = true) {
  return testsupport::WriteFile(platform::paths::DataFolder() + CUpdater::kConfigFileName,
                                std::string("[Scheduler]\r\nResultsSpoolDays=") + (spool ? "7" : "0") + "\r\n");
}

TEST_F(ResultsSpoolTest, KillDuringRepostLosesNothingAndRepeatsAtMostTheBodyInFlight) {
  ASSERT_TRUE(ConfigureProbe());
  clock_.Set(std::time(nullptr) - 3600);
  auto poster = Poster();
  lab_->Control("/lab/fault?path=/results&status=503");
  for (int set = 1; set <= 5; ++set) {
    ASSERT_EQ(RunSet(*poster, set), Outcome::Queued);
    clock_.Advance(60);
  }

  // The service holds its answer to the first re-post; the agent dies meanwhile.
  lab_->Control("/lab/fault?path=/results&delay_ms=3000&count=1");
  const long long before = lab_->Count("/results");
  {
    testsupport::Child probe({kProbe, "repost", Url()});
    for (int i = 0; i < 200 && lab_->Count("/results") == before; ++i) platform::SleepMs(50);
    ASSERT_EQ(lab_->Count("/results"), before + 1);
    probe.Signal(SIGKILL);
    ASSERT_TRUE(probe.Wait(10000));
  }
  EXPECT_EQ(Spooled().size(), 5u);

  testsupport::ProcessResult again = testsupport::Run({kProbe, "repost", Url()});
  EXPECT_NE(again.out.find("repost Reposted\nleft 0\n"), std::string::npos) << again.out << again.err;
  // The held answer still comes: the body in flight is the only one that
  // arrives twice, and the service stores it once.
  std::string sets;
  for (int i = 0; i < 200 && Occurrences(sets, " 2\n") == 0; ++i) {
    platform::SleepMs(50);
    sets = lab_->Control("/lab/sets");
  }
  EXPECT_EQ(Accepted(), "1\n2\n3\n4\n5\n");
  EXPECT_EQ(Occurrences(sets, " 2\n"), 1u) << sets;
  EXPECT_EQ(Occurrences(sets, " 1\n"), 4u) << sets;
}

TEST_F(ResultsSpoolTest, FullDiskLosesOnlyTheSetThatCouldNotBeWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a small tmpfs in a mount namespace";
  ASSERT_TRUE(ConfigureProbe());
  // Three sets of four attempts, two failed re-posts between them; then the service is back.
  lab_->Control("/lab/fault?path=/results&status=503&count=14");
  // Room for two sets of about 6 kB (two pages each).
  testsupport::ProcessResult run = testsupport::Run({kProbe, "outage", Url(), "3"}, {"SPOOL_PROBE_TMPFS=16k"});
  if (run.exitCode == 77) GTEST_SKIP() << run.out;
  EXPECT_EQ(run.out, "set 1 Queued\nset 2 Queued\nset 3 QueueFailed\nrepost Reposted\nleft 0\n") << run.err;
  EXPECT_NE(run.err.find("Cannot write queued results"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("error 112"), std::string::npos) << run.err;
  EXPECT_EQ(Accepted(), "1\n2\n");
}

TEST_F(ResultsSpoolTest, NewSetJoinsTheEndOfTheBacklog) {
  auto poster = Poster();
  lab_->Control("/lab/fault?path=/results&status=503");
  for (int set = 1; set <= 11; ++set) {
    ASSERT_EQ(RunSet(*poster, set), Outcome::Queued) << set;
    clock_.Advance(60 * 60);
  }
  lab_->Control("/lab/fault/clear?path=/results");
  // Ten re-posts at the start of the set, then the eleventh, then the new one.
  EXPECT_EQ(RunSet(*poster, 12), Outcome::Posted);
  EXPECT_EQ(Accepted(), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
  EXPECT_TRUE(Spooled().empty());
}

TEST_F(ResultsSpoolTest, UserStartedSetIsRepostedToTheUserAddress) {
  int number = 0;
  for (const char* days : {"7", "0"}) {
    SCOPED_TRACE(std::string("ResultsSpoolDays=") + days);
    SetSpoolDays(days);
    auto poster = Poster();
    lab_->Control("/lab/fault?path=/results_user&status=503");
    FillSet(++number);
    ASSERT_EQ(poster->PostResults(Url(), UserUrl(), true, clock_.Now(), clock_.Now() + 60), Outcome::Queued);
    lab_->Control("/lab/fault/clear");
    const std::string before =
        lab_->Control("/lab/requests/cells?path=/results_user&table=session&row=1&column=set_no&status=200");

    EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::Reposted);
    EXPECT_EQ(lab_->Count("/results"), 0);
    EXPECT_EQ(lab_->Control("/lab/requests/cells?path=/results_user&table=session&row=1&column=set_no&status=200"),
              before + std::to_string(number) + "\n");
    clock_.Advance(60);
  }
}

TEST_F(ResultsSpoolTest, DroppedAnswerAfterTheServiceStoredTheSetIsStoredOnce) {
  auto poster = Poster();
  lab_->Control("/lab/fault?path=/results&drop=1&count=3");
  EXPECT_EQ(RunSet(*poster, 1), Outcome::Posted);
  EXPECT_EQ(lab_->Count("/results"), 4);
  EXPECT_EQ(Accepted(), "1\n");
  EXPECT_EQ(lab_->Control("/lab/sets"), "/results 4714 4714." + std::to_string(clock_.Now()) + ".1 4\n");
  EXPECT_TRUE(Spooled().empty());
}

// Files in the queue that are no results body are moved aside, never posted,
// and a huge one is not read: with the spool on and off.
TEST_F(ResultsSpoolTest, GarbageAndOversizedBodiesAreSetAsideNeverPosted) {
  CReporter log;
  log.SetName("SpoolTest");
  CResultsSpool spool(CResultsPoster::SpoolFolder(), log);
  ASSERT_TRUE(spool.Add(std::string("\x7f" "ELF\x02\x01 garbage\n", 15), kStart));
  ASSERT_TRUE(spool.Add("type=session&session.columns=isp&session.data=%27x%27", kStart + 1));  // no agent id
  ASSERT_TRUE(spool.Add("type=session&session.columns=agent_id&session.data=%2712%27", kStart + 2));
  fs::resize_file(spool.List().back().path, 40ull * 1024 * 1024);  // sparse: no disk used
  FillSet(1);
  ASSERT_TRUE(spool.Add(ResultsStore().BuildPostBody(), kStart + 3));
  ResultsStore().ClearTable("");
  clock_.Set(kStart + 60);

  auto poster = Poster();
  EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::Unreadable);
  EXPECT_EQ(lab_->Count("/results"), 1);
  EXPECT_EQ(Accepted(), "1\n");
  EXPECT_TRUE(Spooled().empty());
  EXPECT_EQ(Spooled(CResultsSpool::kRejectedName).size(), 3u);
  EXPECT_EQ(Occurrences(Log(), "hold no results body: set aside as"), 2u) << Log();
  EXPECT_EQ(Occurrences(Log(), "are larger than any results body: set aside as"), 1u) << Log();

  SetSpoolDays("0");
  const std::string queue = root_.Join("results.txt");
  ASSERT_TRUE(testsupport::WriteFile(queue, "Destination: " + Url() + "\nnot a body at all"));
  EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::Unreadable);
  EXPECT_EQ(lab_->Count("/results"), 1);
  EXPECT_EQ(testsupport::ReadFile(queue + ".rejected"), "Destination: " + Url() + "\nnot a body at all");
  EXPECT_EQ(Occurrences(Log(), "hold no results body: set aside as"), 3u) << Log();
}

// The probe is killed at each step of a set's post, with the spool on and off;
// the next set's run posts what it left. The service stores every set once and
// sees at most the body in flight twice.
TEST_F(ResultsSpoolTest, KillAtEachStepOfAPostLosesNoSet) {
  struct Step {
    const char* name;
    const char* fault;   // of the killed run's post
    const char* killAt;  // the log line it dies on; none: killed while the service holds its answer
  };
  const Step steps[] = {
      {"kept, before the service took it", "status=503&count=1", "Test results failed to POST, attempt 1 of 4"},
      {"during an attempt", "delay_ms=3000&count=1", nullptr},
      {"after the answer", nullptr, "Test results successfully posted"},
  };
  int number = 100;
  for (bool spoolOn : {true, false}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + (spoolOn ? ", spool on" : ", spool off"));
      ASSERT_TRUE(ConfigureProbe(spoolOn));
      fs::remove_all(CResultsPoster::SpoolFolder());
      fs::remove(platform::paths::DataFolder() + "results.txt");
      lab_->Control("/lab/fault/clear");
      if (step.fault) lab_->Control(std::string("/lab/fault?path=/results&") + step.fault);
      const std::string killed = std::to_string(++number);
      const std::string next = std::to_string(++number);

      std::vector<std::string> env;
      if (step.killAt) env.push_back(std::string("SPOOL_PROBE_KILL_AT=") + step.killAt);
      const long long before = lab_->Count("/results");
      {
        testsupport::Child probe({kProbe, "set", Url(), UserUrl(), killed}, env);
        if (!step.killAt) {
          for (int i = 0; i < 200 && lab_->Count("/results") == before; ++i) platform::SleepMs(50);
          ASSERT_EQ(lab_->Count("/results"), before + 1);
          probe.Signal(SIGKILL);
        }
        testsupport::ProcessResult result;
        ASSERT_TRUE(probe.Wait(30000, &result));
        ASSERT_EQ(result.signal, SIGKILL) << probe.Out() << probe.Err();
      }

      lab_->Control("/lab/fault/clear");
      testsupport::ProcessResult again = testsupport::Run({kProbe, "set", Url(), UserUrl(), next});
      EXPECT_EQ(again.out, "set " + next + " Posted\nrepost NothingQueued\nleft 0\n") << again.err;
      const std::string sets = lab_->Control("/lab/sets");
      const std::string killedSet = "/results 4714 4714." + killed + " ";
      const bool onceOrTwice = Occurrences(sets, killedSet + "1\n") + Occurrences(sets, killedSet + "2\n") == 1;
      EXPECT_TRUE(onceOrTwice) << sets;
      EXPECT_EQ(Occurrences(sets, " 4714." + killed + " "), 1u) << sets;
      EXPECT_EQ(Occurrences(sets, "/results 4714 4714." + next + " 1\n"), 1u) << sets;
      EXPECT_EQ(platform::paths::FileSize(platform::paths::DataFolder() + "results.txt"), 0u);
    }
  }
}

}  // namespace
