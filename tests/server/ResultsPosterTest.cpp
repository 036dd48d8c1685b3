// Posting a test set's results: retries, the queue file and its one re-post.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "LabPostFixture.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/server/CResultsPoster.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "support/TempRoot.h"

namespace {

using servertest::LabWebServices;
using Outcome = CResultsPoster::PostOutcome;
using Retry = CResultsPoster::RetryOutcome;

// Drives a CResultsPoster against a lab web service on the loopback address and checks each
// outcome from four sides: the returned enum, the requests the service counted, the log and the
// queue file. A test fills the shared ResultsStore, programs any faults through the lab's control
// address, then posts or retries. Request counts add up within a test, so later expectations
// include earlier attempts. The body must be captured before posting, because posting clears the
// set's tables whatever the outcome.
class ResultsPosterTest : public servertest::LabPostFixture {
 protected:
  // The apostrophe in isp has to survive quoting and URL encoding, and Test.Ping gets two rows so
  // that the body covers more than one row per table.
  static void FillSet() {
    ResultsStore().SetResult("session", 1, "agent_id", u"12", false);
    ResultsStore().SetResult("session", 1, "isp", u"O'Brien Net", false);
    ResultsStore().SetResultLong("Test.Ping", 1, "avg_ms", 20, false);
    ResultsStore().SetResultLong("Test.Ping", 2, "avg_ms", 25, false);
  }
  std::string Url() const { return "127.0.0.1:" + std::to_string(lab_->HttpPort()) + "/results"; }
  std::string UserUrl() const { return "127.0.0.1:" + std::to_string(lab_->HttpPort()) + "/results_user"; }
  // The short pause keeps tests that go through all four attempts fast.
  std::unique_ptr<CResultsPoster> Poster(const std::string& queueFile) {
    auto poster = std::make_unique<CResultsPoster>(queueFile);
    poster->SetAttemptPauseMs(10);
    return poster;
  }
};

TEST_F(ResultsPosterTest, PostsTheStoreAndClearsOnlyTheSetTables) {
  FillSet();
  ResultsStore().SetResult("env", 1, "os", u"Debian", false);
  const std::string body = ResultsStore().BuildPostBody();
  auto poster = Poster(root_.Join("results.txt"));

  // 1799 seconds is the longest run still accepted; the next test shows that 1800 is dropped. The
  // false flag selects the first address, true the user address.
  EXPECT_EQ(poster->PostResults(Url(), UserUrl(), false, 1000, 1000 + 1799), Outcome::Posted);
  EXPECT_EQ(lab_->LastBody("/results"), body);
  EXPECT_EQ(lab_->Control("/lab/requests/last?what=cell&path=/results&table=session&row=1&column=isp"),
            "O'Brien Net");
  EXPECT_NE(Log().find("Test results successfully posted"), std::string::npos);
  // The env table outlives the post, so its row goes out again with the next set.
  EXPECT_EQ(ResultsStore().BuildPostBody(), "type=env&env.columns=os&env.data=%27Debian%27");
  // Kept before the attempt, emptied once the service took it.
  EXPECT_EQ(testsupport::ReadFile(root_.Join("results.txt")), "");

  // The first post emptied the session and test tables, so the set is filled again.
  FillSet();
  EXPECT_EQ(poster->PostResults(Url(), UserUrl(), true, 0, 5), Outcome::Posted);
  EXPECT_EQ(lab_->Count("/results_user"), 1);
}

TEST_F(ResultsPosterTest, SetThatRanHalfAnHourIsDropped) {
  FillSet();
  auto poster = Poster(root_.Join("results.txt"));
  EXPECT_EQ(poster->PostResults(Url(), UserUrl(), false, 1000, 1000 + 1800), Outcome::TooLong);
  EXPECT_EQ(lab_->Count("/results"), 0);
  EXPECT_NE(Log().find("Tests took too long to run (possible standby scenario).  Disregarding this test data set"),
            std::string::npos);
  // The dropped set is also cleared from the store, otherwise its rows would mix with those of the
  // next set.
  EXPECT_EQ(ResultsStore().BuildPostBody(), "");
}

// Restores the working directory when the test is done with it.
struct WorkingDirectory {
  explicit WorkingDirectory(const std::string& folder) : previous(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous); }
  std::filesystem::path previous;
};

