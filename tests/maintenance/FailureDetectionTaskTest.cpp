// Failure detection against the lab failure service: the report made when a
// limit is reached, its countdown, the one post with its parts, and the bound
// on what a huge log adds to it.
#include "agent/maintenance/FailureDetectionTask.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>

#include "ConfigFixture.h"
#include "agent/foundation/CConfigHandler.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "support/Process.h"

namespace {

using maintenancetest::ConfigFixture;
using testsupport::ReadFile;
using testsupport::WriteFile;

// 10 May 2026, 15:00 local time.
std::time_t TenthOfMay() {
  // Years count from 1900 and months from 0, so 4 is May. The -1 lets mktime work out whether
  // summer time applies, which keeps the hour at 15:00 local time in any zone.
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 10;
  t.tm_hour = 15;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Calls the task's Execute directly with a clock that stands still. The dates in the log file
// names are therefore known, and the countdown moves with the number of runs, not with time.
class FailureDetectionTaskTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    if (HasFatalFailure()) return;
    // The closing slash is needed because the tests append the file names directly to this path.
    logs = root.Join("logs") + "/";
    Settings().SetString("Log Path", logs, true);
    Settings().SetLong("AgentID", 4711, true);
  }

  void Configure(int maxServiceFailures, int maxFailures, int maxLogs) {
    const std::string text = "[Task.FailureDetection]\nType=1\nPeriod=1440\nResultsURL=" + lab->Url("/failure") +
                              "\nMaxServiceFailures=" + std::to_string(maxServiceFailures) +
                              "\nMaxFailures=" + std::to_string(maxFailures) +
                              "\nMaxLogs=" + std::to_string(maxLogs) + "\n";
    ASSERT_TRUE(WriteFile(CUpdater::ConfigFilePath(), text));
    ASSERT_EQ(S_OK, updater->LoadConfiguration());
    // The task is not added to the updater as a consumer, so it is given its source and told of
    // the load by hand. Calling this again gives the same task new limits.
    task.SetConfigSource(updater.get());
    task.SetClock(&clock);
    task.OnConfigLoaded();
  }
  void Run() {
    bool stop = false;
    EXPECT_TRUE(task.Execute("isp", &stop));
  }
  // Part `index` of the latest failure report: its content, name and file name.
  std::string Part(int index, std::string* name, std::string* fileName = nullptr) {
    int status = 0;
    std::string content = lab->Control("/lab/requests/last?path=/failure&what=part&index=" + std::to_string(index),
                                       &status, name, "X-Lab-Part-Name");
    // Each request hands back one header, so the file name takes a second request for the same
    // part.
    if (fileName) {
      lab->Control("/lab/requests/last?path=/failure&what=part&index=" + std::to_string(index), nullptr, fileName,
                   "X-Lab-Part-Filename");
    }
    // The marker keeps a part that does not exist apart from one that is empty, as an empty log
    // file gives.
    return status == 200 ? content : "<no part " + std::to_string(index) + ">";
  }

  platform::ManualClock clock{TenthOfMay()};
  FailureDetectionTask task;
  std::string logs;
};

