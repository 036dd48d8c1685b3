// The agent executable run as a whole process inside a temporary root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "support/Process.h"
#include "support/StoreLock.h"
#include "support/TempRoot.h"
#include "support/TricklePeer.h"

namespace {

const std::string kBin = QUORLANE_BIN_DIR;
const std::string kAgent = kBin + "/QuorlaneAgent";

std::string TodaysLog(const testsupport::TempRoot& root) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[32];
  std::strftime(name, sizeof name, "AG %Y-%m-%d.lgf", &local);
  return testsupport::ReadFile(root.path() + "/var/lib/Coravel/" + name);
}

std::vector<std::string> Env(const testsupport::TempRoot& root) {
  return {"QUORLANE_ROOT=" + root.path(), "NOTIFY_SOCKET="};
}

// The smallest configuration an agent starts with, as "AGC.bin" in the data folder.
void WriteConfiguration(const testsupport::TempRoot& root) {
  testsupport::WriteFile(root.path() + "/var/lib/Coravel/AGC.bin",
                         "[Task.ConfigUpdate]\nConfigUrl=http://127.0.0.1:9/config\n");
}

TEST(AgentProcess, ForegroundRunWritesDefaultsLogsRefusesASecondInstanceAndStopsOnSigterm) {
  testsupport::TempRoot root;
  WriteConfiguration(root);
  testsupport::Child agent({kAgent, "-debug"}, Env(root));
  ASSERT_TRUE(agent.WaitForOutput("Cleaning up post update files", 10000)) << agent.Err();

  auto query = testsupport::Run({kBin + "/quorlane-reg", "query", "HKLM\\Software\\Coravel\\Quorlane"}, Env(root));
  EXPECT_NE(std::string::npos, query.out.find("Log To File    REG_DWORD    0x1")) << query.out;
  EXPECT_NE(std::string::npos, query.out.find("Log Cycle Days    REG_DWORD    0x7"));
  EXPECT_NE(std::string::npos, query.out.find("Log Path    REG_SZ    " + root.path() + "/var/lib/Coravel/"));

  auto second = testsupport::Run({kAgent}, Env(root), 10000);
  EXPECT_EQ(1, second.exitCode);
  EXPECT_NE(std::string::npos,
            second.err.find("The Quorlane Agent is already running. It is not appropriate to\n"
                            "run multiple instances of this application."));
  auto service = testsupport::Run({kAgent, "-service"}, Env(root), 10000);
  EXPECT_NE(std::string::npos,
            service.err.find("The Quorlane Agent service cannot start because there is already\n"
                             "an Quorlane Agent running. Please stop the running instance\n"
                             "before starting the service."))
      << "the foreground agent holds the service's mutex too";

  agent.Signal(SIGTERM);
  testsupport::ProcessResult result;
  ASSERT_TRUE(agent.Wait(10000, &result));
  EXPECT_EQ(0, result.exitCode);
  const std::string log = TodaysLog(root);
  EXPECT_NE(std::string::npos, log.find("Logging Started.\r\n"));
  EXPECT_NE(std::string::npos, log.find("Executable Path - " + kAgent + "\r\n"));
  EXPECT_NE(std::string::npos, log.find("AgentApp      : Process (id:" + std::to_string(agent.pid()) +
                                        ") starting 'QuorlaneAgent', version "));
  const auto stopped = log.rfind("Logging Stopped.\r\n\r\n");
  EXPECT_NE(std::string::npos, stopped);
}

// The widget toolkit and what it pulls in belong to the tray role alone: a
// service that mapped them would carry their memory on every machine.
TEST(AgentProcess, ServiceRoleMapsNoDesktopLibraries) {
  testsupport::TempRoot root;
  WriteConfiguration(root);
  testsupport::Child agent({kAgent, "-debug"}, Env(root));
  ASSERT_TRUE(agent.WaitForOutput("Cleaning up post update files", 10000)) << agent.Err();
  const std::string maps = testsupport::ReadFile("/proc/" + std::to_string(agent.pid()) + "/maps");
  ASSERT_NE(std::string::npos, maps.find("/libLineGauge.so")) << "the maps name the libraries\n" << maps;
  for (const char* library : {"/libQt6", "/libicu", "/libglib-2.0", "/libQuorlaneTray.so"})
    EXPECT_EQ(std::string::npos, maps.find(library)) << library << " is mapped";
  agent.Signal(SIGTERM);
  testsupport::ProcessResult result;
  ASSERT_TRUE(agent.Wait(10000, &result));
  EXPECT_EQ(0, result.exitCode);
}

