#include "agent/app/CLocalAgentApp.h"

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/OwnStrings.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/foundation/StartupDefaults.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service_notify.h"
#include "platform/text.h"

namespace {

constexpr unsigned kTextInvalidCommandLine = 130;
constexpr unsigned kTextUsage = 131;
constexpr unsigned kTextProductTitle = 1006;
constexpr unsigned kTextConfigurationNotLoaded = 1035;
constexpr const char* kInstanceMutexPrefix = "ZentrolixAgent_SingleInstanceMutex_";
constexpr const char* kLogBaseName = "AG";
constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;

std::string ExecutableVersion() {
  std::string version;
  Updater().GetFileVersion(&version, true);
  return version;
}

std::string ResourceText(unsigned id) { return platform::Utf16ToUtf8(CResourceLibrary::LoadString(id)); }

}  // namespace

CLocalAgentApp::CLocalAgentApp() {
  SetName("AgentApp");
  CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
}

CLocalAgentApp::~CLocalAgentApp() {
  RequestServiceStop();
  if (dispatcher_.joinable()) dispatcher_.join();
  instance_.reset();
}

int CLocalAgentApp::Main(int argc, char** argv) {
  // Termination signals are taken by the main loop; block them before any thread starts.
  WatchTerminationSignals();
  // Start-up may block (a busy store, a slow disk): a stop request is heard meanwhile.
  loop_.StartEarlySignalWatch([this](int signal) { OnSignalDuringStartup(signal); });
  argumentsGiven_ = argc > 1;
  const bool started = InitInstance(JoinArguments(argc, argv));
  loop_.EndEarlySignalWatch();
  if (!started || StopRequestedDuringStartup()) {
    ExitInstance();
    return exitAfterParse_ || StopRequestedDuringStartup() ? 0 : 1;
  }
  int code = loop_.Run();
  ExitInstance();
  return code;
}

// The start-up steps look at the request between steps; one that blocks longer
// than the grace period is not waited for.
void CLocalAgentApp::OnSignalDuringStartup(int signal) {
  constexpr std::uint32_t kGraceMs = 5000;
  if (startupStopSignal_.exchange(signal) != 0) return;
  platform::DebugOutput(platform::Format("Received signal %d during start-up, stopping", signal));
  std::thread([signal] {
    platform::SleepMs(kGraceMs);
    platform::DebugOutput("Start-up did not end in time after the stop request; ending the process");
    std::_Exit(128 + signal);
  }).detach();
}

void CLocalAgentApp::ReportStartupFailure(const char* what, std::uint32_t error) {
  const std::string line = platform::Format("%s: error %u (%s).", what, static_cast<unsigned>(error),
                                            platform::SystemMessage(error).c_str());
  // ReportError writes to standard error through the debugger output, and to the log when it runs.
  ReportError("%s", line.c_str());
}

bool CLocalAgentApp::InitInstance(const std::string& commandTail) {
  if (!CResourceLibrary::Load()) return false;  // no texts to show anything with: end silently
  if (HRESULT defaults = WriteStartupDefaults(); Failed(defaults)) {
    ReportStartupFailure(platform::Format("Cannot write the start-up settings to the settings store '%s'",
                                          platform::paths::RegistryDatabase().c_str()).c_str(),
                         static_cast<std::uint32_t>(defaults) & 0xFFFF);
  }

  HRESULT hr = ParseCommandLine(commandTail);
  if (hr != S_OK || exitAfterParse_) return false;

  if (!tray_) CReporter::StartLogging(kLogBaseName);
  if (!TakeSingleInstanceMutex() || StopRequestedDuringStartup()) return false;

  if (tray_) {
    ReportError("The tray application is not available in this build.");
    return false;
  }

  if (!LoadSettings() || StopRequestedDuringStartup()) return false;

  if (Failed(Updater().LoadConfiguration())) {
    // The foreground role tells the user; there is no desktop for a message box here.
    if (!service_) std::fprintf(stderr, "%s: %s\n", ResourceText(kTextProductTitle).c_str(),
                                ResourceText(kTextConfigurationNotLoaded).c_str());
    return false;
  }

  Report("Process (id:%ld) starting '%s', version %s", platform::CurrentProcessId(),
         platform::paths::FileName(platform::paths::ExecutablePath()).c_str(), ExecutableVersion().c_str());
  CleanUpAfterUpdate();
  return true;
}

void CLocalAgentApp::ExitInstance() { CReporter::StopLogging(); }

