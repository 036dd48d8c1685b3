// The tray application as a user meets it: a virtual X display (Xvfb) with a
// tray host (trayer), the tray in its own session bus (dbus-run-session), a
// fake service on the channel in this process. The screen is read with
// ImageMagick's import and driven with xdotool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeService.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CResourceLibrary.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/text.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

const std::string kAgent = std::string(QUORLANE_BIN_DIR) + "/QuorlaneAgent";
// Screenshots for people to look at are kept only when asked for:
// QUORLANE_UI_SHOTS=<folder>.
std::string ShotsFolder() {
  const char* folder = std::getenv("QUORLANE_UI_SHOTS");
  return folder ? folder : "";
}
const char* kTrayLock = "ZentrolixAgent_SingleInstanceMutex_Tray";

bool HaveTool(const std::string& tool) {
  return testsupport::Run({"sh", "-c", "command -v " + tool}).exitCode == 0;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The X server and the tray host, shared by every test of the suite.
class Desktop {
 public:
  static Desktop* instance;
  std::string missing;  // why the desktop cannot run
  std::string display;

  Desktop() {
    for (const char* tool : {"Xvfb", "trayer", "dbus-run-session", "import", "convert", "xdotool"}) {
      if (!HaveTool(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
    }
    if (!missing.empty()) return;
    // The server picks a free display number itself and writes it to standard output.
    xvfb_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    for (int waited = 0; waited < 10000 && xvfb_->Out().find('\n') == std::string::npos; waited += 50)
      platform::SleepMs(50);
    std::string number = xvfb_->Out();
    if (number.find('\n') == std::string::npos) {
      missing = "Xvfb did not start: " + xvfb_->Err();
      return;
    }
    display = ":" + number.substr(0, number.find('\n'));
    if (!StartTrayHost()) missing = "trayer did not start: " + trayer_->Err();
  }

  bool StartTrayHost() {
    trayer_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 "100", "--height", "32", "--SetDockType", "true"},
        std::vector<std::string>{"DISPLAY=" + display});
    for (int waited = 0; waited < 10000; waited += 100) {
      if (X("xdotool search --onlyvisible --class trayer").exitCode == 0) return true;
      platform::SleepMs(100);
    }
    return false;
  }

  // The panel going away and coming back, as when the desktop's panel restarts.
  bool RestartTrayHost() {
    trayer_->Signal(SIGTERM);
    trayer_->Wait(5000);
    return StartTrayHost();
  }
  ~Desktop() {
    // Stopped by their process ids, the tray host before its server.
    for (auto* child : {trayer_.get(), xvfb_.get()}) {
      if (!child) continue;
      child->Signal(SIGTERM);
      child->Wait(5000);
    }
  }

  testsupport::ProcessResult X(const std::string& command) const {
    return testsupport::Run({"sh", "-c", command}, {"DISPLAY=" + display}, 20000);
  }

  // Visible windows of the agent, with their geometry.
  std::vector<std::pair<std::string, Geometry>> AgentWindows() const {
    std::vector<std::pair<std::string, Geometry>> windows;
    std::istringstream ids(X("xdotool search --onlyvisible --class QuorlaneAgent").out);
    std::string id;
    while (ids >> id) windows.emplace_back(id, WindowGeometry(id));
    return windows;
  }

  Geometry WindowGeometry(const std::string& id) const {
    Geometry g;
    std::istringstream lines(X("xdotool getwindowgeometry --shell " + id).out);
    std::string line;
    while (std::getline(lines, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const int value = std::atoi(line.c_str() + eq + 1);
      const std::string key = line.substr(0, eq);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    return g;
  }

  std::string WindowByName(const std::string& name) const {
    std::istringstream ids(X("xdotool search --onlyvisible --name '" + name + "'").out);
    std::string id;
    ids >> id;
    return id;
  }

  // The tray icon: the agent's small window in the tray host's bar.
  bool IconGeometry(Geometry* icon) const {
    for (const auto& [id, g] : AgentWindows()) {
      if (g.width > 0 && g.width <= 64 && g.height <= 64 && g.y < 40) {
        *icon = g;
        return true;
      }
    }
    return false;
  }

  // Share of the region's pixels that match `fx` (an ImageMagick -fx predicate).
  double Share(const Geometry& g, const std::string& fx, const std::string& savedAs = "") const {
    const std::string shot = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/tray-shot-" +
                             std::to_string(::getpid()) + ".png";
    X("import -window root " + shot);
    if (!savedAs.empty()) X("cp " + shot + " " + savedAs);
    const std::string crop = std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) +
                             "+" + std::to_string(g.y);
    const auto result = X("convert " + shot + " -crop " + crop + " +repage -fx '" + fx + "' -format '%[fx:mean]' info:");
    std::remove(shot.c_str());
    return std::atof(result.out.c_str());
  }

  // Root window when `windowId` is empty; `crop` as ImageMagick's WxH+X+Y or empty.
  void SaveShot(const std::string& windowId, const std::string& file, const std::string& crop = "") const {
    const std::string folder = ShotsFolder();
    if (folder.empty()) return;
    X("mkdir -p '" + folder + "' && import -window " + (windowId.empty() ? "root" : windowId) +
      (crop.empty() ? "" : " -crop " + crop + " +repage") + " '" + folder + "/" + file + "'");
  }

 private:
  std::unique_ptr<testsupport::Child> xvfb_;
  std::unique_ptr<testsupport::Child> trayer_;
};
Desktop* Desktop::instance = nullptr;

// Pixel classes of the two icons: the active one is green, the paused one grey.
const std::string kGreen = "(g>0.35 && g>r+0.2 && g>b+0.1)?1:0";
const std::string kGrey = "(abs(r-g)<0.06 && abs(g-b)<0.06 && r>0.3 && r<0.75)?1:0";

// The same classes measured on the icon images of the resource library.
double IconShare(unsigned icon, const std::string& fx) {
  const std::vector<unsigned char> png = CResourceLibrary::LoadIcon(icon, 32);
  const std::string file = "/tmp/tray-icon-" + std::to_string(::getpid()) + ".png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  const auto result = testsupport::Run({"convert", file, "-fx", fx, "-format", "%[fx:mean]", "info:"});
  std::remove(file.c_str());
  return std::atof(result.out.c_str());
}

// One desktop for the whole run, made at first use and stopped at the end.
Desktop* SharedDesktop() {
  if (!Desktop::instance) Desktop::instance = new Desktop();
  return Desktop::instance;
}

class DesktopCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    delete Desktop::instance;
    Desktop::instance = nullptr;
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new DesktopCleanup);

class TrayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = SharedDesktop();
    if (!desktop_->missing.empty()) GTEST_SKIP() << "no virtual desktop for the tray: " << desktop_->missing;
    ASSERT_TRUE(CResourceLibrary::Load(std::string(QUORLANE_BIN_DIR) + "/Resource.so"));
    testsupport::WriteFile(root_.Join("var/lib/Coravel/AGC.bin"),
                           "[Task.ConfigUpdate]\nConfigUrl=http://127.0.0.1:9/config\n"
                           "[UserPages]\nResultsUrl=http://127.0.0.1:9/results\n");
    runtime_ = root_.Join("run/user/0");
    testsupport::Run({"mkdir", "-p", runtime_});
    ::chmod(runtime_.c_str(), 0700);
    if (WithAgent()) {
      // The agent itself in the foreground role is the service.
      agent_ = std::make_unique<testsupport::Child>(std::vector<std::string>{kAgent, "-debug"});
      ASSERT_TRUE(agent_->WaitForOutput("Created pipe", 30000)) << agent_->Err();
    } else {
      service_.SetAnswerer([](const std::u16string& word, const std::u16string&) {
        return word == msg::kGetConnectionDetails ? LabConnectionDetails() : std::vector<std::u16string>{};
      });
      ASSERT_TRUE(service_.Start());
    }
    tray_ = StartTray();
    ASSERT_FALSE(HasFailure());
    for (int waited = 0; waited < 10000 && !desktop_->IconGeometry(&icon_); waited += 100) platform::SleepMs(100);
  }

  void TearDown() override {
    if (!tray_) return;
    // The tray runs under dbus-run-session, which ends (with its bus) when the tray does.
    const long pid = platform::InstanceLock::ReadHolderPid(kTrayLock, runtime_);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    tray_->Wait(10000);
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(15000);
    }
  }

  virtual bool WithAgent() const { return false; }

  // A tray in a session bus of its own on the test display, once it says it started.
  std::unique_ptr<testsupport::Child> StartTray() {
    auto tray = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"dbus-run-session", "--", kAgent, "-trayapp"},
        std::vector<std::string>{"DISPLAY=" + desktop_->display, "XDG_RUNTIME_DIR=" + runtime_});
    EXPECT_TRUE(tray->WaitForOutput("Tray application started", 60000)) << tray->Err();
    return tray;
  }
  // The tray process itself (its bus runner is the child), found by its lock file.
  void SignalTray(int signal) {
    const long pid = platform::InstanceLock::ReadHolderPid(kTrayLock, runtime_);
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), signal);
  }

  int MenuShowings() const {
    const std::string err = tray_->Err();
    int count = 0;
    for (auto at = err.find("Context menu:"); at != std::string::npos; at = err.find("Context menu:", at + 1)) ++count;
    return count;
  }

  // Right-clicks the icon; the popup's geometry once it is on screen.
  bool OpenMenu(Geometry* menu) {
    const int before = MenuShowings();
    desktop_->X("xdotool mousemove " + std::to_string(icon_.x + icon_.width / 2) + " " +
                std::to_string(icon_.y + icon_.height / 2) + " click 3");
    for (int waited = 0; waited < 10000; waited += 100) {
      if (MenuShowings() > before) {
        for (const auto& [id, g] : desktop_->AgentWindows()) {
          if (g.height > 100) {
            *menu = g;
            menuId_ = id;
            return true;
          }
        }
      }
      platform::SleepMs(100);
    }
    return false;
  }

  // Moves down the open menu `steps` items and chooses the item reached.
  void Choose(int steps) {
    for (int i = 0; i < steps; ++i) desktop_->X("xdotool key Down");
    desktop_->X("xdotool key Return");
  }

  std::string LastMenuListing() const {
    const std::string err = tray_->Err();
    const auto at = err.rfind("Context menu: ");
    if (at == std::string::npos) return {};
    return err.substr(at + 14, err.find('\n', at) - at - 14);
  }

  bool WaitForTrayOutput(const std::string& text, int timeoutMs) { return tray_->WaitForOutput(text, timeoutMs); }

  Desktop* desktop_ = nullptr;
  testsupport::TempRoot root_;
  std::string runtime_;
  FakeService service_;
  std::unique_ptr<testsupport::Child> tray_;
  std::unique_ptr<testsupport::Child> agent_;
  Geometry icon_;
  std::string menuId_;
};

