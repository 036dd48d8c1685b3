#include "agent/app/CLocalAgentApp.h"

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "agent/app/CTrayRequests.h"
#include "agent/app/CTraySpawner.h"
#include "agent/app/TrayPluginLoader.h"
#include "agent/app/UpdateSwap.h"
#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/OwnStrings.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/foundation/StartupDefaults.h"
#include "agent/maintenance/BubbleHelpTask.h"
#include "agent/maintenance/FailureDetectionTask.h"
#include "agent/maintenance/NTPSyncTask.h"
#include "agent/maintenance/RuntimeEnvironmentTask.h"
#include "agent/maintenance/SoftwareUpdateTask.h"
#include "agent/scheduler/CPowerHandler.h"
#include "agent/scheduler/CScheduler.h"
#include "agent/scheduler/CTestsTaskContainer.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/errors.h"
#include "platform/household_files.h"
#include "platform/paths.h"
#include "platform/version_info.h"
#include "platform/working_set.h"
#include "platform/process_control.h"
#include "platform/registry.h"
#include "platform/service_notify.h"
#include "platform/text.h"

namespace {

constexpr unsigned kTextInvalidCommandLine = 130;
constexpr unsigned kTextUsage = 131;
constexpr unsigned kTextProductTitle = 1006;
constexpr unsigned kTextConfigurationNotLoaded = 1035;
constexpr const char* kInstanceMutexPrefix = "ZentrolixAgent_SingleInstanceMutex_";
constexpr unsigned kTextApplicationTitle = 57344;
constexpr const char* kExampleConfiguration = "/usr/share/doc/quorlane-agent/examples/AGC.bin.example";
// A configuration copied in is found within this long.
constexpr std::uint32_t kConfigurationPollMs = 2000;
constexpr const char* kTrayProgram = "QuorlaneAgent";
// Start-up never asks for the quiet tray.
constexpr const char* kTrayArgument = "-trayapp";

std::string ExecutableVersion() {
  std::string version;
  Updater().GetFileVersion(&version, true);
  return version;
}

std::string ResourceText(unsigned id) { return platform::Utf16ToUtf8(CResourceLibrary::LoadString(id)); }

}  // namespace

CLocalAgentApp::CLocalAgentApp()
    : traySpawner_(std::make_unique<CTraySpawner>(*this, platform::paths::ProgramFolder() + kTrayProgram,
                                                  kTrayArgument)) {
  SetName("AgentApp");
  CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
}

CLocalAgentApp::~CLocalAgentApp() {
  EndTray();
  StopScheduler();
  scheduler_.reset();
  testSets_.reset();
  softwareUpdateTask_.reset();
  ntpTask_.reset();
  if (channelOpen_) ServiceComms().Unsubscribe(this);
  // A dispatcher still waiting (start-up ended early) is let go before the loop it posts to goes.
  EndServiceWait();
  JoinDispatcher();
  instance_.reset();
}

std::string CLocalAgentApp::GetDisplayName() const { return LoadOwnString(kTextApplicationTitle); }

int CLocalAgentApp::Main(int argc, char** argv) {
  // Questions about the program are answered before anything starts (no
  // update recovery, no log, no store).
  if (argc == 2) {
    const std::string arg = argv[1];
    if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") {
      std::printf("%s\n%s\n", LoadOwnString(kTextApplicationTitle).c_str(), LoadOwnString(kTextUsage).c_str());
      return 0;
    }
    if (arg == "--version") {
      std::printf("QuorlaneAgent %s\n", platform::OwnVersion().c_str());
      return 0;
    }
  }
  FinishInterruptedUpdate(argc, argv);
  // The service's threads are few and mostly asleep: one allocator arena serves them.
  if (const AgentVerb verb = ParseVerb(JoinArguments(argc, argv), argc > 1);
      verb != AgentVerb::Tray && verb != AgentVerb::TrayQuiet)
    platform::working_set::LimitAllocatorArenas();
  // Termination signals are taken by the main loop; block them before any thread starts.
  WatchTerminationSignals();
  // Start-up may block (a busy store, a slow disk): a stop request is heard meanwhile.
  loop_.StartEarlySignalWatch([this](int signal) { OnSignalDuringStartup(signal); });
  argumentsGiven_ = argc > 1;
  argc_ = argc;
  argv_ = argv;
  const bool started = InitInstance(JoinArguments(argc, argv));
  loop_.EndEarlySignalWatch();
  if (!started || StopRequestedDuringStartup()) {
    ExitInstance();
    if (StopRequestedDuringStartup()) return 0;
    return exitAfterParse_ && verbResult_ == S_OK ? 0 : 1;
  }
  int code = tray_ ? RunTray() : loop_.Run();
  ExitInstance();
  return code;
}

