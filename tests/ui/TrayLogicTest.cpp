// The tray's rules without widgets: menu states and removals, closing texts,
// the settings request, the connection details answers and the status
// dialog's run model.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/server/DatabasePost.h"
#include "agent/server/SharedSalt.h"
#include "agent/ui/SignedPages.h"
#include "agent/ui/ClosingTexts.h"
#include "agent/ui/TestStatusModel.h"
#include "agent/ui/TrayMenuRules.h"
#include "agent/ui/TrayRequests.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/text.h"
#include "support/TempRoot.h"

namespace {

using namespace traymenu;

// The resource library is loaded before each test because expectations name texts by number and
// look them up. A reworded text therefore does not break a test, while choosing the wrong text
// does.
class TrayLogic : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CResourceLibrary::Load(std::string(QUORLANE_BIN_DIR) + "/Resource.so")); }
};

std::u16string Text(unsigned id) { return CResourceLibrary::LoadString(id); }

// Splits each message into word and argument with the channel's own function and applies them in
// order. The state builds up over the list, so the order of messages is part of a case.
void ApplyAll(TrayState& state, const std::vector<std::u16string>& messages) {
  for (const std::u16string& message : messages) {
    std::u16string word, argument;
    CServiceComms::SplitMessage(message, word, argument);
    state.Apply(word, argument);
  }
}