TEST_F(TrayDesktop, IconMenuTestNowAndAFakeRun) {
  ASSERT_GT(icon_.width, 0) << "no tray icon on the screen";
  const double iconGreen = IconShare(CResourceLibrary::kIconActive, kGreen);
  ASSERT_GT(iconGreen, 0.3);
  EXPECT_GT(desktop_->Share(icon_, kGreen), iconGreen * 0.5) << "the active icon is not drawn in the tray";

  Geometry menu;
  ASSERT_TRUE(OpenMenu(&menu)) << tray_->Err();
  // The registration page has no address, settings and the version check are never offered.
  EXPECT_EQ(LastMenuListing(), "32773, 40001, 32779, 32787 (greyed), 32788, 32789, 32790, 32791, 40004, 57664, 8");
  desktop_->SaveShot("", "tray-menu.png", "420x300+604+0");

  Choose(1);  // the first item: test now
  EXPECT_TRUE(service_.WaitFor(u"AGENT_UNPAUSED", 10000));
  EXPECT_TRUE(service_.WaitFor(u"TEST_NOW", 10000));
  // The tray's own question for its tooltip's last speed may come first.
  std::vector<std::u16string> received = service_.Received();
  std::erase(received, std::u16string(msg::kGetConnectionDetails));
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0], u"AGENT_UNPAUSED");
  EXPECT_EQ(received[1], u"TEST_NOW");

  std::string dialog;
  for (int waited = 0; waited < 10000 && dialog.empty(); waited += 100) {
    dialog = desktop_->WindowByName("Test status");
    if (dialog.empty()) platform::SleepMs(100);
  }
  ASSERT_FALSE(dialog.empty()) << "the test status dialog did not open";

  for (const char16_t* message :
       {u"STARTING_TEST", u"REGISTER_TEST ping.1 Ping", u"REGISTER_TEST dns.1 DNS lookup", u"REGISTER_TEST http.1 Web page download",
        u"REGISTER_TEST speed.1 Line speed", u"RUNNING_TEST", u"DISABLE_TESTNOW", u"PERFORMING_TEST ping.1",
        u"TEST_STATUS Running ping test 1...", u"PERFORMING_TEST dns.1", u"PERFORMING_TEST http.1",
        u"PERFORMING_TEST speed.1", u"TEST_STATUS Running line speed test 1...",
        u"TEST_RESULTS download_kbps=48213|upload_kbps=9650|ping_ms=12.5|dns_ms=8.0|page_ms=143.0|"
        u"idle_latency_ms=13.1|loaded_latency_ms=88.4|tested_utc=2026-12-15 16:29:57",
        u"FINISHED_TEST", u"ENABLE_TESTNOW"})
    ASSERT_TRUE(service_.Send(message));
  const std::string ended = "Test run ended: " + platform::Utf16ToUtf8(CResourceLibrary::LoadString(1008));
  EXPECT_TRUE(WaitForTrayOutput(ended, 20000)) << tray_->Err();
  platform::SleepMs(2500);  // the results button comes with the next timer tick
  desktop_->SaveShot(dialog, "status-dialog.png");
  EXPECT_NE(tray_->Err().find("received service command ENABLE_TESTNOW"), std::string::npos);
}