// Before anything else (no thread runs yet): an update swap that died is
// finished, so this start runs one whole set of files, old or new.
void CLocalAgentApp::FinishInterruptedUpdate(int argc, char** argv) {
  switch (ParseVerb(JoinArguments(argc, argv), argc > 1)) {
    case AgentVerb::SoftwareUpdate:  // the swap finishes it itself
    case AgentVerb::Tray:            // a user cannot change the program folder
    case AgentVerb::TrayQuiet:
    case AgentVerb::Invalid:
      return;
    default:
      break;
  }
  bool restored = false;
  if (!CUpdateSwap::RecoverInterruptedSwap(platform::paths::ProgramFolder(), &recoveredUpdate_, &restored)) return;
  platform::DebugOutput("Software update: " + recoveredUpdate_);
  if (!restored) return;
  // This process still runs the image it was started from: the restored one takes its place.
  const std::string image = platform::process::ImagePath(static_cast<pid_t>(platform::CurrentProcessId()));
  std::uint32_t error = platform::process::ReplaceImage(image, argv);
  platform::DebugOutput(platform::Format("Cannot restart '%s' after restoring its files: error %u", image.c_str(),
                                         static_cast<unsigned>(error)));
}

// The start-up steps look at the request between steps; one that blocks longer
// than the grace period is not waited for.
void CLocalAgentApp::OnSignalDuringStartup(int signal) {
  constexpr std::uint32_t kGraceMs = 5000;
  // A reload while the service starts (or waits for its configuration) has
  // nothing to read again yet: start-up reads everything.
  if (signal == SIGHUP && service_) return;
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

  if (!tray_) CReporter::StartLogging(CReporter::kAgentLogBaseName);
  if (!TakeSingleInstanceMutex() || StopRequestedDuringStartup()) return false;
  if (!recoveredUpdate_.empty()) Report("Software update: %s", recoveredUpdate_.c_str());

  if (tray_) return StartTray();

  if (!LoadSettings() || StopRequestedDuringStartup()) return false;

  Updater().AddConsumer(&PowerHandler());
  if (Failed(Updater().LoadConfiguration())) {
    // The foreground role tells the user; there is no desktop for a message box here.
    if (!service_) {
      std::fprintf(stderr, "%s: %s\n", ResourceText(kTextProductTitle).c_str(),
                   ResourceText(kTextConfigurationNotLoaded).c_str());
      return false;
    }
    if (!WaitForConfiguration()) return false;
  }
  PowerHandler().ServiceStarting();
  CreateScheduler();

  Report("Process (id:%ld) starting '%s', version %s", platform::CurrentProcessId(),
         platform::paths::FileName(platform::paths::ExecutablePath()).c_str(), ExecutableVersion().c_str());
  CleanUpAfterUpdate();
  scheduler_->Start();
  if (!OpenChannel()) return false;
  if (SpawnsTrays()) SpawnTray();
  return true;
}

void CLocalAgentApp::SpawnTray() { traySpawner_->SpawnAtStart(); }

void CLocalAgentApp::CreateScheduler() {
  CScheduler::Environment environment;
  environment.isInactive = [] { return PowerHandler().IsInactive(); };
  scheduler_ = std::make_unique<CScheduler>(std::move(environment));
  // The maintenance tasks in their fixed order; the test sets follow.
  ntpTask_ = std::make_unique<NTPSyncTask>();
  scheduler_->AddTask(ntpTask_.get());
  environmentTask_ = std::make_unique<RuntimeEnvironmentTask>();
  scheduler_->AddTask(environmentTask_.get());
  softwareUpdateTask_ = std::make_unique<SoftwareUpdateTask>();
  scheduler_->AddTask(softwareUpdateTask_.get());
  failureTask_ = std::make_unique<FailureDetectionTask>();
  scheduler_->AddTask(failureTask_.get());
  for (std::size_t i = 0; i < bubbleTasks_.size(); ++i) {
    bubbleTasks_[i] = std::make_unique<BubbleHelpTask>(static_cast<int>(i) + 1);
    scheduler_->AddTask(bubbleTasks_[i].get());
  }
  testSets_ = std::make_unique<CTestsTaskContainer>(scheduler_.get());
  environmentTask_->SetClockSource(ntpTask_.get());
}

void CLocalAgentApp::StopScheduler() {
  if (!scheduler_) return;
  // The running module hears the cancel at once; the pass ends at the next task.
  if (testSets_) testSets_->CancelRunning();
  scheduler_->Stop();
}

bool CLocalAgentApp::OpenChannel() {
  if (!ServiceComms().CreateServer()) return false;
  ServiceComms().Subscribe(this);
  trayRequests_ = std::make_unique<CTrayRequests>(ServiceComms());
  channelOpen_ = true;
  return true;
}

void CLocalAgentApp::ExitInstance() {
  EndTray();
  StopScheduler();
  if (channelOpen_) {
    ServiceComms().Unsubscribe(this);
    trayRequests_.reset();
    channelOpen_ = false;
    // The connected tray sees the channel go and closes.
    ServiceComms().Close();
  }
  CReporter::StopLogging();
}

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
      exitAfterParse_ = true;
      verbResult_ = ParseVerb(tail) == AgentVerb::Install ? Install(true) : Remove();
      if (verbResult_ == E_INVALIDARG) ShowUsage();
      return verbResult_;
    case AgentVerb::SoftwareUpdate:
      exitAfterParse_ = true;
      verbResult_ = RunPostUpdate();
      return verbResult_;
    case AgentVerb::Invalid:
      break;
  }
  ReportErrorResource(kTextInvalidCommandLine, tail.c_str());
  ShowUsage();
  return E_INVALIDARG;
}