// The tray's library binds to the agent's own functions: one of another build
// is refused before the toolkit starts (here it would abort on a missing display).
TEST(AgentProcess, TrayRefusesAnInterfaceLibraryOfAnotherBuild) {
  testsupport::TempRoot root;
  WriteConfiguration(root);
  const std::filesystem::path built = std::filesystem::path(kAgent).parent_path();
  const std::string folder = root.path() + "/bin/";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(built / "next" / "QuorlaneAgent", folder + "QuorlaneAgent");  // version 99.1.2.3
  for (const char* file : {"libLineGauge.so", "libIfaceScope.so", "libQuorlaneTray.so", "Resource.so"})
    std::filesystem::copy_file(built / file, folder + file);
  std::vector<std::string> env = Env(root);
  env.push_back("DISPLAY=:27999");
  auto r = testsupport::Run({folder + "QuorlaneAgent", "-trayapp"}, env, 20000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(0, r.signal) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("cannot load its interface: libQuorlaneTray.so is version ")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(", the agent 99.1.2.3")) << r.err;
}

TEST(AgentProcess, InvalidArgumentsShowTheUsageAndEnd) {
  testsupport::TempRoot root;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-bogus"}, {"-trayapp", "quiet"}, {"debug"}, {""} /* one empty argument */}) {
    std::vector<std::string> argv{kAgent};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::Run(argv, Env(root), 10000);
    std::string tail = args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(1, r.exitCode) << tail;
    EXPECT_NE(std::string::npos, r.err.find("The command line '" + tail + "' is not valid.")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Valid parameters for this executable are -\n\t-install ")) << r.err;
  }
}

