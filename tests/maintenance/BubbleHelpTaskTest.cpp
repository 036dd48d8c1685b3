// The help balloons as the tray would receive them (a tap on the channel):
// how often each message is shown, its text and time, and its retirement by
// the count, by a click on it and by a changed message.
#include "agent/maintenance/BubbleHelpTask.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "ConfigFixture.h"
#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

// The tests work on the registry under a temporary root and call the task's steps directly, so no
// scheduler thread or real waiting is involved. The balloons are read from the tap, and the
// retirement state from the registry.
class BubbleHelpTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    maintenancetest::LoadFreshSettings();
    // A failed ASSERT inside LoadFreshSettings returns only from that function, so SetUp has to
    // ask before it goes on.
    if (HasFatalFailure()) return;
    ServiceComms().SetSendTap([this](const std::u16string& message) {
      std::lock_guard<std::mutex> guard(lock);
      sent.push_back(message);
    });
  }
  // The tap holds this fixture's address, so it must be removed before the fixture goes; a later
  // message would otherwise be written into a destroyed list.
  void TearDown() override { ServiceComms().SetSendTap({}); }

  // Section "Task.Bubble.N" of each given body, periodic daily.
  void Configure(const std::vector<std::string>& bodies) {
    // The whole file is replaced on each call, so a section from an earlier call is gone unless it
    // is given again. The first body becomes section 1.
    std::string text;
    for (std::size_t i = 0; i < bodies.size(); ++i)
      text += "[Task.Bubble." + std::to_string(i + 1) + "]\nType=1\nPeriod=1440\n" + bodies[i];
    ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), text));
    ASSERT_EQ(S_OK, updater.LoadConfiguration());
  }
  // OnConfigLoaded is called by hand because the task is not added to the updater as a consumer. A
  // second task with the same number knows only the configuration and the registry, which is how
  // the tests imitate a restart.
  std::unique_ptr<BubbleHelpTask> MakeTask(int number) {
    auto task = std::make_unique<BubbleHelpTask>(number);
    task->SetConfigSource(&updater);
    task->OnConfigLoaded();
    return task;
  }
  // Runs the task as the scheduler does when it is due; false when it was not.
  bool RunWhenDue(BubbleHelpTask& task, const std::string& isp = "LabNet") {
    CScheduledTask::Poll poll;
    // Polling at the task's own next run time makes a day pass without waiting. A retired task has
    // type 0 and is turned away first.
    poll.now = task.NextRun();
    bool first = true;
    if (task.Type() == 0 || !task.IsDue(poll, &first)) return false;
    bool stop = false;
    EXPECT_TRUE(task.Execute(isp, &stop));
    task.UpdateAfterRun(true);
    return true;
  }
  std::vector<std::u16string> Sent() {
    std::lock_guard<std::mutex> guard(lock);
    return sent;
  }
  std::string Registry(int number, const char* name) {
    std::string text;
    CRegHelper().GetString(std::string(kAgentKey) + "\\Task.Bubble." + std::to_string(number), name, &text);
    return text;
  }
  std::uint32_t Shows(int number) {
    // Starts at 99 rather than 0, so a read that leaves it untouched cannot pass for a count of
    // zero.
    std::uint32_t value = 99;
    CRegHelper().GetDWORD(std::string(kAgentKey) + "\\Task.Bubble." + std::to_string(number), "nShows", &value);
    return value;
  }

  testsupport::TempRoot root;
  CUpdater updater{"/nonexistent/QuorlaneAgent"};
  std::mutex lock;
  std::vector<std::u16string> sent;
};

TEST_F(BubbleHelpTaskTest, ShownIterationsTimesThenRetiredForGood) {
  // A display time out of bounds gives 20 seconds.
  Configure({"Text=Test your line tonight\nClickURL=http://help/1\nIterations=3\nDuration=200\n"});
  auto task = MakeTask(1);
  EXPECT_EQ(20, task->Duration());
  int runs = 0;
  // Days one to three show the balloon; on days four and five the type is already 0 and nothing
  // runs.
  for (int day = 0; day < 5; ++day) runs += RunWhenDue(*task) ? 1 : 0;
  EXPECT_EQ(3, runs);
  const std::u16string balloon = u"SHOW_BALLOON 20|1|Test your line tonight|http://help/1";
  EXPECT_EQ((std::vector<std::u16string>{balloon, balloon, balloon}), Sent());
  EXPECT_EQ(0, task->Type());
  // Retirement stores a digest of text and address and puts the count back to 0.
  EXPECT_EQ(BubbleHelpTask::MessageDigest("Test your line tonight", "http://help/1"), Registry(1, "Unscheduled"));
  EXPECT_EQ(0u, Shows(1));

  // After a restart the message stays retired; a changed one starts afresh.
  task = MakeTask(1);
  EXPECT_EQ(0, task->Type());
  // Only the text differs, yet the digest no longer matches the stored one, so the same section
  // number is live again.
  Configure({"Text=Test your line this weekend\nClickURL=http://help/1\nIterations=3\n"});
  task = MakeTask(1);
  EXPECT_TRUE(RunWhenDue(*task));
  EXPECT_EQ(u"SHOW_BALLOON 20|1|Test your line this weekend|http://help/1", Sent().back());
  EXPECT_EQ(1u, Shows(1));
  EXPECT_EQ(1, MakeTask(1)->Shown());
}

TEST_F(BubbleHelpTaskTest, ClickRetiresEveryMessageWithThatAddress) {
  Configure({"Text=one\nClickURL=http://help/a\nDuration=30\n", "Text=two\nClickURL=http://help/a\n",
             "Text=three\nClickURL=http://help/b\n"});
  auto one = MakeTask(1);
  auto two = MakeTask(2);
  auto three = MakeTask(3);
  EXPECT_EQ(5, one->Iterations());
  ASSERT_TRUE(RunWhenDue(*one));
  EXPECT_EQ(u"SHOW_BALLOON 30|1|one|http://help/a", Sent().back());

  // Stands in for the tray reporting a click. The registry is checked straight after, so the click
  // must be handled by the time the call returns.
  ServiceComms().PostLocal(u"BALLOON_CLICKED http://help/a");
  EXPECT_EQ(BubbleHelpTask::MessageDigest("one", "http://help/a"), Registry(1, "Unscheduled"));
  EXPECT_EQ(BubbleHelpTask::MessageDigest("two", "http://help/a"), Registry(2, "Unscheduled"));
  EXPECT_EQ("", Registry(3, "Unscheduled"));
  const std::size_t before = Sent().size();
  EXPECT_FALSE(RunWhenDue(*one));
  EXPECT_FALSE(RunWhenDue(*two));
  EXPECT_EQ(0, one->Type());
  EXPECT_EQ(0, two->Type());
  EXPECT_EQ(before, Sent().size());
  EXPECT_TRUE(RunWhenDue(*three));
  EXPECT_EQ(u"SHOW_BALLOON 20|1|three|http://help/b", Sent().back());
}

TEST_F(BubbleHelpTaskTest, ContextLimitsTheMessageToOneIsp) {
  Configure({"Text=For LabNet users\nClickURL=http://help/c\nContext=LabNet\n"});
  auto task = MakeTask(1);
  // A run for another provider still counts as a successful run; it just sends nothing.
  EXPECT_TRUE(RunWhenDue(*task, "OtherNet"));
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(RunWhenDue(*task, "LabNet"));
  EXPECT_EQ((std::vector<std::u16string>{u"SHOW_BALLOON 20|1|For LabNet users|http://help/c"}), Sent());
}

}  // namespace