TEST_F(TrayLogic, RunAndPauseWordsDriveIconAndItems) {
  struct Case {
    const char* name;
    std::vector<std::u16string> messages;
    unsigned icon;
    bool testing;
    unsigned testNowText;
    std::set<unsigned> greyed;  // among the items the words touch
  };
  // The items compared in each case. One that is missing from a case's greyed set must be enabled,
  // so the table catches items greyed by mistake as well as items left enabled.
  const std::set<unsigned> touched = {kExit, kTestNow, kRegistrationPage, kResume, kPause5,
                                      kPause30, kPause120, kPauseLong, kResultsPage};
  // Pause and run grey their items independently. In "paused during a run" both groups are grey,
  // and kTestNow joins them, though a run alone leaves it enabled. In the cancelled case
  // TEST_ERROR ends Testing() and frees kTestNow, but the run's other items stay grey and the text
  // stays 1001: without ENABLE_TESTNOW the menu is not restored. "A run that ended" includes that
  // word and gets 1002 back.
  const Case cases[] = {
      {"at start", {}, 169, false, 1002, {kResume}},
      {"a run", {u"RUNNING_TEST", u"DISABLE_TESTNOW", u"PERFORMING_TEST ping.1"}, 169, true, 1001,
       {kResume, kRegistrationPage, kResultsPage, kExit}},
      {"a run that ended", {u"RUNNING_TEST", u"FINISHED_TEST", u"ENABLE_TESTNOW"}, 169, false, 1002, {kResume}},
      {"paused", {u"AGENT_INACTIVE manual"}, 174, false, 1002, {kPause5, kPause30, kPause120, kPauseLong}},
      {"paused during a run",
       {u"TEST_STATUS Running", u"AGENT_INACTIVE manual"},
       174, true, 1001,
       {kPause5, kPause30, kPause120, kPauseLong, kTestNow, kRegistrationPage, kResultsPage, kExit}},
      {"a cancelled run ends while paused",
       {u"TEST_STATUS Running", u"AGENT_INACTIVE manual", u"TEST_ERROR cancelled"},
       174, false, 1001,
       {kPause5, kPause30, kPause120, kPauseLong, kRegistrationPage, kResultsPage, kExit}},
      {"resumed", {u"AGENT_INACTIVE manual", u"AGENT_ACTIVE manual"}, 169, false, 1002, {kResume}},
      {"the scheduler's activity words change nothing", {u"AGENT_INACTIVE", u"AGENT_INACTIVE x", u"SVC_POLL"},
       169, false, 1002, {kResume}},
      {"agent active without manual leaves the pause", {u"AGENT_INACTIVE manual", u"AGENT_ACTIVE"}, 174, false, 1002,
       {kPause5, kPause30, kPause120, kPauseLong}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so that a pause or run from the previous one cannot leak in.
    TrayState state;
    ApplyAll(state, c.messages);
    EXPECT_EQ(state.IconId(), c.icon);
    EXPECT_EQ(state.Testing(), c.testing);
    EXPECT_EQ(state.TestNowText(), c.testNowText);
    for (unsigned id : touched) EXPECT_EQ(state.Enabled(id), c.greyed.count(id) == 0) << id;
  }
}

TEST_F(TrayLogic, MenuRemovalsBeforeShowing) {
  struct Case {
    MenuFacts facts;
    std::set<unsigned> removed;
  };
  // A profile from 1 to 100 removes kTestNow; 0 and 101 are the values just outside and keep it.
  // Hiding works for the value 1 but not for 2. The third fact removes the results page and the
  // fourth the registration page. The fifth removes kInstallService when false; leaving it out
  // gives the same result as true.
  const Case cases[] = {
      {{0, 0, false, false}, {kSettings, kCheckSoftwareVersion}},
      {{50, 0, false, false}, {kSettings, kCheckSoftwareVersion, kTestNow}},
      {{1, 0, false, false}, {kSettings, kCheckSoftwareVersion, kTestNow}},
      {{100, 0, false, false}, {kSettings, kCheckSoftwareVersion, kTestNow}},
      {{101, 0, false, false}, {kSettings, kCheckSoftwareVersion}},
      {{0, 1, false, false}, {kSettings, kCheckSoftwareVersion, kTestNow}},
      {{0, 2, false, false}, {kSettings, kCheckSoftwareVersion}},
      {{0, 0, true, false}, {kSettings, kCheckSoftwareVersion, kResultsPage}},
      {{0, 0, false, true}, {kSettings, kCheckSoftwareVersion, kRegistrationPage}},
      {{0, 0, false, false, false}, {kSettings, kCheckSoftwareVersion, kInstallService}},
      {{0, 0, false, false, true}, {kSettings, kCheckSoftwareVersion}},
  };
  for (const Case& c : cases) {
    // Compared as a set, so neither the order of the removals nor a duplicate matters.
    const std::vector<unsigned> removals = RemovalsBeforeShowing(c.facts);
    EXPECT_EQ(std::set<unsigned>(removals.begin(), removals.end()), c.removed)
        << "profile " << c.facts.profile << " hide " << c.facts.hideRunTests;
  }
}

TEST_F(TrayLogic, ClosingTextsLeadToRegistrationThenResults) {
  struct Case {
    const char* name;
    ClosingFacts facts;
    unsigned status;
    unsigned balloonTail;  // 0: text 1026 alone
    bool url;
  };
  const std::u16string link = u"http://127.0.0.1/results?agent_id=7&ts=1&md5=x";
  // Registration comes first: with a registration address, 1007 is chosen if the third fact is 0
  // or the fourth is 1. So {1, 0} moves on to the results text 1008, while {1, 1} returns to 1007.
  // Without a registration address the results address decides, and with neither address the
  // status is 1009.
  const Case cases[] = {
      {"not registered yet", {"http://r", "http://s", 0, 0, link}, 1007, 1027, true},
      {"registered", {"http://r", "http://s", 1, 0, link}, 1008, 1028, true},
      {"registered, run tests hidden", {"http://r", "http://s", 1, 1, link}, 1007, 1027, true},
      {"no registration page", {"", "http://s", 0, 0, link}, 1008, 1028, true},
      {"no agent id: no link", {"", "http://s", 0, 0, u""}, 1008, 1028, false},
      {"no pages", {"", "", 0, 0, u""}, 1009, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClosingTexts texts = ChooseClosingTexts(c.facts);
    EXPECT_EQ(texts.statusText, c.status);
    // Text 1026 opens the balloon in every case, and the tail is appended to it directly. A tail
    // of 0 must leave it alone and not look up a text numbered 0.
    EXPECT_EQ(texts.balloonText, Text(1026) + (c.balloonTail ? Text(c.balloonTail) : u""));
    // The link is passed through unchanged. With an empty link the balloon still has its text but
    // leads nowhere.
    EXPECT_EQ(texts.balloonUrl, c.url ? link : u"");
  }
}

TEST_F(TrayLogic, SetSettingsCarriesOnlyTheTraysSettings) {
  // The pairs keep the order in which they are given, with true written as 1 and false as 0,
  // joined by a bar.
  EXPECT_EQ(ComposeSetSettings({{"ShowConnectedBubble", true},
                                {"ShowNetDownBubble", false},
                                {"ShowDynamicBubble", true},
                                {"ShowTestBubble", false}}),
            u"SET_SETTINGS ShowConnectedBubble=1|ShowNetDownBubble=0|ShowDynamicBubble=1|ShowTestBubble=0");
  EXPECT_EQ(ComposeSetSettings({{"ShownRegistration", true}}), u"SET_SETTINGS ShownRegistration=1");
  // The service refuses a message naming anything else: the tray never sends one.
  EXPECT_EQ(ComposeSetSettings({{"ShowTestBubble", true}, {"AgentID", true}}), u"");
  // An empty list gives the same empty result as a refused name, so a caller can treat an empty
  // string as nothing to send. One foreign name empties the whole message, not just its own entry.
  EXPECT_EQ(ComposeSetSettings({}), u"");
}

TEST_F(TrayLogic, ConnectionDetailsAnswersAreParsed) {
  // "broken" has no equals sign and "=x" has no name, so both are dropped and three of the five
  // parts remain. A bad part does not stop the ones after it from being read.
  auto fields = ParseConnectionDetails(u"isp=Lab ISP|public_ip=192.0.2.44|broken|=x|ping_ms=12.5");
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[u"isp"], u"Lab ISP");
  EXPECT_EQ(fields[u"ping_ms"], u"12.5");

  // Dropped here are a day of seven digits, a speed that is not a number, an empty entry and a
  // missing speed. What stays is 20261201 with 100 and 20261203 with 300.
  const std::vector<DaySpeed> days = ParseSpeedHistory(u"20261201:100,2026120:5,20261202:x,20261203:300,,20261204:");
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].day, "20261201");
  EXPECT_EQ(days[1].kbps, 300);

  std::u16string many;
  // Builds 20261101 to 20261135, each with its count as the speed. The last five are no calendar
  // days, yet they are accepted: the day is checked by its form, not against a calendar.
  for (int day = 1; day <= 35; ++day)
    many += platform::Utf8ToUtf16((day > 1 ? "," : "") + std::to_string(20261100 + day) + ":" + std::to_string(day));
  const std::vector<DaySpeed> last = ParseSpeedHistory(many);
  // At most thirty days are kept and the oldest go first: of 35 entries the first five are
  // dropped, leaving speeds 6 to 35.
  ASSERT_EQ(last.size(), 30u);
  EXPECT_EQ(last.front().kbps, 6);
  EXPECT_EQ(last.back().kbps, 35);
  EXPECT_TRUE(ParseSpeedHistory(u"").empty());
}