TEST_F(FailureDetectionTaskTest, BothLimitsMakeOneReportPostedOnceAfterItsDays) {
  // Four logs counted back from 10 May cover the 10th, 9th, 8th and 7th, so the file of the 6th
  // must stay out.
  Configure(1, 5, 4);
  // Every log file begins with an empty line and ends its lines with CR LF;
  // the seventh is missing and the ninth empty.
  const std::string eighth = "\r\n08/05/2026 10:00:00 Scheduler : eighth\r\n";
  const std::string tenth = "\r\n10/05/2026 09:00:00 NTPSyncTask : tenth\r\n";
  ASSERT_TRUE(WriteFile(logs + "AG 2026-05-06.lgf", "\r\ntoo old\r\n"));
  ASSERT_TRUE(WriteFile(logs + "AG 2026-05-08.lgf", eighth));
  ASSERT_TRUE(WriteFile(logs + "AG 2026-05-09.lgf", ""));
  ASSERT_TRUE(WriteFile(logs + "AG 2026-05-10.lgf", tenth));
  Settings().SetLong("ServiceRestart", 2, true);
  Settings().SetLong("CriticalLoggedFailures", 9, true);
  // Set above zero so that the reset after a successful post can be seen.
  Settings().SetLong("CriticalPOSTFailures", 3, true);

  Run();
  EXPECT_NE(std::string::npos, Log().find("Service Error Found"));
  EXPECT_NE(std::string::npos, Log().find("Multiple Errors Found"));
  // Making the report clears both counters and marks it as waiting; nothing is posted in this run.
  EXPECT_EQ(0, Setting("ServiceRestart"));
  EXPECT_EQ(0, Setting("CriticalLoggedFailures"));
  EXPECT_EQ(1, Setting("LogAvailableForPosting"));
  const long days = Setting("DaysToPost");
  // The wait depends on the agent number alone, so the test can work it out again.
  EXPECT_EQ(FailureDetectionTask::DrawDaysToPost(4711), days);
  const std::string report = ReadFile(task.ReportFilePath());
  EXPECT_EQ(task.BuildReport(clock.Now()), report);

  // While the report waits, the counters are not looked at.
  Settings().SetLong("ServiceRestart", 7, true);
  // Each waiting run takes one day off. A draw of 3 would leave 2, 1 and 0 without a post, and
  // only the run that finds 0 posts the report.
  for (long run = 0; run < days; ++run) {
    Run();
    EXPECT_EQ(days - run - 1, Setting("DaysToPost"));
  }
  EXPECT_EQ(7, Setting("ServiceRestart"));
  EXPECT_EQ(0, lab->Count("/failure"));
  EXPECT_EQ(report, ReadFile(task.ReportFilePath()));

  Run();
  ASSERT_EQ(1, lab->Count("/failure"));
  // The body is the stored file byte for byte, not a report built again at posting time.
  EXPECT_EQ(report, lab->LastBody("/failure"));
  EXPECT_NE(std::string::npos, lab->LastHeaders("/failure").find("multipart/form-data; boundary=ABC123"));
  EXPECT_EQ(1, lab->LastDigestOk("/failure"));
  std::string name;
  std::string fileName;
  EXPECT_EQ("4711", Part(0, &name));
  EXPECT_EQ("agent", name);
  // The oldest day first, the missing one left out; the part's content is
  // the file between its leading empty line and the boundary's line end.
  EXPECT_EQ(eighth.substr(2, eighth.size() - 4), Part(1, &name, &fileName));
  EXPECT_EQ("AG 2026-05-08.lgf", name);
  EXPECT_EQ("AG 2026-05-08.lgf", fileName);
  EXPECT_EQ("", Part(2, &name));
  EXPECT_EQ("AG 2026-05-09.lgf", name);
  EXPECT_EQ(tenth.substr(2, tenth.size() - 4), Part(3, &name));
  EXPECT_EQ("AG 2026-05-10.lgf", name);
  // Part 0 is the agent number and parts 1 to 3 are the logs that exist, so there is no fourth.
  EXPECT_EQ("<no part 4>", Part(4, &name));
  EXPECT_NE(std::string::npos, Log().find("Successful POST of Log Files"));
  EXPECT_EQ(0, Setting("CriticalPOSTFailures"));
  EXPECT_EQ(0, Setting("LogAvailableForPosting"));
  EXPECT_FALSE(platform::paths::PathExists(task.ReportFilePath()));

  // Idle again: the counter left at 7 makes the next report.
  Run();
  EXPECT_EQ(0, Setting("ServiceRestart"));
  EXPECT_EQ(1, Setting("LogAvailableForPosting"));
}

TEST_F(FailureDetectionTaskTest, ReportOnlyWhenAWatchedLimitIsReached) {
  struct Case {
    long serviceRestart, loggedFailures;
    int maxServiceFailures, maxFailures;
    bool report;
    long serviceRestartAfter, loggedFailuresAfter;
  };
  const Case cases[] = {
      {1, 0, 1, 5, true, 0, 0},    // a restart at a limit of 1
      {0, 5, 1, 5, true, 0, 0},    // errors at their limit
      {0, 4, 1, 5, false, 0, 4},   // below both
      {3, 2, 0, 0, false, 3, 2},   // limits not configured: nothing is watched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.serviceRestart << "/" << c.maxServiceFailures << " " << c.loggedFailures
                                    << "/" << c.maxFailures);
    Configure(c.maxServiceFailures, c.maxFailures, 1);
    // The flag and the file of the previous case are removed, since a waiting report would keep
    // the task from looking at the counters.
    Settings().SetLong("LogAvailableForPosting", 0, true);
    ::unlink(task.ReportFilePath().c_str());
    Settings().SetLong("ServiceRestart", c.serviceRestart, true);
    Settings().SetLong("CriticalLoggedFailures", c.loggedFailures, true);
    Run();
    EXPECT_EQ(c.report ? 1 : 0, Setting("LogAvailableForPosting"));
    EXPECT_EQ(c.report, platform::paths::FileExists(task.ReportFilePath()));
    // Below the limits the counters keep their values, so failures add up from run to run until a
    // limit is reached.
    EXPECT_EQ(c.serviceRestartAfter, Setting("ServiceRestart"));
    EXPECT_EQ(c.loggedFailuresAfter, Setting("CriticalLoggedFailures"));
  }
}

TEST_F(FailureDetectionTaskTest, FailedPostLosesTheReportAndCounts) {
  Configure(1, 5, 1);
  // The smallest report, just the closing boundary, put in place by hand. With the flag set and no
  // days left, the next run posts it.
  ASSERT_TRUE(WriteFile(task.ReportFilePath(), "--ABC123--\r\n"));
  Settings().SetLong("LogAvailableForPosting", 1, true);
  Settings().SetLong("DaysToPost", 0, true);
  Settings().SetLong("CriticalPOSTFailures", 2, true);
  lab->Control("/lab/fault?path=/failure&status=500");
  Run();
  // One attempt only: the report is deleted although the post failed, and the failure count goes
  // from 2 to 3.
  EXPECT_EQ(1, lab->Count("/failure"));
  EXPECT_NE(std::string::npos, Log().find("Failed to POST Log Files"));
  EXPECT_EQ(3, Setting("CriticalPOSTFailures"));
  EXPECT_EQ(0, Setting("LogAvailableForPosting"));
  EXPECT_FALSE(platform::paths::PathExists(task.ReportFilePath()));
}

