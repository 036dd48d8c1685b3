// The service's answers to the tray: settings writes checked whole before
// anything is written, and the connection details from the results store's
// gateway values and the local speed history.
#include "agent/app/CTrayRequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/comms/CNamedPipe.h"
#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/measure/SpeedHistory.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/TempRoot.h"

namespace {

constexpr std::time_t kNow = 1796040000;  // 2026-11-30 12:00:00 UTC

// Wires CTrayRequests to a real channel, history and results store, with a fixed clock and a tap
// that collects what would go to the tray.
class TrayRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings() is shared by the tests in this process, so it is cleared here and again in
    // TearDown; otherwise values loaded by one test would show in the next.
    Settings().Reset();
    CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
    ASSERT_EQ(platform::Registry::Default()->CreateKeyPath(platform::RegRoot::LocalMachine, kAgentKey), 0u);
    CRegHelper reg;
    ASSERT_EQ(reg.SetDWORD(kAgentKey, "ShowNetDownBubble", 1), S_OK);
    ASSERT_EQ(reg.SetDWORD(kAgentKey, "ShowTestBubble", 1), S_OK);
    ASSERT_EQ(reg.SetDWORD(kAgentKey, "AgentID", 77), S_OK);
    // Load comes after the writes above so that the loaded settings start with the same values as
    // the registry.
    ASSERT_TRUE(Settings().Load(kAgentRootPath, kAgentSubkey));
    channel_.SetWriteDelayMs(0);
    // Keeps each outgoing UTF-16 message as UTF-8, so the tests can compare sent_ with plain
    // strings.
    channel_.SetSendTap([this](const std::u16string& message) { sent_.push_back(platform::Utf16ToUtf8(message)); });
  }
  void TearDown() override { Settings().Reset(); }

  // Starts from 99, which no test stores, so a read that leaves value untouched cannot pass for a
  // 0 or 1.
  std::uint32_t Stored(const char* name) {
    std::uint32_t value = 99;
    CRegHelper().GetDWORD(kAgentKey, name, &value);
    return value;
  }

  // The order of these members matters: history_ uses a path from root_ and the address of clock_,
  // and requests_ is given channel_, history_ and results_, so each is built after what it uses.
  testsupport::TempRoot root_;
  platform::ManualClock clock_{kNow};
  SpeedHistory history_{root_.Join("history.txt"), &clock_};
  DatabasePost results_;
  CServiceComms channel_;
  CTrayRequests requests_{channel_, history_, results_};
  std::vector<std::string> sent_;
};

