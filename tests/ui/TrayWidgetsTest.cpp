// The tray's widgets on Qt's offscreen platform (no display needed): what
// the menu, the status dialog and the dialogs show, read from the widgets
// themselves, with a fake service on the channel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimeZone>
#include <QLocale>
#include <QCheckBox>
#include <QPushButton>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <memory>

#include "FakeService.h"
#include "agent/app/CTrayRequests.h"
#include "agent/measure/SpeedHistory.h"
#include "agent/server/DatabasePost.h"
#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/ui/CConnectionDetailsDlg.h"
#include "agent/ui/CMainDialog.h"
#include "agent/ui/CSysTrayWnd.h"
#include "agent/ui/CTrayUi.h"
#include "agent/ui/ShownFigures.h"
#include "agent/ui/UiCommon.h"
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

// One last speed: the tooltip and the connection details show the average
// download and upload of the last good test, as the service answers them, and
// its local time; not the fastest interval the line speed module leaves in the
// registry for the next test's expected speed.
TEST_F(TrayWidgets, TooltipAndDetailsShowTheSameLastSpeed) {
  CRegHelper store;
  ASSERT_FALSE(Failed(store.CreatePath(kAgentKey)));
  ASSERT_FALSE(Failed(store.SetString(kAgentKey, "LastSpeedMbs", "59.54")));  // the fastest second of that test
  ASSERT_FALSE(Failed(store.SetString(kAgentKey, "LastTest", "Dec 14, 21:05")));
  ConnectToFakeService();
  service_.SetAnswerer([](const std::u16string& word, const std::u16string&) {
    return word == u"GET_CONNECTION_DETAILS" ? LabConnectionDetails() : std::vector<std::u16string>{};
  });
  CSysTrayWnd tray;
  ASSERT_TRUE(tray.Create(nullptr, CResourceLibrary::kIconActive, CResourceLibrary::kTrayMenu));
  tray.SetTooltip(u"Quorlane Agent 1.0.0.1");
  for (int waited = 0; waited < 5000 && tray.Tooltip() == u"Quorlane Agent 1.0.0.1"; waited += 100) Pump(100);
  const QString tooltip = ToQt(tray.Tooltip());

  CConnectionDetailsDlg dialog;
  for (int waited = 0; waited < 5000 && dialog.Plot()->Days().empty(); waited += 100) Pump(100);
  const QString details = ToQt(dialog.Text());

  // The figures of LabConnectionDetails(): 48200 and 9650 kbit/s, tested 2026-12-14 21:05:00 UTC.
  const QString download = shown::Speed(48200), upload = shown::Speed(9650);
  const QString tested = shown::LocalDateTime(1797282300);
  EXPECT_EQ(download, "48.2 Mbit/s");
  for (const QString& shown : {download, upload, tested}) {
    EXPECT_TRUE(tooltip.contains(shown)) << shown.toStdString() << " not in the tooltip:\n" << tooltip.toStdString();
    EXPECT_TRUE(details.contains(shown)) << shown.toStdString() << " not in the details:\n" << details.toStdString();
  }
  // Labelled as what it is, in both.
  EXPECT_TRUE(tooltip.contains("Average download (last test): " + download)) << tooltip.toStdString();
  EXPECT_TRUE(details.contains("Average download speed (last test): " + download)) << details.toStdString();
  EXPECT_FALSE(tooltip.contains("59.5")) << tooltip.toStdString();
  EXPECT_FALSE(details.contains("UTC")) << details.toStdString();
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
  for (const char* line : {"Internet provider: Lab ISP", "Public address: 192.0.2.44",
                           "Average download speed (last test): 48.2 Mbit/s",
                           "Average upload speed (last test): 9.7 Mbit/s", "Ping (last test): 12.5 ms",
                           "Latency when idle: 13.1 ms", "Latency under load: 88.4 ms"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_NE(text.find("This computer"), std::string::npos);
  ASSERT_EQ(dialog.Plot()->Days().size(), 5u);
  EXPECT_EQ(dialog.Plot()->Days().back().kbps, 48200);
}

// Speeds a person reads: one decimal in Mbit/s, Gbit/s from 1000 Mbit/s on,
// thousands and decimals in the locale's way; milliseconds likewise.
TEST_F(TrayWidgets, FiguresInUnitsAPersonReads) {
  struct Case {
    const char* locale;
    double kbps;
    double ms;
    const char* speed;
    const char* time;
  };
  for (const Case& c : {Case{"en_GB", 23520, 12.46, "23.5 Mbit/s", "12.5 ms"},
                        Case{"en_GB", 999960, 99.96, "1.00 Gbit/s", "100 ms"},
                        Case{"en_GB", 23520400, 1234.4, "23.52 Gbit/s", "1,234 ms"},
                        Case{"es_ES", 48200, 8, "48,2 Mbit/s", "8,0 ms"},
                        Case{"it_IT", 940000, 250.4, "940,0 Mbit/s", "250 ms"}}) {
    QLocale::setDefault(QLocale(c.locale));
    EXPECT_EQ(shown::Speed(c.kbps).toStdString(), c.speed) << c.locale;
    EXPECT_EQ(shown::Milliseconds(c.ms).toStdString(), c.time) << c.locale;
  }
  QLocale::setDefault(QLocale::c());
}

TEST_F(TrayWidgets, ConnectionDetailsWithoutService) {
  CConnectionDetailsDlg dialog;
  EXPECT_NE(dialog.Text().find(u"not connected"), std::u16string::npos);
  EXPECT_TRUE(dialog.Plot()->Days().empty());
}

// The plot of the last 30 days as the service sends it: the speed history file
// of a real history store with gaps (the two days before today among them)
// and one very fast day, the service's answer made from it, and each bar
// checked against the dates of the file's own lines.
TEST_F(TrayWidgets, PlotPlacesEachDayAtItsDateAsInTheHistoryFile) {
  constexpr std::time_t kNow = 1797336000;  // 2026-12-15 12:00:00 UTC
  constexpr std::time_t kDay = 86400;
  platform::ManualClock clock(kNow);
  SpeedHistory history(root_.Join("history.txt"), &clock);
  const std::set<int> gaps = {1, 2, 9, 17, 18};  // days before today without a test
  for (int back = 29; back >= 0; --back) {
    if (gaps.count(back)) continue;
    SpeedSample sample;
    sample.time = kNow - back * kDay - 3600;
    sample.downloadKbps = back == 21 ? 595350 : 22000 + 100 * back;  // 24/11: one very fast day
    sample.uploadKbps = 1000;
    ASSERT_TRUE(history.Append(sample));
  }
  CServiceComms channel;
  CTrayRequests service(channel, history, ResultsStore());
  std::u16string word, argument;
  CServiceComms::SplitMessage(service.SpeedHistoryMessage(), word, argument);
  ASSERT_EQ(word, u"SPEED_HISTORY");

  SpeedHistoryPlot plot;
  plot.resize(520, 200);
  plot.SetDays(ParseSpeedHistory(argument), QDate(2026, 12, 15));

  // What the file says, line by line: "time download upload ...".
  std::map<QDate, long> expected;
  std::ifstream file(history.Path());
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    long long time = 0, download = 0;
    ASSERT_TRUE(fields >> time >> download) << line;
    expected[QDateTime::fromSecsSinceEpoch(time, QTimeZone::utc()).date()] = download;
  }
  ASSERT_EQ(expected.size(), 25u);
  for (int slot = 0; slot < SpeedHistoryPlot::kSlots; ++slot) {
    const QDate day = plot.SlotDay(slot);
    SCOPED_TRACE(day.toString(Qt::ISODate).toStdString());
    auto it = expected.find(day);
    EXPECT_EQ(plot.SlotKbps(slot), it == expected.end() ? -1 : it->second);
  }
  EXPECT_EQ(plot.SlotDay(29), QDate(2026, 12, 15));
  EXPECT_EQ(plot.SlotDay(0), QDate(2026, 11, 16));
  EXPECT_EQ(plot.SlotKbps(27), -1) << "the day before yesterday had no test";
  EXPECT_EQ(plot.SlotKbps(8), 595350) << "24/11 stands at its own date";

  // The fast day is cut at the scale the others need, and only it.
  const auto& ticks = plot.YScale().ticksMbps;
  EXPECT_LT(ticks.back(), 100) << "one fast day flattened the others";
  for (int slot = 0; slot < SpeedHistoryPlot::kSlots; ++slot) EXPECT_EQ(plot.Clipped(slot), slot == 8) << slot;

  if (std::getenv("QUORLANE_UI_SHOTS")) {
    const std::string folder = std::getenv("QUORLANE_UI_SHOTS");
    plot.grab().save(QString::fromStdString(folder + "/plot-offscreen.png"));
  }
}

// 3 to 5 round ticks from 0 that reach the top; an outlier far above the
// others is clipped, a line that is merely uneven is not.
TEST_F(TrayWidgets, PlotScaleHasRoundTicksAndClipsOnlyAnOutlier) {
  struct Case {
    double top;
    std::vector<double> ticks;
  };
  for (const Case& c : {Case{48.2, {0, 20, 40, 60}}, Case{100, {0, 25, 50, 75, 100}}, Case{0.5, {0, 0.2, 0.4, 0.6}},
                        Case{9400, {0, 2500, 5000, 7500, 10000}}, Case{0, {0, 0.25, 0.5, 0.75, 1}},
                        Case{31, {0, 10, 20, 30, 40}}, Case{5.01, {0, 2, 4, 6}}}) {
    const SpeedHistoryPlot::Scale scale = SpeedHistoryPlot::ScaleFor(c.top);
    ASSERT_EQ(scale.ticksMbps.size(), c.ticks.size()) << c.top;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) EXPECT_NEAR(scale.ticksMbps[i], c.ticks[i], 1e-9) << c.top;
  }
  EXPECT_DOUBLE_EQ(SpeedHistoryPlot::ReachMbps({20000, 21000, 23000, 22000, 24000, 25000}), 25)
      << "no outlier: the fastest day is the top";
  EXPECT_DOUBLE_EQ(SpeedHistoryPlot::ReachMbps({20000, 40000, 30000}), 40) << "too few days to call one an outlier";
  EXPECT_NEAR(SpeedHistoryPlot::ReachMbps({20000, 21000, 23000, 22000, 24000, 59535000}), 24 * 1.2, 1e-9)
      << "the outlier gives way to the next fastest day";
}

