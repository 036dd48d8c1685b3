// The tray's widgets on Qt's offscreen platform (no display needed): what
// the menu, the status dialog and the dialogs show, read from the widgets
// themselves, with a fake service on the channel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <cstdlib>
#include <memory>

#include "FakeService.h"
#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/ui/CConnectionDetailsDlg.h"
#include "agent/ui/CMainDialog.h"
#include "agent/ui/CSysTrayWnd.h"
#include "agent/ui/SpeedHistoryPlot.h"
#include "agent/ui/TestStatus.h"
#include "agent/ui/TrayMenuRules.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "support/TempRoot.h"

namespace {

using namespace traymenu;

class TrayWidgets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "ui_widgets_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  void SetUp() override {
    ASSERT_TRUE(CResourceLibrary::Load(std::string(QUORLANE_BIN_DIR) + "/Resource.so"));
    ServiceComms().SetWriteDelayMs(5);
    ServiceComms().SetConnectPauseMs(100);
    // No addresses left over from an earlier case's configuration.
    testsupport::WriteFile(root_.Join("var/lib/Coravel/AGC.bin"), "[UserPages]\n");
    Updater().LoadConfigurationReadOnly();
  }
  // The process's one channel end must not stay connected to an earlier case's service.
  void TearDown() override { ServiceComms().Close(); }
  // Delivers what the channel's thread queued for the widgets.
  static void Pump(int ms) {
    const std::uint64_t start = platform::MonotonicMs();
    while (platform::MonotonicMs() - start < static_cast<std::uint64_t>(ms)) QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // A fake service and the tray's end of the channel connected to it.
  void ConnectToFakeService() {
    ASSERT_TRUE(service_.Start());
    ASSERT_TRUE(ServiceComms().ConnectClient());
  }

  static QApplication* app_;
  testsupport::TempRoot root_;
  FakeService service_;
};
QApplication* TrayWidgets::app_ = nullptr;

void Deliver(CServiceCommsNotify& receiver, const std::vector<std::u16string>& messages) {
  for (const std::u16string& message : messages) {
    std::u16string word, argument;
    CServiceComms::SplitMessage(message, word, argument);
    receiver.OnServiceCommand(word, argument);
  }
}