TEST_F(FailureDetectionTaskTest, HugeLogIsCappedAndTheReportSaysSo) {
  Configure(1, 1, 2);
  // A sparse gigabyte whose last line is what the makers need to see.
  const std::string huge = logs + "AG 2026-05-10.lgf";
  const std::string lastLine = "10/05/2026 14:59:59 Scheduler : the last line\r\n";
  const std::uint64_t size = 1ull << 30;
  ASSERT_TRUE(WriteFile(huge, ""));
  // The file is extended without writing data, to the full size less the last line. Appending that
  // line then brings it to exactly 1073741824 bytes, the figure expected in the note below.
  ASSERT_EQ(0, ::truncate(huge.c_str(), static_cast<off_t>(size - lastLine.size())));
  {
    FILE* file = std::fopen(huge.c_str(), "ab");
    ASSERT_NE(nullptr, file);
    std::fwrite(lastLine.data(), 1, lastLine.size(), file);
    std::fclose(file);
  }
  const std::string small = "\r\n09/05/2026 10:00:00 Scheduler : the day before\r\n";
  ASSERT_TRUE(WriteFile(logs + "AG 2026-05-09.lgf", small));
  Settings().SetLong("CriticalLoggedFailures", 1, true);

  // This figure is the highest memory use so far and never falls, so the difference shows only
  // what the run adds to the peak.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  Run();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // Peak memory (KiB) grows by far less than the log's size.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024);

  const std::string report = ReadFile(task.ReportFilePath());
  // The extra 4096 bytes leave room for the small log, the part headers and the note.
  EXPECT_LE(report.size(), FailureDetectionTask::kMaxLogBytes + 4096);
  // Skips the drawn wait so that the next run posts.
  Settings().SetLong("DaysToPost", 0, true);
  Run();
  ASSERT_EQ(1, lab->Count("/failure"));
  std::string name;
  // The smaller log of the day before comes first and is sent whole.
  EXPECT_EQ(small.substr(2, small.size() - 4), Part(1, &name));
  const std::string part = Part(2, &name);
  EXPECT_EQ("AG 2026-05-10.lgf", name);
  EXPECT_EQ(0u, part.find("*** Log file of 1073741824 bytes: only its last ")) << part.substr(0, 200);
  EXPECT_LE(part.size(), FailureDetectionTask::kMaxLogBytes + 200);
  // Together with the upper bound this shows that the cap is nearly filled, so the log is not cut
  // shorter than it needs to be.
  EXPECT_GT(part.size(), FailureDetectionTask::kMaxLogBytes - 200);
  // The line's own CR LF is missing from the part, because the line end before a boundary belongs
  // to the boundary.
  EXPECT_EQ(lastLine.substr(0, lastLine.size() - 2), part.substr(part.size() - (lastLine.size() - 2)));
}

TEST(FailureDetectionDraw, DaysToPostIsOneToFiveAndFollowsTheAgent) {
  std::set<long> seen;
  for (long agent = 0; agent < 200; ++agent) {
    const long days = FailureDetectionTask::DrawDaysToPost(agent);
    ASSERT_GE(days, 1);
    ASSERT_LE(days, 5);
    // A second call with the same number must agree, so the draw may not depend on a random state.
    EXPECT_EQ(days, FailureDetectionTask::DrawDaysToPost(agent));
    seen.insert(days);
  }
  // With every value between 1 and 5, five different ones mean that each length of wait occurs.
  EXPECT_EQ(5u, seen.size());  // the agents' uploads are spread
}

TEST(FailureDetectionDates, LogFilesAreNamedByLocalCalendarDay) {
  std::tm march{};
  march.tm_year = 2024 - 1900;
  march.tm_mon = 2;
  march.tm_mday = 1;
  march.tm_hour = 0;
  // Half past midnight is a deliberate edge: a name made from UTC could fall on the day before in
  // zones east of it.
  march.tm_min = 30;
  march.tm_isdst = -1;
  const std::time_t firstOfMarch = std::mktime(&march);
  EXPECT_EQ("AG 2024-03-01.lgf", FailureDetectionTask::LogFileName(firstOfMarch, 0));
  EXPECT_EQ("AG 2024-02-29.lgf", FailureDetectionTask::LogFileName(firstOfMarch, 1));
  // From 1 March 2024, 29 days back is 1 February, because of the leap year, and 60 days back is 1
  // January. The 61st step therefore crosses into 2023.
  EXPECT_EQ("AG 2023-12-31.lgf", FailureDetectionTask::LogFileName(firstOfMarch, 61));
}

}  // namespace