TEST_F(TrayLogic, ResourceFormatsTakeTheirValuesInOrder) {
  EXPECT_EQ(FormatText(Text(1020), {u"1.0.0.1", u"2.3.4.5"}), u"Version 1.0.0.1 (line speed library 2.3.4.5)");
  // "%%" becomes one percent sign and uses up no value, so "7" still reaches "%ld". Values are
  // texts, even for the number formats.
  EXPECT_EQ(FormatText(u"%s got %d%% of %ld", {u"a", u"50", u"7"}), u"a got 50% of 7");
  // A format with more places than values leaves the extra place empty instead of reading past the
  // list.
  EXPECT_EQ(FormatText(u"%s and %s", {u"one"}), u"one and ");
}

// The status dialog's model through whole runs.
struct RunRecord {
  // Collects what the model does to the outside: messages posted, flashes and pauses asked for.
  std::vector<std::u16string> posted;
  int flashes = 0;
  std::vector<std::uint32_t> sleeps;
  // The answer the model gets when it asks whether its dialog is in front; a test may change it in
  // the middle of a run.
  bool active = false;
  // No registration address but a results address, so a finished run leads to status 1008 and
  // balloon tail 1028.
  ClosingFacts facts{"", "http://127.0.0.1/results", 1, 0, u"http://127.0.0.1/results?signed"};
};

// The callbacks hold the record by reference, so it must outlive the model; the tests declare it
// first. Pauses are written down instead of slept, which keeps the tests fast and lets them check
// the length.
TestStatusModel MakeModel(RunRecord& record) {
  return TestStatusModel({[&](std::uint32_t ms) { record.sleeps.push_back(ms); }, [&] { return record.facts; },
                          [&] { return record.active; },
                          [&](const std::u16string& message) { record.posted.push_back(message); },
                          [&] { ++record.flashes; }});
}