TEST_F(TrayRequestsTest, SettingsAreCheckedWholeBeforeAnythingIsWritten) {
  struct Case {
    const char16_t* argument;
    const char* answer;
  };
  // Fields are separated by '|' and a name from its value by '='. A trailing '|' therefore makes
  // an empty last field, which is refused and not ignored, and names must match in case.
  const Case cases[] = {
      {u"", "SETTINGS_REFUSED no settings given"},
      {u"ShowTestBubble", "SETTINGS_REFUSED field 'ShowTestBubble' has no '='"},
      {u"AgentID=5", "SETTINGS_REFUSED setting 'AgentID' cannot be changed from the tray"},
      {u"ShowNetDownBubble=0|Nonsense=1", "SETTINGS_REFUSED setting 'Nonsense' cannot be changed from the tray"},
      {u"ShowNetDownBubble=0|ShowTestBubble=2", "SETTINGS_REFUSED value of 'ShowTestBubble' must be 0 or 1"},
      {u"ShowNetDownBubble=", "SETTINGS_REFUSED value of 'ShowNetDownBubble' must be 0 or 1"},
      {u"ShowNetDownBubble=0|", "SETTINGS_REFUSED field '' has no '='"},
      {u"shownetdownbubble=0", "SETTINGS_REFUSED setting 'shownetdownbubble' cannot be changed from the tray"},
      {u"ShowTestBubble=0|ShowTestBubble=1", "SETTINGS_REFUSED setting 'ShowTestBubble' given twice"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the size check proves exactly one answer per command.
    sent_.clear();
    requests_.OnServiceCommand(u"SET_SETTINGS", c.argument);
    ASSERT_EQ(sent_.size(), 1u) << platform::Utf16ToUtf8(c.argument);
    EXPECT_EQ(sent_[0], c.answer) << platform::Utf16ToUtf8(c.argument);
  }
  // Not one of the refused messages changed a value, not even their valid leading fields.
  EXPECT_EQ(Stored("ShowNetDownBubble"), 1u);
  EXPECT_EQ(Stored("ShowTestBubble"), 1u);
  EXPECT_EQ(Stored("AgentID"), 77u);
}

TEST_F(TrayRequestsTest, SettingsAreWrittenAndSaved) {
  requests_.OnServiceCommand(u"SET_SETTINGS", u"ShowNetDownBubble=0|ShownRegistration=1|ShowDynamicBubble=1");
  ASSERT_EQ(sent_, std::vector<std::string>{"SETTINGS_SAVED"});
  EXPECT_EQ(Stored("ShowNetDownBubble"), 0u);
  // SetUp does not write this value, so reading 1 shows that the command can create a setting as
  // well as change one.
  EXPECT_EQ(Stored("ShownRegistration"), 1u);
  EXPECT_EQ(Stored("ShowDynamicBubble"), 1u);
  EXPECT_EQ(Stored("ShowTestBubble"), 1u) << "a setting not named stays as it was";
  // Starts opposite to the expected result, so a call that succeeds without filling it in is
  // noticed.
  bool flag = true;
  ASSERT_TRUE(Settings().GetBool("ShowNetDownBubble", &flag));
  EXPECT_FALSE(flag) << "the service's own readers see the new value";
  // A long hostile name is cut short in the refusal, which stays one message.
  sent_.clear();
  requests_.OnServiceCommand(u"SET_SETTINGS", std::u16string(3000, u'x') + u"=1");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_LT(sent_[0].size(), 120u);
}

TEST_F(TrayRequestsTest, ConnectionDetailsAndHistoryAnswerInTwoMessages) {
  // Nothing known yet: both words come, with empty arguments.
  requests_.OnServiceCommand(u"GET_CONNECTION_DETAILS", u"");
  // An empty answer is still sent for each word, so the tray need not tell "nothing known" from
  // "no reply".
  EXPECT_EQ(sent_, (std::vector<std::string>{"CONNECTION_DETAILS", "SPEED_HISTORY"}));

  // Left as they are, '|' and '=' would split the name into false fields; each becomes a space,
  // giving "Fast Net Ltd".
  results_.SetCommonText("isp", u"Fast|Net=Ltd", kCommonText, 1);  // separators never reach the tray
  results_.SetCommonText("ip_address", u"198.51.100.7", kCommonText, 1);
  SpeedSample older;
  // Exactly one day back is noon on 29 November, while the later sample at kNow - 60 is 11:59 on
  // the 30th, so the history has two days to list.
  older.time = kNow - 86400;
  older.downloadKbps = 20000;
  older.uploadKbps = 2000;
  ASSERT_TRUE(history_.Append(older));
  SpeedSample last;
  last.time = kNow - 60;
  last.downloadKbps = 48250;
  last.uploadKbps = 9100;
  // 21.25 is exact in binary and lies halfway between 21.2 and 21.3; the expected text has the tie
  // going to the even digit, 21.2.
  last.pingMs = 21.25;
  last.idleLatencyMs = 20.5;
  last.loadedLatencyMs = 180;
  ASSERT_TRUE(history_.Append(last));
  sent_.clear();
  requests_.OnServiceCommand(u"GET_CONNECTION_DETAILS", u"");
  ASSERT_EQ(sent_.size(), 2u);
  // The speeds and times come from the newest sample alone; the older one appears only in the
  // history message.
  EXPECT_EQ(sent_[0],
            "CONNECTION_DETAILS isp=Fast Net Ltd|public_ip=198.51.100.7|download_kbps=48250|upload_kbps=9100|"
            "ping_ms=21.2|tested_utc=2026-11-30 11:59:00|idle_latency_ms=20.5|loaded_latency_ms=180.0");
  // One entry per day, oldest first, as date and download speed; upload is not part of it.
  EXPECT_EQ(sent_[1], "SPEED_HISTORY 20261129:20000,20261130:48250");

  // The longest answers still fit one channel message.
  results_.SetCommonText("isp", std::u16string(5000, u'I'), kCommonText, 1);
  for (int day = 0; day < 30; ++day) {
    SpeedSample s;
    s.time = kNow - day * 86400;
    // Ten digits make the text long, and the number is also more than 32 bits can hold.
    s.downloadKbps = 9999999999;
    s.uploadKbps = 9999999999;
    s.pingMs = s.idleLatencyMs = s.loadedLatencyMs = 99999.9;
    ASSERT_TRUE(history_.Append(s));
  }
  for (const std::u16string& message : {requests_.ConnectionDetails(), requests_.SpeedHistoryMessage()}) {
    // A UTF-16 unit takes two bytes and one more unit is counted for a terminator, so 100 units
    // need 202 bytes.
    EXPECT_LE((message.size() + 1) * 2, CNamedPipe::kMaxMessageBytes) << platform::Utf16ToUtf8(message);
  }
}

}  // namespace