TEST_F(TrayDesktop, IconComesBackWhenThePanelRestarts) {
  ASSERT_GT(icon_.width, 0);
  ASSERT_TRUE(desktop_->RestartTrayHost());
  Geometry icon;
  bool back = false;
  for (int waited = 0; waited < 10000 && !back; waited += 200) {
    back = desktop_->IconGeometry(&icon) && desktop_->Share(icon, kGreen) > IconShare(CResourceLibrary::kIconActive, kGreen) * 0.5;
    if (!back) platform::SleepMs(200);
  }
  EXPECT_TRUE(back) << "the icon did not come back into the new panel";
}

TEST_F(TrayDesktop, BalloonFromTheServiceIsShown) {
  const std::size_t windows = desktop_->AgentWindows().size();
  ASSERT_TRUE(service_.Send(u"SHOW_BALLOON 10|1|Your line was tested.|http://127.0.0.1:9/results"));
  ASSERT_TRUE(WaitForTrayOutput("Showing balloon 'Your line was tested.'", 10000)) << tray_->Err();
  // Without a notification service Qt draws the balloon as a window of its own.
  bool shown = false;
  for (int waited = 0; waited < 5000 && !shown; waited += 100) {
    for (const auto& [id, g] : desktop_->AgentWindows()) {
      if (g.width > 100 && g.height > 20 && g.height < 200) shown = true;
    }
    if (!shown) platform::SleepMs(100);
  }
  EXPECT_TRUE(shown) << "no balloon window; agent windows before: " << windows;
  desktop_->SaveShot("", "balloon.png", "520x220+504+0");
}