HRESULT CLocalAgentApp::ParseCommandLine(const std::string& tail) {
  switch (ParseVerb(tail, argumentsGiven_)) {
    case AgentVerb::Foreground:
      return S_OK;
    case AgentVerb::Service:
    case AgentVerb::ServiceNoTray:
      service_ = true;
      noTray_ = ParseVerb(tail) == AgentVerb::ServiceNoTray;
      return StartDispatcherThread();
    case AgentVerb::Tray:
    case AgentVerb::TrayQuiet:
      tray_ = true;
      quietTray_ = ParseVerb(tail) == AgentVerb::TrayQuiet;
      return S_OK;
    case AgentVerb::Install:
    case AgentVerb::Remove:
    case AgentVerb::SoftwareUpdate:
      // Service installation and the post-update swap come with the service host.
      ReportError("The command line '%s' names an action this build does not provide.", tail.c_str());
      return HResultFromWin32(ERROR_CALL_NOT_IMPLEMENTED);
    case AgentVerb::Invalid:
      break;
  }
  ReportErrorResource(kTextInvalidCommandLine, tail.c_str());
  // No desktop to show a message box on: the usage goes to standard error.
  const std::string usage = LoadOwnString(kTextUsage);
  std::fprintf(stderr, "%s\n%s\n", LoadOwnString(57344).c_str(), usage.c_str());
  return E_INVALIDARG;
}

bool CLocalAgentApp::TakeSingleInstanceMutex() {
  const bool machineWide = !tray_;
  const std::string name = std::string(kInstanceMutexPrefix) + (machineWide ? "Service" : "Tray");
  // The tray's mutex is per session: it lives in the user's runtime folder.
  const std::string folder =
      machineWide ? platform::paths::LocksFolder() : platform::paths::UserRuntimeFolder();
  instance_ = std::make_unique<platform::InstanceLock>(name, folder);
  switch (instance_->Acquire()) {
    case platform::InstanceLock::Result::Acquired:
      return true;
    case platform::InstanceLock::Result::AlreadyHeld:
      if (service_) {
        ReportError(
            "The Quorlane Agent service cannot start because there is already\n"
            "an Quorlane Agent running. Please stop the running instance\n"
            "before starting the service.");
      } else {
        ReportError(
            "The Quorlane Agent is already running. It is not appropriate to\n"
            "run multiple instances of this application.");
      }
      return false;
    case platform::InstanceLock::Result::Failed:
      ReportStartupFailure(platform::Format("Cannot take the single-instance lock '%s' in '%s'", name.c_str(),
                                            folder.c_str()).c_str(),
                           instance_->error());
      break;
  }
  return false;
}

bool CLocalAgentApp::LoadSettings() {
  Settings().ExcludeFromSave("AgentID");
  if (Settings().Load(kAgentRootPath, kAgentSubkey)) return true;
  if (service_) {
    ReportError("Failed to read Quorlane settings from registry");
    return false;
  }
  // The foreground run goes on without settings, but says why there are none.
  const std::uint32_t error = platform::Registry::Default()->OpenError();
  ReportStartupFailure(platform::Format("Failed to read Quorlane settings from the settings store '%s'; running "
                                        "without them",
                                        platform::paths::RegistryDatabase().c_str()).c_str(),
                       error ? error : static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  settingsMissing_ = true;
  return true;
}

HRESULT CLocalAgentApp::StartDispatcherThread() {
  try {
    dispatcher_ = std::thread([this] {
      // Without the service manager the dispatcher fails at once, and the process ends.
      if (platform::service::StartedByServiceManager()) {
        platform::service::Notify("READY=1");
        std::unique_lock<std::mutex> lock(stopLock_);
        stopEvent_.wait(lock, [this] { return stopRequested_; });
        platform::service::Notify("STOPPING=1");
      }
      loop_.Post([this] { OnServiceStopped(); });
    });
  } catch (const std::system_error& e) {
    ReportError("start-thread returned NULL, 0x%08x", static_cast<unsigned>(HResultFromWin32(e.code().value())));
    return HResultFromWin32(e.code().value());
  }
  return S_OK;
}

void CLocalAgentApp::RequestServiceStop() {
  {
    std::lock_guard<std::mutex> guard(stopLock_);
    stopRequested_ = true;
  }
  stopEvent_.notify_all();
}

void CLocalAgentApp::OnServiceStopped() {
  Report("Service Stopped, posting WM_QUIT");
  loop_.PostQuit(0);
}

void CLocalAgentApp::WatchTerminationSignals() {
  loop_.WatchSignals({SIGINT, SIGTERM, SIGHUP}, [this](int signal) {
    Report("Received signal %d, stopping", signal);
    if (service_) {
      RequestServiceStop();  // a stop control: the dispatcher ends and the loop follows
    } else {
      loop_.PostQuit(0);
    }
  });
}

void CLocalAgentApp::OnServiceCommand(const std::u16string& word, const std::u16string& /*argument*/) {
  if (word == u"QUIT") {
    quit_ = true;
    if (service_) {
      RequestServiceStop();
    } else if (!tray_) {
      loop_.PostQuit(0);
    }
  }
}

void CLocalAgentApp::CleanUpAfterUpdate() {
  Report("Cleaning up post update files");
  const std::string folder = platform::paths::ProgramFolder() + "new/";
  for (int pass = 0; pass < 2; ++pass) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;
    bool allDeleted = true;
    while (dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == "Logs") continue;
      if (::unlink((folder + name).c_str()) != 0) allDeleted = false;
    }
    ::closedir(listing);
    if (allDeleted) {
      ::rmdir(folder.c_str());
      return;
    }
    platform::SleepMs(1000);
  }
}