void CLocalAgentApp::ShowUsage() {
  // Standard error always; a message box too when started on a desktop.
  const std::string usage = LoadOwnString(kTextUsage);
  std::fprintf(stderr, "%s\n%s\n", LoadOwnString(kTextApplicationTitle).c_str(), usage.c_str());
  if (!service_) trayplugin::ShowOnDesktop(platform::Utf8ToUtf16(GetDisplayName()), platform::Utf8ToUtf16(usage));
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
  const bool loaded = Settings().Load(kAgentRootPath, kAgentSubkey);
  // A damaged store was rebuilt when it was opened: say so once, now that logging has its settings.
  if (const std::string& note = platform::Registry::Default()->RepairNote(); !note.empty()) ReportError("%s", note.c_str());
  if (loaded) return true;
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

bool CLocalAgentApp::WaitForConfiguration() {
  const std::string path = CUpdater::ConfigFilePath();
  ReportError("No configuration: put the operator's configuration at %s (example: %s); the service waits for it",
              path.c_str(), kExampleConfiguration);
  // A new or changed file is tried once; a broken one waits for the next change.
  std::string tried;
  while (!StopRequestedDuringStartup()) {
    platform::SleepMs(kConfigurationPollMs);
    const std::string seen = platform::FileStamp(path);
    if (seen.empty() || seen == tried) continue;
    tried = seen;
    if (Succeeded(Updater().LoadConfiguration())) {
      Report("Configuration %s found, starting", path.c_str());
      return true;
    }
    ReportError("The configuration %s cannot be used; the service waits for a corrected file", path.c_str());
  }
  return false;
}

void CLocalAgentApp::Reload() {
  Report("Reload requested: reading the settings store and the configuration again");
  platform::service::Notify("RELOADING=1");
  if (!Settings().Load(kAgentRootPath, kAgentSubkey)) ReportError("Failed to read Quorlane settings from registry");
  if (Failed(Updater().LoadConfiguration())) {
    ReportError("The configuration %s cannot be loaded; the one read before stays", CUpdater::ConfigFilePath().c_str());
  }
  platform::service::Notify("READY=1");
}

void CLocalAgentApp::OnDispatcherReturned() { loop_.Post([this] { OnServiceStopped(); }); }

void CLocalAgentApp::OnServiceStopped() {
  Report("Service Stopped, posting WM_QUIT");
  loop_.PostQuit(0);
}

void CLocalAgentApp::WatchTerminationSignals() {
  loop_.WatchSignals({SIGINT, SIGTERM, SIGHUP}, [this](int signal) {
    if (signal == SIGHUP && service_) {
      Reload();
      return;
    }
    Report("Received signal %d, stopping", signal);
    if (service_) {
      HandleControl(kControlStop);  // the dispatcher ends and the loop follows
    } else {
      loop_.PostQuit(0);
    }
  });
}

void CLocalAgentApp::OnServiceCommand(std::u16string word, std::u16string argument) {
  if (tray_) {
    OnTrayServiceCommand(word);
    return;
  }
  if (word == msg::kQuit) {
    quit_ = true;
    if (service_) {
      RequestStop();  // exactly as a stop control
    } else if (!tray_) {
      loop_.PostQuit(0);
    }
  } else if (word == msg::kAgentPaused) {
    PowerHandler().PauseRequest(platform::Utf16ToUtf8(argument));
  } else if (word == msg::kAgentUnpaused) {
    PowerHandler().Unpause();
  }
}

void CLocalAgentApp::OnSessionLogon(const std::string& sessionId) {
  Report("Session %s logged on", sessionId.c_str());
  if (SpawnsTrays()) traySpawner_->OnSessionLogon(sessionId);
}

// The watch on logons starts with the service, which may be after a user
// logged on: such a session is looked at as a logon by the spawner.
void CLocalAgentApp::OnSessionPresent(const std::string& sessionId) {
  if (SpawnsTrays()) traySpawner_->OnSessionLogon(sessionId);
}

void CLocalAgentApp::OnSessionRemoved(const std::string& sessionId) {
  if (SpawnsTrays()) traySpawner_->OnSessionRemoved(sessionId);
}

void CLocalAgentApp::OnSessionLogoff() { Report("Session logged off"); }

HRESULT CLocalAgentApp::RunPostUpdate() {
  CUpdateSwap swap(*this, platform::paths::ProgramFolder());
  return swap.RunPostUpdate();
}

HRESULT CLocalAgentApp::UpdateWithoutService() {
  CUpdateSwap swap(*this, platform::paths::ProgramFolder());
  return swap.UpdateWithoutService();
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
