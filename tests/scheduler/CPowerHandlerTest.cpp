// Machine, service and login intervals, their uptime posts to the lab web
// services, the pause and the initial activity period, on a clock the test sets.
#include "agent/scheduler/CPowerHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <limits>
#include <string>
#include <vector>

#include "LabPostFixture.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CorrectedClock.h"
#include "agent/foundation/RegistryDate.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "platform/debug_output.h"
#include "support/TempRoot.h"

namespace {

using servertest::LabWebServices;

// 2026-03-02 10:00:00 UTC: whole minutes, as the registry dates keep them.
constexpr std::time_t kT = 1772445600;

// Handlers made in one test share this clock, the tray list, the registry and the results store,
// so building a second one stands for a new service process that finds what the first left behind.
class PowerHandlerTest : public servertest::LabPostFixture {
 protected:
  void SetUp() override {
    LabPostFixture::SetUp();
    // Rows read back from the lab server show this common text in their agent_id column. TearDown
    // removes it again before the base fixture is torn down, in the reverse order of the set-up.
    ResultsStore().SetCommonText("agent_id", u"4711", kCommonText, 0);
  }
  void TearDown() override {
    ResultsStore().RemoveCommon("agent_id");
    LabPostFixture::TearDown();
  }

  // A handler as the service creates it at start: machine up `uptime` seconds before now.
  std::unique_ptr<CPowerHandler> Handler(long long uptime = 3600) {
    // The uptime is captured by value and stays the same however far clock_ moves, so the boot
    // time depends on when the handler asks for it. The handler points at clock_ and, through the
    // lambda, at tray_, so it must not outlive the fixture.
    auto handler = std::make_unique<CPowerHandler>(
        &clock_, [uptime] { return uptime; },
        [this](const std::u16string& m) { tray_.push_back(m); });
    // The 10 is the initial activity period in minutes: a started handler reports inactive for the
    // first 600 seconds.
    handler->ApplyConfig(lab_->Url("/uptime"), 10);
    return handler;
  }
  // Asks the lab server for a cell of the last request to /uptime, so it shows what was really
  // sent and not what the store holds. Rows count from 1.
  std::string Cell(int row, const char* column) const {
    return lab_->Control(std::string("/lab/requests/last?what=cell&path=/uptime&table=uptime&row=") +
                         std::to_string(row) + "&column=" + column);
  }
  std::string RegistryText(const char* name) {
    std::string text;
    CRegHelper().GetString(kAgentKey, name, &text);
    return text;
  }