TEST_F(ResultsPosterTest, ServiceDownFourTimesQueuesTheBodyForTheNextRun) {
  // Moves away from the start folder so that a queue path taken relative to the working directory
  // would show up under the root, which is checked below.
  WorkingDirectory cwd(root_.path());
  ASSERT_TRUE(platform::paths::CreateFolders(platform::paths::DataFolder()));  // made at start-up
  FillSet();
  const std::string body = ResultsStore().BuildPostBody();
  // The fault covers exactly the four attempts of one post, so the later retry succeeds without
  // clearing it.
  lab_->Control("/lab/fault?path=/results&status=503&count=4");
  CResultsPoster poster;
  poster.SetAttemptPauseMs(10);

  EXPECT_EQ(poster.PostResults(Url(), UserUrl(), false, 0, 60), Outcome::Queued);
  EXPECT_EQ(lab_->Count("/results"), 4);
  const std::string log = Log();
  std::size_t at = 0;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // Each search starts where the last one matched, which proves the order of the attempts as
    // well as their presence.
    at = log.find("Test results failed to POST, attempt " + std::to_string(attempt) + " of 4", at);
    EXPECT_NE(at, std::string::npos) << attempt;
  }
  EXPECT_NE(log.find("Test results queued to file for later POST retry"), std::string::npos);
  // In the data folder, wherever the process was started.
  const std::string queue = platform::paths::DataFolder() + "results.txt";
  // The first line of the queue file records the address. The retry strips it: the service later
  // receives the bare body.
  EXPECT_EQ(testsupport::ReadFile(queue), "Destination: " + Url() + "\n" + body);
  EXPECT_FALSE(std::filesystem::exists(root_.Join("results.txt")));

  // Starts above zero so that the reset by a successful re-post can be seen.
  Settings().SetLong("CriticalPOSTFailures", 3);
  EXPECT_EQ(poster.RetryQueuedResults(Url()), Retry::Reposted);
  EXPECT_NE(Log().find("Found queued results.  Retrying POST"), std::string::npos);
  EXPECT_NE(Log().find("Successful re-POST of queued results"), std::string::npos);
  EXPECT_EQ(lab_->Count("/results"), 5);
  EXPECT_EQ(lab_->LastBody("/results"), body);
  EXPECT_EQ(lab_->LastDigestOk("/results"), 1);
  // The queue file is emptied, not deleted; file_size would throw if it were gone.
  EXPECT_EQ(std::filesystem::file_size(queue), 0u);
  long failures = -1;
  EXPECT_TRUE(Settings().GetLong("CriticalPOSTFailures", &failures));
  EXPECT_EQ(failures, 0);

  // The emptied queue posts nothing.
  EXPECT_EQ(poster.RetryQueuedResults(Url()), Retry::NothingQueued);
  EXPECT_EQ(lab_->Count("/results"), 5);
}

TEST_F(ResultsPosterTest, FailedRepostGivesUpAndCounts) {
  const std::string queue = root_.Join("results.txt");
  // A queue without a Destination line is still posted, to the address given to the retry.
  ASSERT_TRUE(testsupport::WriteFile(queue, "type=session&session.columns=agent_id&session.data=%2712%27"));
  Settings().SetLong("CriticalPOSTFailures", 2);
  lab_->Control("/lab/fault?path=/results&status=500");
  auto poster = Poster(queue);

  EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::Failed);
  // A re-post is tried once, unlike the four attempts of a fresh post.
  EXPECT_EQ(lab_->Count("/results"), 1);
  EXPECT_NE(Log().find("Failed to re-POST queued results, giving up"), std::string::npos);
  long failures = 0;
  EXPECT_TRUE(Settings().GetLong("CriticalPOSTFailures", &failures));
  EXPECT_EQ(failures, 3);
  // The queue is emptied after a failure too, so a queued body gets a single retry.
  EXPECT_EQ(std::filesystem::file_size(queue), 0u);
}