// Several dates along the x axis, the last day always, in the locale's short
// date format without its year.
TEST_F(TrayWidgets, PlotDatesFollowTheLocale) {
  struct Case {
    const char* locale;
    const char* last;
    const char* first;
  };
  SpeedHistoryPlot plot;
  plot.resize(520, 200);
  for (const Case& c : {Case{"en_GB", "15/12", "16/11"}, Case{"en_US", "12/15", "11/16"},
                        Case{"de_DE", "15.12", "16.11"}, Case{"ja_JP", "12/15", "11/16"}}) {
    QLocale::setDefault(QLocale(c.locale));
    plot.SetDays({{"20261215", 1000}}, QDate(2026, 12, 15));
    EXPECT_EQ(plot.DayLabel(29).toStdString(), c.last) << c.locale;
    EXPECT_EQ(plot.DayLabel(0).toStdString(), c.first) << c.locale;
    const std::vector<int> dated = plot.LabelledSlots();
    EXPECT_GE(dated.size(), 3u) << c.locale;
    EXPECT_EQ(dated.back(), 29);
    for (std::size_t i = 1; i < dated.size(); ++i) EXPECT_EQ(dated[i] - dated[i - 1], dated[1] - dated[0]);
  }
  QLocale::setDefault(QLocale::c());
}