// Applies the messages in order and, if a list is given, keeps each view the model hands out while
// it works. Those views show states that are already gone when Apply returns.
void Feed(TestStatusModel& model, const std::vector<std::u16string>& messages, std::vector<TestStatusView>* views = nullptr) {
  for (const std::u16string& message : messages) {
    std::u16string word, argument;
    CServiceComms::SplitMessage(message, word, argument);
    model.Apply(word, argument, [&](const TestStatusView& view) {
      if (views) views->push_back(view);
    });
  }
}

TEST_F(TrayLogic, StatusModelFollowsAUserRun) {
  RunRecord record;
  TestStatusModel model = MakeModel(record);
  // Marks the run as asked for by the user. It has to come before the messages, and STARTING_TEST
  // does not undo it.
  model.Reset(true);
  std::vector<TestStatusView> views;
  Feed(model, {u"STARTING_TEST", u"REGISTER_TEST ping.1 Ping", u"REGISTER_TEST dns.1 DNS lookup of two words",
               u"REGISTER_TEST speed.1 Line speed", u"PERFORMING_TEST ping.1", u"TEST_STATUS Running ping test 1...",
               u"PERFORMING_TEST dns.1"},
       &views);
  TestStatusView view = model.View();
  ASSERT_EQ(view.rows.size(), 3u);
  EXPECT_EQ(view.rows[1].text, u"DNS lookup of two words");
  EXPECT_EQ(view.runningRow, 1);
  // One more than the three registered tests, so the bar is not full while the last test runs. The
  // value is the position of the running test counted from 1, here 2 for dns.1.
  EXPECT_EQ(view.progressMax, 4);
  EXPECT_EQ(view.progressValue, 2);
  EXPECT_FALSE(view.rows[0].bold);
  EXPECT_TRUE(view.rows[0].marker);  // settled: steady marker
  EXPECT_TRUE(view.rows[1].bold);
  EXPECT_FALSE(view.rows[2].marker);
  EXPECT_EQ(view.status, u"Running ping test 1...");
  // The pause before the second row showed the first one still running.
  EXPECT_EQ(record.sleeps, std::vector<std::uint32_t>{1000});
  ASSERT_GE(views.size(), 2u);
  // The last view but one was handed out before the pause, when ping.1 in row 0 was still the
  // running test. A single pause is recorded for two tests: the first one starts without waiting.
  EXPECT_EQ(views[views.size() - 2].runningRow, 0);

  Feed(model, {u"FINISHED_TEST"});
  view = model.View();
  EXPECT_EQ(view.runningRow, -1);
  // The end sets 100 outright, whatever position the last test had reached.
  EXPECT_EQ(view.progressValue, 100);
  EXPECT_EQ(view.status, Text(1008));
  EXPECT_FALSE(view.resultsEnabled);  // the timer enables it
  // Taking the pending flag also enables the button and clears the flag, so a second timer tick
  // gets false and does nothing.
  EXPECT_TRUE(model.TakeResultsPending());
  EXPECT_TRUE(model.View().resultsEnabled);
  EXPECT_FALSE(model.TakeResultsPending());
  ASSERT_EQ(record.posted.size(), 1u);
  EXPECT_EQ(record.posted[0], msg::ShowBalloon(30, 1, Text(1026) + Text(1028), u"http://127.0.0.1/results?signed"));
  EXPECT_EQ(record.flashes, 1);
  // The mark is used up by the end of the run, so a scheduled run that follows is not announced as
  // the user's.
  EXPECT_FALSE(model.StartedByUser());
}