TEST(AgentProcess, ServiceVerbEndsAtOnceWithoutTheServiceManager) {
  testsupport::TempRoot root;
  WriteConfiguration(root);
  auto r = testsupport::Run({kAgent, "-service"}, Env(root), 10000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(std::string::npos, TodaysLog(root).find("Service Stopped, posting WM_QUIT"));
}

// Under systemd the service reports READY=1 through the notify socket and STOPPING=1 on SIGTERM.
TEST(AgentProcess, ServiceSpeaksTheNotifyProtocol) {
  testsupport::TempRoot root;
  WriteConfiguration(root);
  const std::string socketPath = root.path() + "/notify.sock";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // The status reports in order, up to the one holding `text` (each wait bounded by the socket).
  auto readUntil = [fd](const char* text) {
    std::string seen;
    for (int i = 0; i < 10; ++i) {
      char buffer[256] = {};
      if (recv(fd, buffer, sizeof buffer - 1, 0) <= 0) break;
      seen += std::string(buffer) + "\n";
      if (std::strstr(buffer, text)) break;
    }
    return seen;
  };
  testsupport::Child agent({kAgent, "-svc"}, {"QUORLANE_ROOT=" + root.path(), "NOTIFY_SOCKET=" + socketPath});
  EXPECT_EQ(readUntil("READY=1"), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=2000000\nREADY=1\nSTATUS=Running\n");
  // The channel opens last: a stop before it is a stop during start-up, which ends differently.
  ASSERT_TRUE(agent.WaitForOutput("Created pipe", 10000));
  agent.Signal(SIGTERM);
  // Stop-pending comes from the stop request and again when the service's wait ends.
  const std::string stopping = "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=2000000\n";
  EXPECT_EQ(readUntil("STATUS=Stopped"), stopping + stopping + "STATUS=Stopped\n");
  testsupport::ProcessResult result;
  EXPECT_TRUE(agent.Wait(10000, &result));
  close(fd);
  EXPECT_NE(std::string::npos, TodaysLog(root).find("Service Stopped, posting WM_QUIT"));
}

// "-svc" starts no tray; "-service" tries the active console session, which a
// machine without logind cannot name (the first condition), so none is started.
TEST(AgentProcess, OnlyTheServiceWithTraysTriesToStartOne) {
  const bool noLogind = !std::filesystem::exists("/run/systemd/seats/");
  for (const char* verb : {"-service", "-svc"}) {
    testsupport::TempRoot root;
    WriteConfiguration(root);
    testsupport::Child agent({kAgent, verb}, {"QUORLANE_ROOT=" + root.path(), "NOTIFY_SOCKET=" + root.path() + "/n"});
    ASSERT_TRUE(agent.WaitForOutput("Created pipe", 10000)) << verb << agent.Err();
    if (std::string(verb) == "-service") {
      EXPECT_TRUE(agent.WaitForOutput("AgentApp      : Tray application could not be spawned", 10000)) << agent.Err();
      if (noLogind) {
        EXPECT_NE(agent.Err().find("RunAsUtils    : Error condition 1: 1062"), std::string::npos) << agent.Err();
      }
      EXPECT_NE(agent.Err().find("RunAsUtils    : Error condition 2: "), std::string::npos) << agent.Err();
    }
    agent.Signal(SIGTERM);
    testsupport::ProcessResult result;
    ASSERT_TRUE(agent.Wait(10000, &result)) << verb;
    if (std::string(verb) == "-svc") {
      EXPECT_EQ(result.err.find("Tray application"), std::string::npos) << result.err;
    }
  }
}

// Outside a systemd machine there is no system bus: both verbs fail cleanly with the bus's error.
TEST(AgentProcess, InstallAndRemoveWithoutAServiceManagerFailWithTheirErrorText) {
  if (access("/run/dbus/system_bus_socket", F_OK) == 0) GTEST_SKIP() << "a system bus runs here";
  testsupport::TempRoot root;
  for (const char* verb : {"-install", "/REMOVE"}) {
    auto r = testsupport::Run({kAgent, verb}, Env(root), 10000);
    EXPECT_EQ(1, r.exitCode) << verb;
    const std::string what = std::string(verb) == "-install" ? "install" : "remove";
    EXPECT_NE(std::string::npos, r.err.find("Failed to " + what + " service 'Quorlane Agent'.\nError 2")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("OpenSCManager failed, error 2.")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the system bus cannot be reached")) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc/systemd/system/quorlane_svc.service"));
}

TEST(AgentProcess, ForegroundWithoutConfigurationSaysSoAndEnds) {
  testsupport::TempRoot root;
  auto r = testsupport::Run({kAgent}, Env(root), 10000);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("Quorlane Agent: Quorlane Agent could not load its configuration.")) << r.err;
  EXPECT_EQ(std::string::npos, TodaysLog(root).find("starting 'QuorlaneAgent'"));
}

// A settings store overwritten with garbage is rebuilt from its published copy
// at start: the agent keeps its id, says what it did in its file log, and runs.
TEST(AgentProcess, DamagedRegistryStoreIsRebuiltKeepingTheAgentId) {
  testsupport::TempRoot root;
  WriteConfiguration(root);
  const std::string key = "HKLM\\Software\\Coravel\\Quorlane";
  auto made = testsupport::Run({kBin + "/quorlane-reg", "add", key, "/v", "AgentID", "/t", "REG_DWORD", "/d", "4714"},
                               Env(root));
  ASSERT_EQ(0, made.exitCode) << made.err;
  testsupport::WriteFile(root.path() + "/var/lib/quorlane/registry.db", std::string(8192, 'Z'));

  testsupport::Child agent({kAgent, "-debug"}, Env(root));
  EXPECT_TRUE(agent.WaitForOutput("starting 'QuorlaneAgent'", 10000)) << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait(10000));
  EXPECT_NE(std::string::npos, TodaysLog(root).find("could not be read; moved aside as 'registry.db.damaged-"))
      << TodaysLog(root);
  EXPECT_NE(std::string::npos, TodaysLog(root).find("rebuilt from 'registry-view.db', identity kept")) << TodaysLog(root);
  auto query = testsupport::Run({kBin + "/quorlane-reg", "query", key, "/v", "AgentID"}, Env(root));
  EXPECT_EQ(0, query.exitCode) << query.err;
  EXPECT_NE(std::string::npos, query.out.find("0x126a")) << query.out;
}

