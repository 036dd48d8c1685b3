// The tray role of the application object: start-up in the user's session,
// the interface's loop, the tray menu's commands and the end.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/app/CLocalAgentApp.h"
#include "agent/app/TrayPluginLoader.h"
#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/ui/TrayMenuRules.h"
#include "platform/clock.h"
#include "platform/service_manager.h"
#include "platform/sessions.h"
#include "platform/text.h"

namespace {

constexpr unsigned kTextProductTitle = 1006;
constexpr unsigned kTextExitQuestion = 1018;
constexpr unsigned kTextSettingsNotRead = 1034;
constexpr unsigned kTextConfigurationNotLoaded = 1035;
constexpr std::uint32_t kTaskbarPollMs = 2000;
constexpr std::uint32_t kTaskbarWaitMs = 299999;
constexpr std::uint32_t kConnectRetryPauseMs = 500;
constexpr std::uint32_t kConnectWaitMs = 30000;
constexpr std::uint32_t kFailureBalloonMs = 10000;
constexpr long kFailureBalloonSeconds = 10;

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

bool CLocalAgentApp::StartTray() {
  // Without a display the toolkit would end the process on its own terms.
  if (!HaveDisplay()) {
    ReportError("The tray application needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set.");
    return false;
  }
  std::string why;
  trayUi_ = trayplugin::CreateTrayInterface(argc_, argv_, &why);
  if (!trayUi_) {
    ReportError("The tray application cannot load its interface: %s", why.c_str());
    return false;
  }
  FollowOwnSession();
  if (!trayUi_->WaitForSystemTray(kTaskbarWaitMs, kTaskbarPollMs, [this] { return StopRequestedDuringStartup(); })) {
    ReportError("No system tray appeared within %u ms; the tray application ends", kTaskbarWaitMs);
    return false;
  }
  const bool connected = ConnectTrayToService();
  if (!LoadSettings() || StopRequestedDuringStartup()) return false;

  std::string version;
  Updater().GetFileVersion(&version, true);
  trayUi_->CreateTrayWindow(this, CResourceLibrary::LoadString(kTextProductTitle) + u" " + platform::Utf8ToUtf16(version));
  if (settingsMissing_) {
    TrayStartupBalloon(kTextSettingsNotRead);
    return false;
  }
  if (!connected) return false;
  if (Failed(Updater().LoadConfigurationReadOnly())) {
    TrayStartupBalloon(kTextConfigurationNotLoaded);
    return false;
  }
  trayUi_->CreateTestStatus(this);
  ServiceComms().Subscribe(this);
  channelOpen_ = true;
  WatchTraySignals();
  Report("Tray application started");
  return true;
}

void CLocalAgentApp::TrayStartupBalloon(unsigned text) {
  if (quietTray_) return;
  trayUi_->ShowBalloon(CResourceLibrary::LoadString(text), msg::kIconError, kFailureBalloonSeconds);
  trayUi_->ProcessEventsFor(kFailureBalloonMs);
  trayUi_->RemoveIcon();
}

bool CLocalAgentApp::ConnectTrayToService() {
  const std::uint64_t start = platform::MonotonicMs();
  for (;;) {
    if (ServiceComms().ConnectClient()) return true;
    if (StopRequestedDuringStartup() || platform::MonotonicMs() - start >= kConnectWaitMs) return false;
    platform::SleepMs(kConnectRetryPauseMs);
  }
}

int CLocalAgentApp::RunTray() { return sessionEnded_ ? 0 : trayUi_->Exec(); }

// A user's tray must not hold up the machine's shutdown: no delay lock.
void CLocalAgentApp::FollowOwnSession() {
  std::string own;
  if (!platform::sessions::OwnSession(&own)) {
    Report("The tray application has no login session of its own to follow");
    return;
  }
  ownSessionId_ = own;
  const auto ending = [this, own](const std::string& sessionId) {
    if (sessionId != own || sessionEnded_.exchange(true)) return;
    Report("Session %s is logging off: the tray application closes", own.c_str());
    trayUi_->RunOnUiThread([this] { EndTrayWithSession(); });
  };
  platform::sessions::LogindWatcher::Handlers handlers;
  handlers.logoff = ending;
  handlers.closing = ending;
  platform::sessions::LogindWatcher::Options options;
  options.shutdownDelay = false;
  options.followedSession = own;
  ownSession_ = std::make_unique<platform::sessions::LogindWatcher>();
  std::string why;
  if (const std::uint32_t error = ownSession_->Start(std::move(handlers), std::move(options), &why); error != 0) {
    Report("Cannot follow the logoff of session %s, error %u: %s", own.c_str(), error, why.c_str());
    ownSession_.reset();
  }
}

// The channel's end closes without "QUIT": the service goes on serving the
// other sessions; only the user's exit command stops it.
void CLocalAgentApp::EndTrayWithSession() {
  if (channelOpen_) ServiceComms().Close();
  trayUi_->RemoveIcon();
  trayUi_->Quit(0);
}

void CLocalAgentApp::EndTray() {
  ownSession_.reset();  // its handler reaches the interface: stopped before that goes
  if (traySignals_.joinable()) {
    traySignalsStop_ = true;
    traySignals_.join();
  }
  if (!trayUi_) return;
  if (channelOpen_) {
    ServiceComms().Unsubscribe(this);
    channelOpen_ = false;
  }
  trayUi_.reset();
}

// The termination signals stay blocked in every thread; this one takes them
// while the interface's loop runs. SIGTERM is how the post-update swap ends a tray.
void CLocalAgentApp::WatchTraySignals() {
  traySignals_ = std::thread([this] {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    const timespec wait{0, 200 * 1000 * 1000};
    while (!traySignalsStop_) {
      const int signal = sigtimedwait(&set, nullptr, &wait);
      if (signal <= 0) continue;
      // A hang-up, or the end of a session that is logging off, closes this tray
      // alone; the exit command would stop the service for every session.
      if (signal == SIGHUP || (!ownSessionId_.empty() && platform::sessions::SessionEnding(ownSessionId_))) {
        if (sessionEnded_.exchange(true)) continue;
        Report("Received signal %d while the session ends: the tray application closes", signal);
        trayUi_->RunOnUiThread([this] { EndTrayWithSession(); });
        continue;
      }
      Report("Received signal %d, running the exit command", signal);
      trayUi_->RunOnUiThread([this] { TrayExit(false); });
    }
  });
}

void CLocalAgentApp::OnTrayServiceCommand(const std::u16string& word) {
  if (word == msg::kQuit) {
    quit_ = true;  // the tray window closes itself
  } else if (word == msg::kInitiateTests && trayUi_) {
    trayUi_->RunOnUiThread([this] { TrayTestNow(); });
  }
}

void CLocalAgentApp::OnTrayCommand(unsigned command) {
  if (!trayUi_) return;
  switch (command) {
    case traymenu::kExit:
      TrayExit(true);
      break;
    case traymenu::kTestNow:
      TrayTestNow();
      break;
    case traymenu::kConnectionDetails:
      trayUi_->ShowConnectionDetails();
      break;
    case traymenu::kCheckSoftwareVersion:
      ServiceComms().Send(msg::kCheckSwVer);
      break;
    case traymenu::kRegistrationPage:
      trayUi_->OpenSignedPage(true);
      break;
    case traymenu::kResultsPage:
      trayUi_->OpenSignedPage(false);
      break;
    case traymenu::kResume:
      ServiceComms().PostLocal(msg::Compose(msg::kAgentActive, msg::kManual));
      ServiceComms().Send(msg::kAgentUnpaused);
      break;
    case traymenu::kPause5:
    case traymenu::kPause30:
    case traymenu::kPause120:
    case traymenu::kPauseLong:
      TrayPause(traymenu::PauseMinutes(command));
      break;
    case traymenu::kSettings:
      trayUi_->ShowSettings();
      break;
    case traymenu::kInstallService:
      // The failure was shown by Install; only an installed service leads to the exit question.
      if (Install(false) == S_OK) TrayExit(true);
      break;
    case traymenu::kAbout:
      trayUi_->ShowAbout();
      break;
    default:
      break;
  }
}

bool CLocalAgentApp::CanInstallService() const {
  // Installing writes the unit folder and asks systemd: the machine's administrator only.
  return ::geteuid() == 0 && !platform::service::UnitFileExists(GetServiceName());
}

void CLocalAgentApp::ShowError(const std::string& text) {
  if (tray_ && trayUi_) {
    trayUi_->ShowErrorMessage(platform::Utf8ToUtf16(text));
    return;
  }
  CServiceImpl::ShowError(text);
}

void CLocalAgentApp::TrayTestNow() {
  if (!trayUi_->Testing()) {
    ServiceComms().Send(msg::kAgentUnpaused);
    ServiceComms().PostLocal(msg::Compose(msg::kAgentActive, msg::kManual));
    trayUi_->ResetTestStatus(true);
    ServiceComms().Send(msg::kTestNow);
  }
  trayUi_->ShowTestStatus();
}

void CLocalAgentApp::TrayPause(long minutes) {
  ServiceComms().PostLocal(msg::Compose(msg::kAgentInactive, msg::kManual));
  ServiceComms().Send(msg::Compose(msg::kAgentPaused, platform::Utf8ToUtf16(std::to_string(minutes))));
  ServiceComms().Send(msg::kCancelTest);
  trayUi_->QuietAndHideTestStatus();
}

void CLocalAgentApp::TrayExit(bool ask) {
  if (ask && !trayUi_->AskYesNo(CResourceLibrary::LoadString(kTextExitQuestion))) return;
  ServiceComms().Send(msg::kCancelTest);
  Report("Requesting service shutdown");
  ServiceComms().Send(msg::kQuit);
  // Writing the quit word closed this end, so no "QUIT" comes back: the tray closes as if it had.
  ServiceComms().PostLocal(msg::kQuit);
}