TEST_F(TrayLogic, StatusModelEndsQuietlyUnlessTheUserWaitsElsewhere) {
  struct Case {
    const char* name;
    bool byUser;
    bool quiet;
    bool active;
    bool balloon;
  };
  // A balloon needs all three: a run started by the user, no quiet request, and a dialog that is
  // not in front. Each of the last three cases breaks one of these conditions.
  const Case cases[] = {
      {"user run, dialog in the background", true, false, false, true},
      {"scheduled run", false, false, false, false},
      {"user run, then paused", true, true, false, false},
      {"user run, dialog in front", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRecord record;
    record.active = c.active;
    TestStatusModel model = MakeModel(record);
    if (c.byUser) model.Reset(true);
    Feed(model, {u"STARTING_TEST", u"REGISTER_TEST ping.1 Ping", u"PERFORMING_TEST ping.1"});
    // Set between the start and the end, as a pause during a run would do; the run still finishes
    // but is not announced.
    if (c.quiet) model.SetQuiet();
    Feed(model, {u"FINISHED_TEST"});
    EXPECT_EQ(record.posted.size(), c.balloon ? 1u : 0u);
    // The flash follows the same rule as the balloon, so the two are expected together or not at
    // all.
    EXPECT_EQ(record.flashes, c.balloon ? 1 : 0);
  }
}

TEST_F(TrayLogic, StatusModelRowsAndErrors) {
  RunRecord record;
  TestStatusModel model = MakeModel(record);
  // "onlykey" has no description and the two blanks in the next message leave the key empty.
  // Neither is listed, so the 17 registrations give 15 keys.
  std::vector<std::u16string> run = {u"STARTING_TEST", u"REGISTER_TEST onlykey", u"REGISTER_TEST  leading blank"};
  for (int i = 1; i <= 15; ++i) run.push_back(msg::RegisterTest(platform::Utf8ToUtf16("t." + std::to_string(i)), u"Test"));
  Feed(model, run);
  EXPECT_EQ(model.Keys().size(), 15u);  // the fifteenth is listed
  EXPECT_EQ(model.View().rows.size(), 14u);  // but has no row
  EXPECT_TRUE(model.View().rows[0].bold);

  // A key that was not registered changes nothing: the maximum stays at 15 tests plus one, the
  // value at 0, no row is running and no pause is made.
  Feed(model, {u"PERFORMING_TEST unknown"});
  EXPECT_EQ(model.View().progressMax, 16);
  EXPECT_EQ(model.View().progressValue, 0);
  EXPECT_EQ(model.View().runningRow, -1);
  EXPECT_TRUE(record.sleeps.empty());

  Feed(model, {u"PERFORMING_TEST t.15"});  // runs, but off the dialog
  // Progress counts the listed keys, not the rows, so the fifteenth test moves the bar to 15
  // although only 14 rows exist.
  EXPECT_EQ(model.View().progressValue, 15);

  record.active = false;
  Feed(model, {msg::Compose(msg::kTestError, Text(1012))});
  EXPECT_EQ(model.View().status, Text(1012));
  EXPECT_EQ(model.View().progressValue, 100);
  // Nobody marked this run as the user's, yet the error posts a balloon. A finished scheduled run
  // stays silent, an error does not. The balloon also carries no link.
  ASSERT_EQ(record.posted.size(), 1u);
  EXPECT_EQ(record.posted[0], msg::ShowBalloon(20, 1, Text(1025)));

  // A new run: the status line says the tests are on their way, not that none runs.
  Feed(model, {u"STARTING_TEST"});
  // The rows of the failed run are gone as soon as the new one starts, before any test registers.
  EXPECT_TRUE(model.View().rows.empty());
  EXPECT_EQ(model.View().status, Text(1236));
}

}  // namespace

namespace {

// A user's tray cannot take the service's updater lock: it reads the
// configuration without it (the file is only ever replaced by a rename).
TEST(TrayStartup, ConfigurationLoadsWithoutTheUpdaterLock) {
  testsupport::TempRoot root;
  testsupport::WriteFile(root.Join("var/lib/Coravel/AGC.bin"), "[UserPages]\nResultsUrl=http://127.0.0.1:9/r\n");
  CUpdater updater(std::string(QUORLANE_BIN_DIR) + "/QuorlaneAgent");
  // A short wait, so that the load expected to fail gives up after 200 ms.
  updater.SetLockWaitMs(200);
  std::atomic<bool> held{false}, release{false};
  // A second thread holds the lock while this one tries to load. The flags order the two: loading
  // starts once the lock is reported held, and the holder keeps it until told to release.
  std::thread holder([&] {
    platform::NamedMutexHold hold(updater.Lock());
    held = hold.Take(5000);
    while (!release) platform::SleepMs(10);
  });
  while (!held) platform::SleepMs(10);
  // These checks are EXPECT and not ASSERT on purpose: an early return would destroy a thread that
  // was not joined, which ends the whole process.
  EXPECT_TRUE(Failed(updater.LoadConfiguration()));
  EXPECT_FALSE(Failed(updater.LoadConfigurationReadOnly()));
  // Shows that the file was really read, not merely that the call reported success.
  EXPECT_EQ(updater.ResultsUrl(), "http://127.0.0.1:9/r");
  // Must come before the join, since the holder loops until it sees this flag.
  release = true;
  holder.join();
}

}  // namespace