TEST_F(TrayDesktop, PauseSwitchesTheIconAndTellsTheService) {
  ASSERT_GT(icon_.width, 0);
  Geometry menu;
  ASSERT_TRUE(OpenMenu(&menu)) << tray_->Err();
  // Test now, results, connection details, (resume is greyed and skipped), pause 5 minutes.
  Choose(4);
  EXPECT_TRUE(service_.WaitFor(u"AGENT_PAUSED 5", 10000));
  EXPECT_TRUE(service_.WaitFor(u"CANCEL_TEST", 10000));
  const double iconGrey = IconShare(CResourceLibrary::kIconInactive, kGrey);
  ASSERT_GT(iconGrey, 0.3);
  double grey = 0, green = 1;
  for (int waited = 0; waited < 5000; waited += 250) {
    grey = desktop_->Share(icon_, kGrey);
    green = desktop_->Share(icon_, kGreen);
    if (grey > iconGrey * 0.5 && green < 0.02) break;
    platform::SleepMs(250);
  }
  EXPECT_GT(grey, iconGrey * 0.5) << "the paused icon is not drawn";
  EXPECT_LT(green, 0.02);
  ASSERT_TRUE(OpenMenu(&menu));
  EXPECT_NE(LastMenuListing().find("32787, 32788 (greyed), 32789 (greyed), 32790 (greyed), 32791 (greyed)"),
            std::string::npos)
      << LastMenuListing();
  desktop_->X("xdotool key Escape");
}