// A configuration over the size limit is named in the log and the last good
// one is used: the agent starts all the same.
TEST(AgentProcess, OversizedConfigurationIsNamedAndTheLastGoodOneUsed) {
  testsupport::TempRoot root;
  WriteConfiguration(root);
  const std::string config = root.path() + "/var/lib/Coravel/AGC.bin";
  std::filesystem::copy_file(config, config + ".old");
  std::filesystem::resize_file(config, 5u * 1024 * 1024);  // sparse
  testsupport::Child agent({kAgent, "-debug"}, Env(root));
  EXPECT_TRUE(agent.WaitForOutput("starting 'QuorlaneAgent'", 10000)) << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait(10000));
  EXPECT_NE(std::string::npos, TodaysLog(root).find("Configuration file '" + config + "' is not used: it is 5242880 bytes, "
                                                    "more than the 4194304 allowed; the last good configuration "
                                                    "'AGC.bin.old' is used instead"))
      << TodaysLog(root);
}

TEST(AgentProcess, MissingResourceLibraryEndsSilently) {
  testsupport::TempRoot root;
  const std::string lonely = root.path() + "/bin/QuorlaneAgent";
  std::filesystem::create_directories(root.path() + "/bin");
  std::filesystem::copy_file(kAgent, lonely);
  // The libraries it links at load time stay beside it; only the resource library is missing.
  const std::filesystem::path built = std::filesystem::path(kAgent).parent_path();
  for (const char* library : {"libLineGauge.so", "libIfaceScope.so"})
    if (std::filesystem::exists(built / library)) std::filesystem::copy_file(built / library, root.path() + "/bin/" + library);
  auto r = testsupport::Run({lonely, "-debug"}, Env(root), 10000);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("", r.out);
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/lib/Coravel")) << "nothing was written";
}

// Start-up failures say what failed on standard error (and in the log where it runs).
TEST(AgentProcess, StartupFailuresSayWhy) {
  {
    // A folder in the lock file's place: the instance lock cannot be had.
    testsupport::TempRoot root;
    WriteConfiguration(root);
    std::filesystem::create_directories(root.path() + "/run/quorlane/locks/ZentrolixAgent_SingleInstanceMutex_Service.lock");
    auto r = testsupport::Run({kAgent, "-debug"}, Env(root), 10000);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("Cannot take the single-instance lock")) << r.err;
    EXPECT_NE(std::string::npos, TodaysLog(root).find("Cannot take the single-instance lock"));
  }
  if (getuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
    // A root the user may not write to.
    testsupport::TempRoot root;
    ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
    auto r = testsupport::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kAgent, "-debug"},
                              Env(root), 10000);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("Cannot write the start-up settings")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Cannot take the single-instance lock")) << r.err;
  }
}

// A start-up that blocks (here on a store another writer keeps locked) still
// ends on SIGTERM, well before the store's 15 s wait is over.
TEST(AgentProcess, StopRequestDuringStartupIsHonoured) {
  testsupport::TempRoot root;
  WriteConfiguration(root);
  auto made = testsupport::Run({kBin + "/quorlane-reg", "add", "HKLM\\Software\\Coravel\\Quorlane"}, Env(root));
  ASSERT_EQ(0, made.exitCode) << made.err;
  testsupport::StoreLock busy(root.path() + "/var/lib/quorlane/registry.db");
  ASSERT_TRUE(busy.held());
  testsupport::Child agent({kAgent, "-debug"}, Env(root));
  usleep(1000 * 1000);
  ASSERT_TRUE(agent.Running());
  agent.Signal(SIGTERM);
  testsupport::ProcessResult result;
  ASSERT_TRUE(agent.Wait(9000, &result)) << "still starting 9 s after SIGTERM";
  EXPECT_NE(std::string::npos, result.err.find("Received signal 15 during start-up, stopping")) << result.err;
}