TEST_F(ResultsPosterTest, NoQueueFileMeansNoRepost) {
  auto poster = Poster(root_.Join("results.txt"));
  EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::NothingQueued);
  EXPECT_EQ(lab_->Count(""), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.Join("results.txt")));
}

TEST_F(ResultsPosterTest, QueueThatCannotBeWrittenOrReadIsReported) {
  FillSet();
  // Nothing listens on port 1, and the queue's folder does not exist.
  auto poster = Poster(root_.Join("missing/results.txt"));
  EXPECT_EQ(poster->PostResults("127.0.0.1:1/results", "", false, 0, 1), Outcome::QueueFailed);
  EXPECT_NE(Log().find("Cannot write queued results"), std::string::npos);
  // The set is cleared even though it could not be queued, so it is lost.
  EXPECT_EQ(ResultsStore().BuildPostBody(), "");

  // A folder where the queue file should be cannot be read as one.
  std::filesystem::create_directories(root_.Join("results.txt"));
  auto reader = Poster(root_.Join("results.txt"));
  EXPECT_EQ(reader->RetryQueuedResults(Url()), Retry::Unreadable);
  EXPECT_EQ(lab_->Count(""), 0);
}

// A queue that fails to be written (the disk full: here a file size limit)
// leaves the earlier queue whole and no partial file behind.
TEST_F(ResultsPosterTest, FailedQueueWriteKeepsTheEarlierQueueWhole) {
  const std::string queue = root_.Join("queue/results.txt");
  const std::string earlier = "type=t&t.columns=a&t.data=%271%27";
  ASSERT_TRUE(testsupport::WriteFile(queue, earlier));
  // The size limit and the ignored signal apply to a whole process, so a child takes them and the
  // test runner stays unaffected.
  pid_t pid = fork();
  if (pid == 0) {
    platform::SetDebugOutputSink([](const std::string&) {});
    // By default SIGXFSZ kills the process. Ignored, it lets the oversized write return an error
    // that the poster can handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{200, 200};
    // Exit code 10 means the limit could not be set, 11 an unexpected outcome. _exit skips the
    // fixture's teardown, which belongs to the parent.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    // 500 characters push the body past the 200 byte limit, while the earlier queue of 33 bytes
    // fits within it.
    ResultsStore().SetResult("session", 1, "isp", std::u16string(500, u'x'), false);
    auto poster = std::make_unique<CResultsPoster>(queue);
    poster->SetAttemptPauseMs(1);
    // Nothing listens on port 1: all four attempts fail and the body is queued.
    _exit(poster->PostResults("127.0.0.1:1/results", "", false, 0, 1) == Outcome::QueueFailed ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // The exit status only has meaning after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(earlier, testsupport::ReadFile(queue));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_.Join("queue"))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(1u, files) << "no partial file is left beside the queue";
}

// A queue far beyond any body (a sparse file: no disk used) is not read or
// posted; it is logged and set aside.
TEST_F(ResultsPosterTest, OversizedQueueIsSetAsideUnread) {
  const std::string queue = root_.Join("results.txt");
  // One byte over the limit tests the boundary; 200 GB tests a size beyond 32 bits. The cast comes
  // first so that the product is not computed in int.
  for (std::uintmax_t size : {static_cast<std::uintmax_t>(CResultsPoster::kMaxQueueBytes) + 1,
                              static_cast<std::uintmax_t>(200) * 1024 * 1024 * 1024}) {
    // Written anew on each pass, because the previous one moved the file away.
    ASSERT_TRUE(testsupport::WriteFile(queue, "type=t"));
    std::filesystem::resize_file(queue, size);
    auto poster = Poster(queue);
    EXPECT_EQ(poster->RetryQueuedResults(Url()), Retry::Unreadable) << size;
    EXPECT_EQ(lab_->Count(""), 0) << size;
    EXPECT_FALSE(std::filesystem::exists(queue)) << size;
    // On the second pass this also shows that a newly rejected file replaces the earlier one of
    // the same name.
    EXPECT_EQ(std::filesystem::file_size(queue + ".rejected"), size);
  }
  EXPECT_NE(Log().find("are larger than any results body: set aside as"), std::string::npos) << Log();
}

}  // namespace