TEST_F(TrayDesktop, ConnectionDetailsAskTheService) {
  // The tray asks once by itself, for the last speed of its tooltip.
  const auto asked = [this] {
    const auto received = service_.Received();
    return std::count(received.begin(), received.end(), std::u16string(u"GET_CONNECTION_DETAILS"));
  };
  EXPECT_TRUE(service_.WaitFor(u"GET_CONNECTION_DETAILS", 10000));
  const auto before = asked();
  Geometry menu;
  ASSERT_TRUE(OpenMenu(&menu)) << tray_->Err();
  Choose(3);
  for (int waited = 0; waited < 10000 && asked() == before; waited += 100) platform::SleepMs(100);
  EXPECT_GT(asked(), before) << "the dialog did not ask";
  std::string dialog;
  for (int waited = 0; waited < 10000 && dialog.empty(); waited += 100) {
    dialog = desktop_->WindowByName("Connection details");
    if (dialog.empty()) platform::SleepMs(100);
  }
  ASSERT_FALSE(dialog.empty());
  platform::SleepMs(1000);  // the answer is shown on the next poll
  desktop_->SaveShot(dialog, "connection-details.png");
  desktop_->X("xdotool key Return");  // OK
}

TEST_F(TrayDesktop, TrayEndsWhenTheServiceGoesOnSigtermAndOnHangUp) {
  // The service going away: the channel delivers "QUIT" and the tray closes.
  service_.Stop();
  testsupport::ProcessResult result;
  ASSERT_TRUE(tray_->Wait(15000, &result)) << tray_->Err();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.err.find("Closing the tray window"), std::string::npos);

  // SIGTERM: the exit command without asking, which stops the service too.
  FakeService service;
  ASSERT_TRUE(service.Start());
  auto tray = StartTray();
  ASSERT_FALSE(HasFailure());
  SignalTray(SIGTERM);
  EXPECT_TRUE(service.WaitFor(u"QUIT", 10000));
  const std::vector<std::u16string> received = service.Received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[received.size() - 2], u"CANCEL_TEST");
  ASSERT_TRUE(tray->Wait(15000, &result)) << tray->Err();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.err.find("Requesting service shutdown"), std::string::npos);

  // A hang-up closes this tray alone: the service is not asked to stop.
  FakeService third;
  ASSERT_TRUE(third.Start());
  auto hungUp = StartTray();
  ASSERT_FALSE(HasFailure());
  SignalTray(SIGHUP);
  ASSERT_TRUE(hungUp->Wait(15000, &result)) << hungUp->Err();
  EXPECT_EQ(result.exitCode, 0);
  for (const std::u16string& message : third.Received()) {
    EXPECT_NE(message, u"QUIT");
    EXPECT_NE(message, u"CANCEL_TEST");
  }
}