// The end of a run: this run's figures beside the results button, as the
// service sent them; the rows that ran carry a tick, the running one the arrow.
TEST_F(TrayWidgets, StatusDialogShowsTheFiguresOfTheRun) {
  TestStatus dialog(nullptr, [](std::uint32_t) {});
  dialog.Reset(true);
  EXPECT_NE(dialog.View().status, CResourceLibrary::LoadString(1024)) << "a run was asked for";
  Deliver(dialog, {u"STARTING_TEST", u"REGISTER_TEST ping.1 Ping", u"REGISTER_TEST dns.1 DNS lookup",
                   u"REGISTER_TEST speed.1 Line speed"});
  Pump(100);
  EXPECT_EQ(dialog.Drawn().status, CResourceLibrary::LoadString(1236)) << "the status line follows the first message";
  Deliver(dialog, {u"PERFORMING_TEST ping.1", u"PERFORMING_TEST dns.1", u"PERFORMING_TEST speed.1",
                   u"TEST_RESULTS download_kbps=48213|upload_kbps=9650|ping_ms=12.5|dns_ms=8.0|page_ms=143.0|"
                   u"tested_utc=2026-12-15 16:29:57"});
  Pump(200);
  EXPECT_EQ(dialog.MarkerKind(0), 2);
  EXPECT_EQ(dialog.MarkerKind(1), 2);
  EXPECT_EQ(dialog.MarkerKind(2), 1);
  EXPECT_TRUE(dialog.FiguresShown().isEmpty()) << "no figures while the run goes on";

  Deliver(dialog, {u"TEST_RESULTS idle_latency_ms=13.1|loaded_latency_ms=88.4", u"FINISHED_TEST"});
  Pump(1500);
  EXPECT_EQ(dialog.MarkerKind(2), 2);
  EXPECT_EQ(dialog.FiguresShown(),
            QStringList({"Download: 48.2 Mbit/s", "Upload: 9.7 Mbit/s", "Ping: 12.5 ms", "DNS lookup: 8.0 ms",
                         "Web page: 143 ms", "Latency when idle: 13.1 ms", "Latency under load: 88.4 ms"}));
  EXPECT_TRUE(dialog.ResultsButton()->isEnabled());

  // A new run starts without the last one's figures.
  Deliver(dialog, {u"STARTING_TEST"});
  Pump(100);
  EXPECT_TRUE(dialog.FiguresShown().isEmpty());
}