  platform::ManualClock clock_{kT};
  std::vector<std::u16string> tray_;
};

// With the service started at 10:00 and an uptime of 3600 seconds the machine interval opens at
// 09:00. Shutdown at kT + 7200 closes it at 12:00, while the service interval runs from 10:00 to
// 12:00 and is posted only by ServiceExiting.
TEST_F(PowerHandlerTest, ShutdownPostsMachineThenServiceRowAndTheNextBootOpensANewMachineInterval) {
  auto handler = Handler(3600);
  handler->ServiceStarting();
  EXPECT_EQ(handler->Snapshot().machineUp, kT - 3600) << "the machine came up when the kernel booted";
  EXPECT_EQ(RegistryText("ServiceUp"), FormatRegistryDate(kT));

  clock_.Set(kT + 7200);
  handler->MachineShuttingDown();
  EXPECT_EQ(lab_->Count("/uptime"), 1);
  EXPECT_EQ(Cell(1, "agent_id"), "4711");
  EXPECT_EQ(Cell(1, "type"), "pc");
  EXPECT_EQ(Cell(1, "subtype"), "power");
  EXPECT_EQ(Cell(1, "start_date_gmt"), "2026-03-02 09:00:00");
  EXPECT_EQ(Cell(1, "end_date_gmt"), "2026-03-02 12:00:00");
  EXPECT_EQ(ResultsStore().RowCount("uptime"), 0) << "a posted report leaves the store";
  // Starts at 1 so that the 0 checked below must have come from the registry.
  std::uint32_t suspend = 1;
  EXPECT_EQ(CRegHelper().GetDWORD(kAgentKey, "Suspend", &suspend), S_OK);
  EXPECT_EQ(suspend, 0u);

  handler->ServiceExiting();  // the stop that follows the shutdown
  EXPECT_EQ(lab_->Count("/uptime"), 2);
  EXPECT_EQ(Cell(1, "type"), "service");
  EXPECT_EQ(Cell(1, "subtype"), "\\0") << "the no-value mark keeps the columns of every row alike";
  EXPECT_EQ(Cell(1, "start_date_gmt"), "2026-03-02 10:00:00");
  EXPECT_EQ(Cell(1, "end_date_gmt"), "2026-03-02 12:00:00");
  const std::string log = Log();
  EXPECT_NE(log.find("MachineIsShuttingDown"), std::string::npos);
  EXPECT_NE(log.find("Posting completed machine uptime result"), std::string::npos);
  EXPECT_NE(log.find("Posting completed service uptime result"), std::string::npos);
  EXPECT_NE(log.find("Posted result"), std::string::npos);

  // Reboot: a new process reads the cleared dates and opens both intervals again.
  clock_.Set(kT + 9000);
  // The second handler gets an uptime of 120 seconds at kT + 9000, so its machine interval opens
  // at kT + 8880 and owes nothing to the first boot.
  auto next = Handler(120);
  next->ServiceStarting();
  EXPECT_EQ(lab_->Count("/uptime"), 2) << "nothing was left to report";
  EXPECT_EQ(next->Snapshot().machineUp, kT + 9000 - 120);
  EXPECT_EQ(next->Snapshot().serviceUp, kT + 9000);
}

TEST_F(PowerHandlerTest, AMachineIntervalOpenedBeforeARestartIsCompletedAfterIt) {
  // The temporary handler is destroyed at the end of this statement with neither
  // MachineShuttingDown nor ServiceExiting called, which leaves both start dates open in the
  // registry.
  Handler(1800)->ServiceStarting();  // the process then dies without a stop

  clock_.Set(kT + 600);
  // An uptime of 2400 seconds at kT + 600 puts the boot at kT - 1800, the same moment as the
  // stored one: the service restarted but the machine did not.
  auto restarted = Handler(2400);
  EXPECT_EQ(restarted->Snapshot().machineUp, kT - 1800) << "read back from the registry";
  EXPECT_EQ(restarted->Snapshot().serviceUp, kT);
  restarted->ServiceStarting();
  EXPECT_EQ(restarted->Snapshot().machineUp, kT - 1800) << "an open machine interval is kept";
  EXPECT_EQ(restarted->Snapshot().serviceUp, kT + 600);

  clock_.Set(kT + 1200);
  restarted->MachineShuttingDown();
  EXPECT_EQ(Cell(1, "start_date_gmt"), "2026-03-02 09:30:00");
  EXPECT_EQ(Cell(1, "end_date_gmt"), "2026-03-02 10:20:00");
}

TEST_F(PowerHandlerTest, LoginRowsAndAFailedPostKeepsRowsForTheNextReport) {
  auto handler = Handler();
  handler->ServiceStarting();
  handler->UserLoggedOff();  // no logon seen: nothing to report
  EXPECT_EQ(lab_->Count("/uptime"), 0);

  clock_.Set(kT + 60);
  handler->UserLoggedOn();
  clock_.Set(kT + 180);
  // The lab server answers one request on this path with 503, so the logoff post fails and the
  // next one gets through.
  lab_->Control("/lab/fault?path=/uptime&status=503&count=1");
  handler->UserLoggedOff();
  EXPECT_EQ(lab_->Count("/uptime"), 1);
  EXPECT_EQ(ResultsStore().RowCount("uptime"), 1) << "the failed post leaves its row";
  EXPECT_EQ(Log().find("Posted result"), std::string::npos);

  clock_.Set(kT + 240);
  handler->ServiceExiting();
  EXPECT_EQ(lab_->Count("/uptime"), 2);
  EXPECT_EQ(Cell(1, "agent_id"), "4711");
  EXPECT_EQ(Cell(1, "type"), "login");
  EXPECT_EQ(Cell(1, "start_date_gmt"), "2026-03-02 10:01:00");
  EXPECT_EQ(Cell(1, "end_date_gmt"), "2026-03-02 10:03:00");
  // The login row keeps the end it got at logoff, 10:03, although it is only delivered with the
  // service row at 10:04.
  EXPECT_EQ(Cell(2, "type"), "service") << "the next report adds to the unposted rows";
  EXPECT_EQ(Cell(2, "agent_id"), "4711");
  EXPECT_EQ(Cell(2, "end_date_gmt"), "2026-03-02 10:04:00");
  EXPECT_EQ(ResultsStore().RowCount("uptime"), 0);
}

TEST_F(PowerHandlerTest, WithoutAnAddressRowsStayForTheTestSetPost) {
  auto handler = Handler();
  // Replaces the address and the period that Handler() has already set.
  handler->ApplyConfig("", 0);
  handler->ServiceStarting();
  clock_.Set(kT + 60);
  handler->ServiceExiting();
  EXPECT_EQ(lab_->Count("/uptime"), 0);
  EXPECT_EQ(ResultsStore().GetResult("uptime", 1, "type"), u"service");
}

TEST_F(PowerHandlerTest, APauseEndsByItselfAndTellsTheTray) {
  auto handler = Handler(100000);
  // A period of 0 switches the initial activity period off, so IsInactive depends on the pause
  // alone in this test.
  handler->ApplyConfig(lab_->Url("/uptime"), 0);
  handler->ServiceStarting();
  EXPECT_FALSE(handler->IsInactive());

  // Five minutes are 300 seconds: still paused at kT + 299, over at exactly kT + 300. The
  // IsInactive call that first finds the pause over also sends the tray message, so the later
  // calls must add none.
  handler->Pause(5);
  clock_.Set(kT + 299);
  EXPECT_TRUE(handler->IsInactive());
  EXPECT_TRUE(tray_.empty());
  clock_.Set(kT + 300);
  EXPECT_FALSE(handler->IsInactive());
  EXPECT_EQ(tray_, std::vector<std::u16string>{u"AGENT_ACTIVE manual"});
  EXPECT_FALSE(handler->Paused());
  EXPECT_FALSE(handler->IsInactive());
  EXPECT_EQ(tray_.size(), 1u) << "told once";

  // 65535 minutes are 3932100 seconds, about 45.5 days, so the poll 40 days on must still find the
  // pause running.
  handler->Pause(65535);
  clock_.Set(kT + 86400 * 40);
  EXPECT_TRUE(handler->IsInactive()) << "the long pause lasts about 45 days";
  handler->Unpause();
  EXPECT_FALSE(handler->IsInactive());
  EXPECT_EQ(tray_.size(), 1u) << "a resume comes from the tray, which knows already";
  const std::string log = Log();
  EXPECT_NE(log.find("AgentIsPausing"), std::string::npos);
  EXPECT_NE(log.find("AgentIsUnpausing"), std::string::npos);
}

TEST_F(PowerHandlerTest, PauseMinutesOutsideOneTo65535AreRefused) {
  auto handler = Handler(100000);
  handler->ServiceStarting();
  // The text must be digits throughout; leading zeros are fine, while a sign, a space or a
  // trailing letter is refused. 153722867280912929 minutes make 9223372036854775740 seconds, which
  // just fits a signed 64-bit integer, but adding the current time would overflow it, so the limit
  // has to be checked before any arithmetic.
  struct Case {
    const char* text;
    bool paused;
  } cases[] = {
      {"1", true},        {"65535", true},  {"00005", true},
      {"0", false},       {"65536", false}, {"-5", false},
      {"", false},        {"5x", false},    {" 5", false},
      {"9223372036854775807", false},       {"153722867280912929", false},
      {"99999", false},
  };
  // The log grows over the whole test, so each case compares the count of refusals before and
  // after its own request.
  auto refusals = [&] {
    std::size_t count = 0;
    const std::string log = Log();
    for (std::size_t at = log.find("Refused a pause of"); at != std::string::npos; at = log.find("Refused a pause of", at + 1))
      ++count;
    return count;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears a pause left by the previous case; otherwise Paused() would still be true after a
    // refusal.
    handler->Unpause();
    const std::size_t before = refusals();
    EXPECT_EQ(handler->PauseRequest(c.text), c.paused);
    EXPECT_EQ(refusals(), before + (c.paused ? 0 : 1));
    EXPECT_EQ(handler->Paused(), c.paused);
    if (c.paused) {
      EXPECT_TRUE(handler->IsInactive());
    }
  }
  handler->Unpause();
  // The numeric overload keeps the same limits as the text request.
  EXPECT_FALSE(handler->Pause(-1));
  EXPECT_FALSE(handler->Pause(std::numeric_limits<long>::max()));
  EXPECT_FALSE(handler->Paused());
}

TEST_F(PowerHandlerTest, InitialActivityPeriodFollowsTheLatestStart) {
  auto handler = Handler(100000);  // machine up long ago, service up at kT
  handler->ServiceStarting();
  struct Case {
    std::time_t at;
    bool inactive;
  };
  for (const Case& c : {Case{kT, true}, Case{kT + 599, true}, Case{kT + 600, false}}) {
    clock_.Set(c.at);
    EXPECT_EQ(handler->IsInactive(), c.inactive) << c.at - kT;
  }
  // The logon at kT + 3000 opens a new period of 600 seconds although the one of the service start
  // is long over, so the handler is inactive again until kT + 3600.
  clock_.Set(kT + 3000);
  handler->UserLoggedOn();
  for (const Case& c : {Case{kT + 3000, true}, Case{kT + 3599, true}, Case{kT + 3600, false}}) {
    clock_.Set(c.at);
    EXPECT_EQ(handler->IsInactive(), c.inactive) << c.at - kT;
  }
  // Unlike the end of a pause, the end of this period is not told to the tray.
  EXPECT_TRUE(tray_.empty());
}

// The quiet period is measured on the corrected clock whichever way it steps.
TEST_F(PowerHandlerTest, InitialActivityPeriodSurvivesClockSteps) {
  // The PC clock is an hour ahead; the service starts before the first sync.
  CorrectedClock corrected(&clock_);
  clock_.Set(kT + 3600);
  // Built by hand because Handler() would pass clock_ itself, and this handler has to read the
  // corrected clock.
  CPowerHandler handler(&corrected, [] { return 100000LL; }, [this](const std::u16string& m) { tray_.push_back(m); });
  handler.ApplyConfig("", 10);
  handler.ServiceStarting();
  corrected.SetOffset(-3600);  // the first sync
  EXPECT_EQ(kT, handler.Snapshot().serviceUp) << "the start follows the sync's step";
  // With the offset of -3600 the corrected time is kT + 599, one second short of the end of the
  // period that now starts at kT.
  clock_.Set(kT + 3600 + 599);
  EXPECT_TRUE(handler.IsInactive());
  clock_.Set(kT + 3600 + 600);
  EXPECT_FALSE(handler.IsInactive()) << "ten minutes after the start";

  // A start stamped on a clock that has since gone back lies in the future:
  // its period is over, not stretched by the step.
  auto later = Handler(100000);
  // This handler reads clock_ directly, so setting it back leaves the start at kT while the
  // present moves to 3 or 24 hours before it.
  clock_.Set(kT);
  later->ServiceStarting();
  for (std::time_t back : {std::time_t{3 * 3600}, std::time_t{86400}}) {
    clock_.Set(kT - back);
    EXPECT_FALSE(later->IsInactive()) << back;
  }
}

TEST_F(PowerHandlerTest, CorruptDatesCountAsUnsetAndAreLogged) {
  CRegHelper reg;
  reg.CreatePath(kAgentKey);
  // Day, month, hour and minute are all out of range here, and ServiceUp is no date at all;
  // MachineDn is valid, which shows that one bad value does not spoil the others.
  reg.SetString(kAgentKey, "MachineUp", "32/13/2026 25:99 GMT");
  reg.SetString(kAgentKey, "ServiceUp", "yesterday");
  WriteRegistryDate(kAgentKey, "MachineDn", kT - 60, false);

  auto handler = Handler(500);
  EXPECT_EQ(handler->Snapshot().machineUp, 0);
  EXPECT_EQ(handler->Snapshot().serviceUp, 0);
  EXPECT_EQ(handler->Snapshot().machineDown, kT - 60);
  EXPECT_NE(Log().find("Registry date is corrupt"), std::string::npos) << Log();

  // A down mark without its start completes nothing and keeps the machine interval closed.
  handler->ServiceStarting();
  EXPECT_EQ(lab_->Count("/uptime"), 0);
  // Stays 0 although an uptime of 500 seconds was on offer: with a down mark and no start,
  // ServiceStarting does not open the machine interval, while the service interval opens as usual.
  EXPECT_EQ(handler->Snapshot().machineUp, 0);
  EXPECT_EQ(handler->Snapshot().serviceUp, kT);
}

}  // namespace