class TrayDesktopWithAgent : public TrayDesktop {
 protected:
  bool WithAgent() const override { return true; }
};

// Test now from the menu reaches the real agent, whose refusal (no agent id
// yet) comes back and ends the run in the status dialog.
TEST_F(TrayDesktopWithAgent, TestNowFromTheMenuReachesTheAgent) {
  Geometry menu;
  ASSERT_TRUE(OpenMenu(&menu)) << tray_->Err();
  Choose(1);
  EXPECT_TRUE(agent_->WaitForOutput("CPowerHandler : AgentIsUnpausing", 15000)) << agent_->Err();
  const std::string ended = "Test run ended: " + platform::Utf16ToUtf8(CResourceLibrary::LoadString(1010));
  EXPECT_TRUE(WaitForTrayOutput(ended, 20000)) << tray_->Err();
}

// Start-up failures: the tray says why in a balloon, or in quiet mode ends silently.
TEST(TrayDesktopStartup, MissingConfigurationEndsTheTray) {
  Desktop* desktop = SharedDesktop();
  if (!desktop->missing.empty()) GTEST_SKIP() << "no virtual desktop for the tray: " << desktop->missing;
  ASSERT_TRUE(CResourceLibrary::Load(std::string(QUORLANE_BIN_DIR) + "/Resource.so"));
  for (const char* verb : {"-trayapp", "-trayappquiet"}) {
    SCOPED_TRACE(verb);
    const bool quiet = std::string(verb) == "-trayappquiet";
    testsupport::TempRoot root;  // no configuration file
    const std::string runtime = root.Join("run/user/0");
    testsupport::Run({"mkdir", "-p", runtime});
    ::chmod(runtime.c_str(), 0700);
    FakeService service;
    ASSERT_TRUE(service.Start());
    testsupport::Child tray({"dbus-run-session", "--", kAgent, verb},
                            {"DISPLAY=" + desktop->display, "XDG_RUNTIME_DIR=" + runtime});
    testsupport::ProcessResult result;
    ASSERT_TRUE(tray.Wait(60000, &result)) << tray.Err();
    EXPECT_EQ(result.exitCode, 1);
    const std::string balloon = "Showing balloon '" + platform::Utf16ToUtf8(CResourceLibrary::LoadString(1035)) + "'";
    EXPECT_EQ(result.err.find(balloon) != std::string::npos, !quiet) << result.err;
    EXPECT_EQ(result.err.find("Tray application started"), std::string::npos);
  }
}

TEST_F(TrayDesktop, BadCommandLineShowsTheUsageOnTheDesktop) {
  testsupport::Child agent({kAgent, "-trayapp", "quiet"}, {"DISPLAY=" + desktop_->display});
  std::string box;
  for (int waited = 0; waited < 15000 && box.empty(); waited += 100) {
    box = desktop_->WindowByName("^Quorlane Agent$");
    if (box.empty()) platform::SleepMs(100);
  }
  ASSERT_FALSE(box.empty()) << agent.Err();
  desktop_->X("xdotool windowfocus " + box + " sleep 0.3 key Return");
  testsupport::ProcessResult result;
  ASSERT_TRUE(agent.Wait(10000, &result));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("The command line '-trayapp quiet' is not valid."), std::string::npos) << result.err;
}

}  // namespace