// The dialog is as tall as what it holds: no empty band above the progress bar.
TEST_F(TrayWidgets, StatusDialogHasNoDeadSpace) {
  TestStatus dialog(nullptr, [](std::uint32_t) {});
  Deliver(dialog, {u"STARTING_TEST", u"REGISTER_TEST ping.1 Ping", u"REGISTER_TEST dns.1 DNS lookup"});
  Pump(100);
  dialog.show();
  Pump(200);
  auto* bar = dialog.findChild<QProgressBar*>();
  ASSERT_NE(bar, nullptr);
  const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
  int lowestRow = 0;
  for (QLabel* label : labels) {
    if (label->isVisible() && label->text() == "DNS lookup") lowestRow = label->geometry().bottom();
  }
  ASSERT_GT(lowestRow, 0);
  EXPECT_LT(bar->geometry().top() - lowestRow, 24) << "space between the rows and the progress bar";
  dialog.hide();
}

struct CommandRecord : CTrayCommandTarget {
  std::vector<unsigned> commands;
  void OnTrayCommand(unsigned command) override { commands.push_back(command); }
};

// A single click opens the connection details, or the test status while a test
// runs; a double click runs the default item only.
TEST_F(TrayWidgets, SingleClickOpensTheWindowDoubleClickTheDefaultItem) {
  CommandRecord target;
  CSysTrayWnd tray;
  ASSERT_TRUE(tray.Create(&target, CResourceLibrary::kIconActive, CResourceLibrary::kTrayMenu));
  ASSERT_TRUE(tray.SelectDefaultItem(0));
  int statusShown = 0;
  tray.SetOnShowStatus([&] { ++statusShown; });
  const int wait = QApplication::doubleClickInterval() + 300;

  tray.OnActivated(QSystemTrayIcon::Trigger);
  Pump(wait);
  EXPECT_EQ(target.commands, std::vector<unsigned>{kConnectionDetails});

  target.commands.clear();
  tray.OnActivated(QSystemTrayIcon::Trigger);
  tray.OnActivated(QSystemTrayIcon::DoubleClick);
  Pump(wait);
  EXPECT_EQ(target.commands, std::vector<unsigned>{kTestNow});

  target.commands.clear();
  Deliver(tray, {u"RUNNING_TEST"});
  Pump(100);
  tray.OnActivated(QSystemTrayIcon::Trigger);
  Pump(wait);
  EXPECT_TRUE(target.commands.empty());
  EXPECT_EQ(statusShown, 1);
}