const CSysTrayWnd::MenuEntry* Find(const std::vector<CSysTrayWnd::MenuEntry>& entries, unsigned id) {
  for (const auto& entry : entries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

TEST_F(TrayWidgets, MenuMirrorsTheServiceWords) {
  testsupport::WriteFile(root_.Join("var/lib/Coravel/AGC.bin"), "[UserPages]\nResultsUrl=http://127.0.0.1:9/r\n");
  ASSERT_FALSE(Failed(Updater().LoadConfigurationReadOnly()));
  CSysTrayWnd tray;
  ASSERT_TRUE(tray.Create(nullptr, CResourceLibrary::kIconActive, CResourceLibrary::kTrayMenu));
  ASSERT_TRUE(tray.SelectDefaultItem(0));
  EXPECT_FALSE(tray.SelectDefaultItem(100));
  tray.PrepareMenuForShowing();

  std::vector<unsigned> ids;
  for (const auto& entry : tray.MenuEntries()) {
    if (entry.id) ids.push_back(entry.id);
  }
  // 32776 went at creation; settings, the version check, the registration page (no address) and the
  // install item (no owner that could install) before showing.
  EXPECT_EQ(ids, (std::vector<unsigned>{kTestNow, kResultsPage, kConnectionDetails, kResume, kPause5, kPause30,
                                        kPause120, kPauseLong, kAbout, kExit}));
  EXPECT_TRUE(tray.MenuEntries().front().isDefault);
  EXPECT_EQ(Find(tray.MenuEntries(), kTestNow)->text, u"Test now");

  Deliver(tray, {u"RUNNING_TEST", u"AGENT_INACTIVE manual"});
  Pump(200);
  auto entries = tray.MenuEntries();
  EXPECT_EQ(tray.CurrentIconId(), CResourceLibrary::kIconInactive);
  EXPECT_EQ(Find(entries, kTestNow)->text, CResourceLibrary::LoadString(1001));
  for (unsigned id : {kTestNow, kResultsPage, kExit, kPause5, kPauseLong}) EXPECT_FALSE(Find(entries, id)->enabled) << id;
  EXPECT_TRUE(Find(entries, kResume)->enabled);

  Deliver(tray, {u"FINISHED_TEST", u"ENABLE_TESTNOW", u"AGENT_ACTIVE manual"});
  Pump(200);
  entries = tray.MenuEntries();
  EXPECT_EQ(tray.CurrentIconId(), CResourceLibrary::kIconActive);
  EXPECT_EQ(Find(entries, kTestNow)->text, CResourceLibrary::LoadString(1002));
  for (unsigned id : {kTestNow, kResultsPage, kExit, kPause5, kPauseLong}) EXPECT_TRUE(Find(entries, id)->enabled) << id;
  EXPECT_FALSE(Find(entries, kResume)->enabled);
}

TEST_F(TrayWidgets, TrayTooltipFollowsTheLastSpeed) {
  CRegHelper store;
  ASSERT_FALSE(Failed(store.CreatePath(kAgentKey)));
  ASSERT_FALSE(Failed(store.SetString(kAgentKey, "LastSpeedMbs", "48.20")));
  ASSERT_FALSE(Failed(store.SetString(kAgentKey, "LastTest", "14/12/2026 21:05")));
  CSysTrayWnd tray;
  ASSERT_TRUE(tray.Create(nullptr, CResourceLibrary::kIconActive, CResourceLibrary::kTrayMenu));
  tray.SetTooltip(u"Quorlane Agent 1.0.0.1");
  tray.RefreshFromRegistry();
  const std::u16string tooltip = tray.Tooltip();
  EXPECT_EQ(tooltip.rfind(u"Quorlane Agent 1.0.0.1\n", 0), 0u) << platform::Utf16ToUtf8(tooltip);
  EXPECT_NE(tooltip.find(u"48.20 Mbit/s"), std::u16string::npos);
  EXPECT_NE(tooltip.find(u"14/12/2026 21:05"), std::u16string::npos);
}

TEST_F(TrayWidgets, SecondBalloonWaitsForTheFirst) {
  CSysTrayWnd tray;
  ASSERT_TRUE(tray.Create(nullptr, CResourceLibrary::kIconActive, CResourceLibrary::kTrayMenu));
  const std::uint64_t start = platform::MonotonicMs();
  Deliver(tray, {u"SHOW_BALLOON 10|1|first", u"SHOW_BALLOON 10|2|second|http://127.0.0.1:9/x"});
  EXPECT_GE(platform::MonotonicMs() - start, CSysTrayWnd::kBalloonGapMs);
}

TEST_F(TrayWidgets, StatusDialogDrawsAFakeRun) {
  TestStatus dialog(nullptr, [](std::uint32_t) {});
  dialog.Reset(true);
  Deliver(dialog, {u"STARTING_TEST", u"REGISTER_TEST ping.1 Ping", u"REGISTER_TEST dns.1 DNS lookup",
                   u"REGISTER_TEST speed.1 Line speed", u"PERFORMING_TEST ping.1", u"PERFORMING_TEST dns.1",
                   u"TEST_STATUS Running DNS test 1..."});
  Pump(200);
  EXPECT_EQ(dialog.Drawn().rows.size(), 3u);
  EXPECT_EQ(dialog.Drawn().runningRow, 1);
  EXPECT_EQ(dialog.Drawn().status, u"Running DNS test 1...");
  EXPECT_FALSE(dialog.ResultsButton()->isEnabled());

  Deliver(dialog, {u"PERFORMING_TEST speed.1", u"FINISHED_TEST"});
  Pump(1500);  // the one-second timer enables the results button
  EXPECT_EQ(dialog.Drawn().runningRow, -1);
  EXPECT_EQ(dialog.Drawn().progressValue, 100);
  EXPECT_EQ(dialog.Drawn().status, CResourceLibrary::LoadString(1009));  // no pages configured
  EXPECT_TRUE(dialog.ResultsButton()->isEnabled());
  EXPECT_TRUE(dialog.ResultsButton()->isDefault());
}

TEST_F(TrayWidgets, SettingsGoToTheServiceWhichSavesThem) {
  CRegHelper store;
  ASSERT_FALSE(Failed(store.CreatePath(kAgentKey)));
  ASSERT_FALSE(Failed(store.SetBool(kAgentKey, "ShowNetDownBubble", true)));
  ASSERT_FALSE(Failed(store.SetBool(kAgentKey, "ShowTestBubble", false)));
  ConnectToFakeService();
  service_.SetAnswerer([](const std::u16string& word, const std::u16string&) {
    return word == u"SET_SETTINGS" ? std::vector<std::u16string>{u"SETTINGS_SAVED"} : std::vector<std::u16string>{};
  });
  CMainDialog dialog;
  dialog.SetInteractive(false);
  EXPECT_TRUE(dialog.Box("ShowNetDownBubble")->isChecked());
  dialog.Box("ShowNetDownBubble")->setChecked(false);
  dialog.Box("ShowTestBubble")->setChecked(true);
  dialog.accept();
  EXPECT_TRUE(service_.WaitFor(u"SET_SETTINGS ShowConnectedBubble=0|ShowNetDownBubble=0|ShowDynamicBubble=0|"
                               u"ShowTestBubble=1",
                               1000));
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.LastProblem().empty());
}

TEST_F(TrayWidgets, ConnectionDetailsShowTheServicesFigures) {
  ConnectToFakeService();
  service_.SetAnswerer([](const std::u16string& word, const std::u16string&) {
    return word == u"GET_CONNECTION_DETAILS" ? LabConnectionDetails() : std::vector<std::u16string>{};
  });
  CConnectionDetailsDlg dialog;
  for (int waited = 0; waited < 5000 && dialog.Plot()->Days().empty(); waited += 100) Pump(100);
  const std::string text = platform::Utf16ToUtf8(dialog.Text());
  for (const char* line : {"Internet provider: Lab ISP", "Public address: 192.0.2.44", "Last download speed: 48.20 Mbit/s",
                           "Last upload speed: 9.65 Mbit/s", "Last ping: 12.5 ms", "Last test: 2026-12-14 21:05:00 UTC",
                           "Latency when idle: 13.1 ms", "Latency under load: 88.4 ms"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_NE(text.find("This computer"), std::string::npos);
  ASSERT_EQ(dialog.Plot()->Days().size(), 5u);
  EXPECT_EQ(dialog.Plot()->Days().back().kbps, 48200);
}

TEST_F(TrayWidgets, ConnectionDetailsWithoutService) {
  CConnectionDetailsDlg dialog;
  EXPECT_NE(dialog.Text().find(u"not connected"), std::u16string::npos);
  EXPECT_TRUE(dialog.Plot()->Days().empty());
}

// Last: after its service went away, a later case's fake service was seen to get
// no requests through the process's one channel end when all cases share one
// process (ctest runs each alone). A tray never reconnects: it ends there.
TEST_F(TrayWidgets, SettingsDialogSaysWhenTheyCannotBeSaved) {
  // Refused by the service, then no service at all.
  ConnectToFakeService();
  service_.SetAnswerer([](const std::u16string&, const std::u16string&) {
    return std::vector<std::u16string>{u"SETTINGS_REFUSED sender not allowed"};
  });
  CMainDialog dialog;
  dialog.SetInteractive(false);
  dialog.accept();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.LastProblem(), CResourceLibrary::LoadString(1051) + u"\nsender not allowed");

  service_.Stop();
  for (int waited = 0; waited < 5000 && ServiceComms().Send(u"SVC_POLL"); waited += 100) platform::SleepMs(100);
  CMainDialog alone;
  alone.SetInteractive(false);
  alone.accept();
  EXPECT_NE(alone.result(), QDialog::Accepted);
  EXPECT_EQ(alone.LastProblem(), CResourceLibrary::LoadString(1051));
}

}  // namespace