// Another user holds the log mutex and the instance lock in the world-writable
// lock folder an older build left: the agent starts and logs all the same.
TEST(AgentProcess, LocksHeldByAnotherUserDoNotStopTheAgent) {
  if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/flock", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and flock to act as another user";
  testsupport::TempRoot root;
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  WriteConfiguration(root);
  const std::string locks = root.path() + "/run/quorlane/locks";
  std::filesystem::create_directories(locks);
  for (const std::string& folder : {root.path() + "/run", root.path() + "/run/quorlane", locks})
    ASSERT_EQ(0, chmod(folder.c_str(), 01777));
  std::vector<std::unique_ptr<testsupport::Child>> holders;
  for (const char* name : {"AG_LogFileMutex.lock", "ZentrolixAgent_SingleInstanceMutex_Service.lock"}) {
    const std::string file = locks + "/" + name;
    holders.push_back(std::make_unique<testsupport::Child>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
        "exec 9>>'" + file + "'; /usr/bin/flock 9; echo held; exec sleep 30"}));
    ASSERT_TRUE(holders.back()->WaitForOutput("held", 10000)) << holders.back()->Err();
  }
  testsupport::Child agent({kAgent, "-debug"}, Env(root));
  ASSERT_TRUE(agent.WaitForOutput("Cleaning up post update files", 15000)) << agent.Err();
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(10000));
  const std::string log = TodaysLog(root);
  EXPECT_NE(std::string::npos, log.find("Logging Started.\r\n"));
  EXPECT_NE(std::string::npos, log.find("AgentApp      : Cleaning up post update files\r\n")) << log;
  struct stat st {};
  ASSERT_EQ(0, stat(locks.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
}

// The service stops within the service manager's 10 seconds while a web
// service holds its request open with a byte every 20 s: the configuration
// update and gateway detection of start-up, and a results post of the first
// poll (whose peer then also holds the uptime post of the stop).
TEST(AgentProcess, ServiceStopsWithinTenSecondsWhileAPeerTrickles) {
  const std::string refused = "http://127.0.0.1:9";
  struct Case {
    const char* held;
    bool config, gateway, results;
  };
  for (const Case& c : {Case{"configuration", true, false, false}, Case{"gateway", false, true, false},
                        Case{"results", false, false, true}}) {
    SCOPED_TRACE(c.held);
    testsupport::TricklePeer peer(20000);
    ASSERT_NE(0, peer.Port());
    testsupport::TempRoot root;
    // Requests are signed with the shared salt; without one none would be sent.
    testsupport::WriteFile(root.path() + "/etc/quorlane/salt", std::string(47, 's'));
    const auto url = [&](bool held, const char* path) { return held ? peer.Url(path) : refused + path; };
    testsupport::WriteFile(root.path() + "/var/lib/Coravel/AGC.bin",
                           "[Task.ConfigUpdate]\nConfigUrl=" + url(c.config, "/config") +
                               "\n[Task.SoftwareUpdate]\nSoftwareUpdateUrl=" + refused + "/update" +
                               "\n[Scheduler]\nGatewayDetectionUrl=" + url(c.gateway, "/gateway") +
                               "\nIdleCPU%=95\nIdleNICBytesSec=100000000\n"
                               "[Uptime]\nResultsURL=" + url(c.results, "/uptime") +
                               "\n[Task.RuntimeEnvironment]\nType=1\nPeriod=43200\nResultsURL=" +
                               url(c.results, "/environment") + "\n");
    // A notify socket makes this the service role, in the foreground.
    const std::string socketPath = root.path() + "/notify.sock";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

    testsupport::Child agent({kAgent, "-svc"}, {"QUORLANE_ROOT=" + root.path(), "NOTIFY_SOCKET=" + socketPath});
    for (int i = 0; i < 600 && peer.Accepted() == 0 && agent.Running(); ++i) usleep(50 * 1000);
    ASSERT_EQ(1, peer.Accepted()) << agent.Err();
    usleep(1000 * 1000);  // well inside the request: its first byte comes after 20 s
    const auto begun = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    testsupport::ProcessResult result;
    const bool ended = agent.Wait(10000, &result);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    close(fd);
    ASSERT_TRUE(ended) << "still running 10 s after SIGTERM\n" << TodaysLog(root);
    EXPECT_EQ(0, result.exitCode) << result.err;
    const std::string log = TodaysLog(root);
    EXPECT_NE(std::string::npos, log.find("Received signal 15, stopping")) << log;
    EXPECT_NE(std::string::npos, log.find("Service Stopped, posting WM_QUIT")) << log;
    EXPECT_NE(std::string::npos, log.find("Logging Stopped.")) << log;
    // The requests ended at the stop: no work was abandoned half done.
    EXPECT_EQ(std::string::npos, log.find("did not end within")) << log;
    std::printf("[ %s ] stopped %lld ms after SIGTERM\n", c.held, static_cast<long long>(took.count()));
  }
}

}  // namespace