// No web browser: the link is shown to copy, not lost on standard error.
TEST_F(TrayWidgets, PageThatCannotOpenShowsItsLinkToCopy) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", root_.Join("empty").c_str(), 1);  // no opener and no browser to find
  unsetenv("BROWSER");
  unsetenv("DEFAULT_BROWSER");
  const QString link = "http://127.0.0.1:9/results?agent=4711&sig=abc";
  const bool opened = OpenPage(link);
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(opened);
  QMessageBox* box = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* candidate = qobject_cast<QMessageBox*>(widget); candidate && candidate->isVisible()) box = candidate;
  }
  ASSERT_NE(box, nullptr) << "no message box";
  EXPECT_TRUE(box->text().contains(link)) << box->text().toStdString();
  for (QAbstractButton* button : box->buttons()) {
    if (button->text() == ResourceText(1238)) button->click();
  }
  EXPECT_EQ(QApplication::clipboard()->text(), link);
  EXPECT_TRUE(box->isVisible()) << "copying keeps the box open";
  box->close();
}

// The Spanish resource library: the details dialog, its title and the plot's texts.
TEST_F(TrayWidgets, ConnectionDetailsInSpanish) {
  ASSERT_TRUE(CResourceLibrary::Load(std::string(QUORLANE_BIN_DIR) + "/Resource_ES.so"));
  ConnectToFakeService();
  service_.SetAnswerer([](const std::u16string& word, const std::u16string&) {
    return word == u"GET_CONNECTION_DETAILS" ? LabConnectionDetails() : std::vector<std::u16string>{};
  });
  QLocale::setDefault(QLocale("es_ES"));
  CConnectionDetailsDlg dialog;
  for (int waited = 0; waited < 5000 && dialog.Plot()->Days().empty(); waited += 100) Pump(100);
  const std::string text = platform::Utf16ToUtf8(dialog.Text());
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Detalles de la conexión");
  for (const char* line : {"Este equipo", "Proveedor de Internet: Lab ISP", "Velocidad media de descarga (última prueba): 48,2 Mbit/s",
                           "Latencia con carga: 88,4 ms"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  for (const char* english : {"This computer", "Average", "Latency", "Last test"})
    EXPECT_EQ(text.find(english), std::string::npos) << english << "\n" << text;
  EXPECT_EQ(dialog.Plot()->DayLabel(29).toStdString().find('/'), 2u);
  QLocale::setDefault(QLocale::c());
  if (std::getenv("QUORLANE_UI_SHOTS")) {
    dialog.show();
    Pump(300);
    dialog.grab().save(QString::fromStdString(std::string(std::getenv("QUORLANE_UI_SHOTS")) + "/details-es-offscreen.png"));
  }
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