namespace {

// The results and registration pages: refused without agent id or address,
// else opened with the signed link; registering tells the service.
TEST(SignedPages, OpenedWithTheSignedLinkOrRefusedWithAReason) {
  struct Case {
    const char* name;
    long agentId;
    bool registration;
    const char* ntpStatus;  // nullptr: never synchronised in this process
    unsigned told;          // 0: the page opens
    // Whether a clock sync is attempted, which is also true when the attempt fails.
    bool synced;
    bool syncWorks = true;
  };
  // Without an agent id each page has its own reason, 1037 or 1039. A stored status of "1" makes
  // registration try a sync first: if the status is then "0" the page opens, otherwise it stays
  // shut. No stored status leads to no sync.
  const Case cases[] = {
      {"results", 7, false, nullptr, 0, false},
      {"registration", 7, true, nullptr, 0, false},
      {"results without agent id", 0, false, nullptr, 1037, false},
      {"registration without agent id", 0, true, nullptr, 1039, false},
      {"registration after a failed clock sync that now works", 7, true, "1", 0, true},
      {"registration while the clock still cannot be synchronised", 7, true, "1", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    testsupport::WriteFile(root.Join("etc/quorlane/salt"), std::string(kSaltLength, 's'));
    testsupport::WriteFile(root.Join("var/lib/Coravel/AGC.bin"),
                           "[UserPages]\nResultsUrl=http://127.0.0.1:9/results\nRegistrationUrl=http://127.0.0.1:9/register\n");
    CRegHelper store;
    ASSERT_FALSE(Failed(store.CreatePath(kAgentKey)));
    // An id of 0 is written out for the refused cases, so the value exists and counts as no id.
    ASSERT_FALSE(Failed(store.SetDWORD(kAgentKey, "AgentID", static_cast<std::uint32_t>(c.agentId))));
    // Loaded again for each case, after the files are written, because each case has a root of its
    // own.
    ASSERT_FALSE(Failed(Updater().LoadConfigurationReadOnly()));
    if (c.ntpStatus) ResultsStore().SetCommonText("ntp_status", platform::Utf8ToUtf16(c.ntpStatus), kCommonText, 0);

    unsigned told = 0;
    bool synced = false, clockRefused = false;
    std::string opened;
    std::vector<std::u16string> sent;
    SignedPageActions actions{[&](unsigned text) { told = text; },
                              [&] {
                                synced = true;
                                // A working sync reports its success through the stored status.
                                // When it fails, the "1" from before stays in place and the page
                                // must be refused.
                                if (c.syncWorks) ResultsStore().SetCommonText("ntp_status", u"0", kCommonText, 0);
                              },
                              [&] { clockRefused = true; }, [&](const std::string& link) { opened = link; },
                              [&](const std::u16string& message) { sent.push_back(message); }};
    const std::string link = OpenSignedPage(c.registration, actions);
    // The status is kept outside this loop's variables and would otherwise be carried into the
    // next case or test.
    ResultsStore().RemoveCommon("ntp_status");
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(synced, c.synced);
    // A clock that cannot be synchronised is reported through its own callback, so told stays 0 in
    // that case.
    EXPECT_EQ(clockRefused, !c.syncWorks);
    if (c.told || !c.syncWorks) {
      EXPECT_TRUE(opened.empty());
      EXPECT_TRUE(sent.empty());
      continue;
    }
    const std::string base = c.registration ? "http://127.0.0.1:9/register?agent_id=7&ts=" : "http://127.0.0.1:9/results?agent_id=7&ts=";
    // The time and the signature differ from run to run, so the address is compared up to "ts="
    // and the signature is checked by its presence.
    EXPECT_EQ(opened.rfind(base, 0), 0u) << opened;
    EXPECT_NE(opened.find("&md5="), std::string::npos);
    EXPECT_EQ(opened, link);
    // Opening the registration page sends exactly one message, which marks it as shown; the
    // results page sends none.
    EXPECT_EQ(sent, c.registration ? std::vector<std::u16string>{u"SET_SETTINGS ShownRegistration=1"}
                                   : std::vector<std::u16string>{});
  }
}

}  // namespace
