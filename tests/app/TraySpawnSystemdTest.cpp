// Tray spawning against a real systemd and logind, booted in namespaces of
// its own: the service has systemd start the program folder's tray program as
// the user of each new graphical session, in the user's slice outside the
// service's sandbox, with that session's environment, skips
// sessions without a display, and ends the tray when the session goes. The
// first case runs the agent from a staging folder whose "QuorlaneAgent" is a
// stand-in that stays up, so the spawned process can be looked at while it
// runs; the second spawns the real tray onto a virtual display in the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/AgentMachine.h"
#include "support/Process.h"

namespace {

namespace fs = std::filesystem;
const std::string kBin = QUORLANE_BIN_DIR;
constexpr const char* kUser = "q24user";
constexpr const char* kStandIn = "q24-standin";

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The agent and what it loads from its folder, beside a stand-in tray program
// that records nothing and waits: argv[0] carries its marker and argument.
bool Stage(const std::string& stage) {
  std::error_code error;
  fs::remove_all(stage, error);
  fs::create_directories(stage, error);
  for (const auto& entry : fs::directory_iterator(kBin, error)) {
    const std::string name = entry.path().filename();
    if (name.size() > 3 && name.substr(name.size() - 3) == ".so")
      fs::copy_file(entry.path(), stage + "/" + name, error);
  }
  fs::copy_file(kBin + "/QuorlaneAgent", stage + "/quorlane-agent-under-test", error);
  std::ofstream(stage + "/QuorlaneAgent") << "#!/bin/bash\nexec -a \"" << kStandIn << " $*\" /bin/sleep 3000\n";
  fs::permissions(stage + "/QuorlaneAgent", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
  return !error && fs::exists(stage + "/quorlane-agent-under-test");
}

class TraySpawnSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = testsupport::SystemdMachineMissing();
    if (!missing.empty()) GTEST_SKIP() << "no systemd machine here: " << missing;
    // One folder per process: ctest runs the cases of this file side by side.
    stage_ = fs::path(kBin).parent_path().string() + "/q24-spawn-stage-" + std::to_string(::getpid());
    ASSERT_TRUE(Stage(stage_));
    machine_ = std::make_unique<testsupport::AgentMachine>("q24");
    ASSERT_TRUE(machine_->Booted()) << machine_->Why();
  }
  void TearDown() override {
    machine_.reset();
    std::error_code ignored;
    if (!stage_.empty()) fs::remove_all(stage_, ignored);
  }

  bool LogHas(const std::string& text) { return machine_->LogHas(text); }
  std::string Logs() { return machine_->Logs(); }
  // The stand-in trays running in the machine (pids as the machine sees them).
  std::vector<std::string> StandIns() {
    std::istringstream pids(machine_->Exec({"pgrep", "-f", std::string("^") + kStandIn}).out);
    std::vector<std::string> found;
    for (std::string pid; pids >> pid;) found.push_back(pid);
    return found;
  }
  std::string Proc(const std::string& pid, const std::string& file) {
    return machine_->Exec({"cat", "/proc/" + pid + "/" + file}).out;
  }

  std::string stage_;
  std::unique_ptr<testsupport::AgentMachine> machine_;
};

TEST_F(TraySpawnSystemdTest, EachGraphicalSessionGetsOneTrayAsItsUserThatEndsWithIt) {
  ASSERT_EQ(machine_->Exec({"useradd", "-m", kUser}).exitCode, 0);
  const std::string uid = FirstLine(machine_->Exec({"id", "-u", kUser}).out);
  const std::string gid = FirstLine(machine_->Exec({"id", "-g", kUser}).out);

  // Nobody is logged on when the service starts: no tray, the second condition.
  auto install = machine_->Exec({stage_ + "/quorlane-agent-under-test", "-install"}, 60000);
  ASSERT_EQ(install.exitCode, 0) << install.err;
  ASSERT_TRUE(LogHas("Tray application could not be spawned")) << Logs();
  EXPECT_NE(Logs().find("RunAsUtils    : Error condition 2: 1008"), std::string::npos) << Logs();

  // A graphical login: its display is known only from the leader's environment.
  // Without a terminal logind would file the session as background work.
  auto gui = machine_->Exec({"systemd-run", "-p", "PAMName=login", "--uid=" + std::string(kUser), "-E",
                             "XDG_SESSION_CLASS=user", "-E", "DISPLAY=:93", "-E", "XAUTHORITY=/run/user/q24/Xauthority",
                             "-E", "LANG=es_ES.UTF-8", "-E", "Q24_PRIVATE=not for the tray",
                             "--unit=q24-gui", "/bin/sleep", "600"});
  ASSERT_EQ(gui.exitCode, 0) << gui.err;
  ASSERT_TRUE(LogHas("AgentApp      : Spawned tray app at login")) << Logs();
  std::vector<std::string> trays;
  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return (trays = StandIns()).size() == 1; }, 10000))
      << trays.size() << " stand-ins";
  const std::string tray = trays[0];

  EXPECT_EQ(Proc(tray, "cmdline"), std::string(kStandIn) + " -trayapp" + std::string("\0" "3000\0", 6));
  const std::string status = Proc(tray, "status");
  EXPECT_NE(status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"), std::string::npos) << status;
  std::string environ = Proc(tray, "environ");
  for (char& c : environ) c = c == '\0' ? '\n' : c;
  for (const std::string& expected :
       {std::string("DISPLAY=:93"), std::string("XAUTHORITY=/run/user/q24/Xauthority"), std::string("LANG=es_ES.UTF-8"),
        "XDG_RUNTIME_DIR=/run/user/" + uid, std::string("HOME=/home/") + kUser,
        std::string("USER=") + kUser, std::string("LOGNAME=") + kUser,
        std::string("PATH=/usr/local/bin:/usr/bin:/bin")}) {
    EXPECT_NE(("\n" + environ).find("\n" + expected + "\n"), std::string::npos) << expected << " in\n" << environ;
  }
  for (const char* foreign : {"Q24_PRIVATE=", "NOTIFY_SOCKET=", "QUORLANE_ROOT="})
    EXPECT_EQ(environ.find(foreign), std::string::npos) << foreign << " reached the tray:\n" << environ;
  const std::string service = FirstLine(machine_->Exec({"systemctl", "show", "-P", "InvocationID", "quorlane_svc"}).out);
  EXPECT_EQ(environ.find("INVOCATION_ID=" + service), std::string::npos) << "the service's own run reached the tray";
  EXPECT_EQ(machine_->Exec({"ls", "/proc/" + tray + "/fd"}).out, "0\n1\n2\n") << "no descriptor of the service's";
  // A unit of its own in the user's slice: none of the service's sandbox applies.
  EXPECT_NE(Proc(tray, "cgroup").find("/user.slice/user-" + uid + ".slice/quorlane_tray-"), std::string::npos)
      << Proc(tray, "cgroup");
  EXPECT_NE(Proc(tray, "status").find("\nNoNewPrivs:\t0\n"), std::string::npos) << Proc(tray, "status");

  // A login without a display gets no tray; the graphical one keeps its one.
  auto text = machine_->Exec({"systemd-run", "-p", "PAMName=login", "--uid=" + std::string(kUser), "-E",
                              "XDG_SESSION_CLASS=user", "--unit=q24-text", "/bin/sleep", "600"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(LogHas("has no graphical display: no tray application there")) << Logs();
  EXPECT_EQ(StandIns(), std::vector<std::string>{tray});

  // A tray that ends by itself (the real one does without a desktop) is collected: no zombie stays.
  auto second = machine_->Exec({"systemd-run", "-p", "PAMName=login", "--uid=" + std::string(kUser), "-E",
                                "XDG_SESSION_CLASS=user", "-E", "DISPLAY=:94", "--unit=q24-gui2", "/bin/sleep", "600"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  std::string ending;
  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil(
      [&] {
        for (const std::string& pid : StandIns()) {
          if (pid != tray) ending = pid;
        }
        return !ending.empty();
      },
      30000))
      << Logs();
  EXPECT_EQ(machine_->Exec({"kill", "-KILL", ending}).exitCode, 0);
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil(
      [&] { return machine_->Exec({"test", "-e", "/proc/" + ending}).exitCode != 0; }, 10000))
      << Proc(ending, "status");
  EXPECT_EQ(StandIns(), std::vector<std::string>{tray});

  // The graphical session ends, and its tray with it, collected by the service.
  ASSERT_EQ(machine_->Exec({"systemctl", "stop", "q24-gui"}).exitCode, 0);
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil(
      [&] { return StandIns().empty() && machine_->Exec({"test", "-e", "/proc/" + tray}).exitCode != 0; }, 30000))
      << "the tray outlived its session: " << Proc(tray, "status");
  EXPECT_TRUE(LogHas("ending its tray application")) << Logs();
  EXPECT_TRUE(machine_->HostTmpUntouched());
}

// Desktop sessions that were there before the service followed logons (their
// users logged on while the service started) get their trays as a logon
// would: the console's active one at the start, another one as at its logon,
// and each one tray only.
TEST_F(TraySpawnSystemdTest, DesktopSessionsThatLoggedOnBeforeTheServiceWatchedGetOneTrayEach) {
  ASSERT_EQ(machine_->Exec({"useradd", "-m", kUser}).exitCode, 0);
  // The shown virtual terminal is the console's active session (none without terminals).
  const std::string shown = FirstLine(machine_->Exec({"cat", "/sys/class/tty/tty0/active"}).out);
  const bool console = shown.rfind("tty", 0) == 0 && shown != "tty7";
  std::vector<std::vector<std::string>> logons = {{"-E", "DISPLAY=:93", "--unit=q24-early"}};
  if (console)
    logons.push_back({"-E", "DISPLAY=:95", "-E", "XDG_SEAT=seat0", "-E", "XDG_VTNR=" + shown.substr(3),
                      "--unit=q24-early-console"});
  for (const auto& settings : logons) {
    std::vector<std::string> argv = {"systemd-run", "-p", "PAMName=login", "--uid=" + std::string(kUser), "-E",
                                     "XDG_SESSION_CLASS=user"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.insert(argv.end(), {"/bin/sleep", "600"});
    auto logon = machine_->Exec(argv);
    ASSERT_EQ(logon.exitCode, 0) << logon.err;
  }
  std::set<std::string> sessions;
  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil(
      [&] {
        sessions.clear();
        std::istringstream list(machine_->Exec({"loginctl", "list-sessions", "--no-legend"}).out);
        for (std::string line; std::getline(list, line);) {
          std::string id;
          if (std::istringstream(line) >> id) sessions.insert(id);
        }
        return sessions.size() == logons.size();
      },
      10000));

  auto install = machine_->Exec({stage_ + "/quorlane-agent-under-test", "-install"}, 60000);
  ASSERT_EQ(install.exitCode, 0) << install.err;
  ASSERT_TRUE(LogHas(console ? "Tray application successfully spawned" : "Tray application could not be spawned"))
      << Logs();
  ASSERT_TRUE(LogHas("AgentApp      : Spawned tray app at login")) << Logs();
  // The session of each tray, from the environment it was given.
  const auto traySessions = [&] {
    std::multiset<std::string> found;
    for (const std::string& pid : StandIns()) {
      std::string environ = Proc(pid, "environ");
      for (char& c : environ) c = c == '\0' ? '\n' : c;
      const auto at = ("\n" + environ).find("\nXDG_SESSION_ID=");
      found.insert(at == std::string::npos ? "?" : FirstLine(environ.substr(at + std::strlen("XDG_SESSION_ID="))));
    }
    return found;
  };
  const std::multiset<std::string> expected(sessions.begin(), sessions.end());
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return traySessions() == expected; }, 10000))
      << traySessions().size() << " trays\n" << Logs();
  // Announced twice or not, no session gets a second one.
  EXPECT_FALSE(testsupport::SystemdMachine::WaitUntil([&] { return traySessions() != expected; }, 3000))
      << traySessions().size() << " trays\n" << Logs();
}

}  // namespace

namespace {

constexpr const char* kTrayUser = "q34user";
constexpr const char* kDisplay = ":34";

// The real tray program of the build folder on a virtual display with a tray
// host, all inside the machine (its own /tmp and network namespace, so the
// display number is free there).
class RealTraySpawnSystemdTest : public TraySpawnSystemdTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "trayer", "xdotool"}) {
      if (testsupport::Run({"sh", "-c", std::string("command -v ") + tool}).exitCode != 0)
        GTEST_SKIP() << tool << " is missing: no virtual desktop for the real tray";
    }
    TraySpawnSystemdTest::SetUp();
  }

  testsupport::ProcessResult X(const std::string& command) {
    return machine_->Shell(std::string("DISPLAY=") + kDisplay + " " + command);
  }
  bool StartDesktop() {
    if (machine_->Exec({"systemd-run", "--unit=q34-xvfb", "/usr/bin/Xvfb", kDisplay, "-screen", "0", "800x600x24",
                        "-nolisten", "tcp"})
            .exitCode != 0 ||
        !testsupport::SystemdMachine::WaitUntil([&] { return X("xdotool getdisplaygeometry").exitCode == 0; }, 20000))
      return false;
    return machine_->Exec({"systemd-run", "--unit=q34-trayer", "-E", std::string("DISPLAY=") + kDisplay,
                           "/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                           "100", "--height", "32", "--SetDockType", "true"})
                   .exitCode == 0 &&
           testsupport::SystemdMachine::WaitUntil(
               [&] { return X("xdotool search --onlyvisible --class trayer").exitCode == 0; }, 20000);
  }
  std::vector<std::string> Trays() {
    std::istringstream pids(machine_->Exec({"pgrep", "-u", kTrayUser, "-f", "/QuorlaneAgent -trayapp$"}).out);
    std::vector<std::string> found;
    for (std::string pid; pids >> pid;) found.push_back(pid);
    return found;
  }
  bool Alive(const std::string& pid) { return machine_->Exec({"test", "-e", "/proc/" + pid}).exitCode == 0; }
  // A desktop login at the console's seat (the channel serves local sessions
  // only), on a virtual terminal that is not the one shown.
  testsupport::ProcessResult Logon(const std::string& unit, const std::string& command, int vt = 7) {
    return machine_->Exec({"systemd-run", "-p", "PAMName=login", "--uid=" + std::string(kTrayUser), "-E",
                           "XDG_SESSION_CLASS=user", "-E", std::string("DISPLAY=") + kDisplay, "-E", "XDG_SEAT=seat0",
                           "-E", "XDG_VTNR=" + std::to_string(vt), "--unit=" + unit, "/bin/sh", "-c", command});
  }
  std::size_t Count(const std::string& text) {
    const std::string logs = Logs();
    std::size_t n = 0;
    for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(RealTraySpawnSystemdTest, ASessionGetsOneRealTrayThatClosesAtLogoffAndLeavesTheServiceRunning) {
  ASSERT_EQ(machine_->Exec({"useradd", "-m", kTrayUser}).exitCode, 0);
  const std::string uid = FirstLine(machine_->Exec({"id", "-u", kTrayUser}).out);
  // The tray reads the configuration in the data folder as its user.
  ASSERT_EQ(machine_->Exec({"chmod", "-R", "a+rX", "/var/lib/Coravel"}).exitCode, 0);
  ASSERT_TRUE(StartDesktop()) << machine_->Exec({"journalctl", "-u", "q34-xvfb", "-u", "q34-trayer"}).out;
  auto install = machine_->Exec({kBin + "/QuorlaneAgent", "-install"}, 60000);
  ASSERT_EQ(install.exitCode, 0) << install.err;
  ASSERT_TRUE(LogHas("Tray application could not be spawned")) << Logs();

  // The session's leader leaves a process behind, so its logoff stays
  // "closing" and logind does not remove it: whatever ends the tray then is the tray itself.
  ASSERT_EQ(Logon("q34-gui", "sleep 300 & exec sleep 600").exitCode, 0);
  ASSERT_TRUE(LogHas("AgentApp      : Spawned tray app at login")) << Logs();
  std::vector<std::string> trays;
  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return (trays = Trays()).size() == 1; }, 10000))
      << trays.size() << " trays";
  const std::string tray = trays[0];
  std::string sessionId;  // the only session so far: its id is the first word
  std::istringstream(machine_->Exec({"loginctl", "list-sessions", "--no-legend"}).out) >> sessionId;
  EXPECT_NE(Proc(tray, "status").find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"),
            std::string::npos);
  // Outside the service's sandbox, which keeps home folders away (ProtectHome=yes).
  EXPECT_NE(machine_->Exec({"systemctl", "show", "-P", "ProtectHome", "quorlane_svc"}).out, "no\n");
  EXPECT_NE(Proc(tray, "cgroup").find("/user.slice/user-" + uid + ".slice/quorlane_tray-"), std::string::npos)
      << Proc(tray, "cgroup");
  std::string environ = Proc(tray, "environ");
  for (char& c : environ) c = c == '\0' ? '\n' : c;
  for (const std::string& expected : {std::string("DISPLAY=") + kDisplay, "XDG_SESSION_ID=" + sessionId,
                                      "XDG_RUNTIME_DIR=/run/user/" + uid})
    EXPECT_NE(("\n" + environ).find("\n" + expected + "\n"), std::string::npos) << expected << " in\n" << environ;

  // Its icon shows in the tray host and it stays: it reached the service
  // (without the channel it would have ended right after showing the icon).
  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil(
      [&] { return X("xdotool search --onlyvisible --class QuorlaneAgent").exitCode == 0; }, 90000))
      << "no tray icon; tray alive: " << Alive(tray);
  EXPECT_FALSE(testsupport::SystemdMachine::WaitUntil([&] { return !Alive(tray); }, 3000));
  // It follows its session without holding up shutdown as the service does.
  const std::string locks = machine_->Exec({"systemd-inhibit", "--list", "--no-legend"}).out;
  EXPECT_NE(locks.find("Quorlane Agent"), std::string::npos) << locks;
  EXPECT_EQ(locks.find(kTrayUser), std::string::npos) << locks;

  // Another logon of the user starts the tray again; that one finds the
  // session's tray running and ends, so the user keeps one.
  ASSERT_EQ(Logon("q34-gui2", "exec sleep 600", 8).exitCode, 0);
  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return Count("Spawned tray app at login") == 2; }, 30000))
      << Logs();
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return Trays() == std::vector<std::string>{tray}; }, 30000))
      << Trays().size() << " trays";

  // Logoff: the tray goes by itself and the service keeps running.
  ASSERT_EQ(machine_->Exec({"systemctl", "stop", "q34-gui"}).exitCode, 0);
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return !Alive(tray); }, 30000))
      << "the tray outlived its logoff: " << Proc(tray, "status");
  EXPECT_EQ(machine_->Exec({"loginctl", "show-session", sessionId, "-p", "State", "--value"}).out, "closing\n");
  EXPECT_TRUE(Trays().empty());
  EXPECT_NE(X("xdotool search --onlyvisible --class QuorlaneAgent").exitCode, 0) << "the icon stayed";
  EXPECT_EQ(Logs().find("ending its tray application"), std::string::npos) << Logs();
  EXPECT_EQ(machine_->Exec({"systemctl", "is-active", "quorlane_svc"}).out, "active\n") << Logs();
  EXPECT_TRUE(machine_->HostTmpUntouched());
}

// Two household members at the console's seat, each in a desktop session of
// their own: both trays stay connected and show an icon, and a message from
// quorlane-send still reaches the service while they are connected.
TEST_F(RealTraySpawnSystemdTest, TwoUsersInTwoSessionsEachKeepATrayAndQuorlaneSendStillGetsThrough) {
  constexpr const char* kOther = "q23other";
  ASSERT_EQ(machine_->Exec({"useradd", "-m", kTrayUser}).exitCode, 0);
  ASSERT_EQ(machine_->Exec({"useradd", "-m", kOther}).exitCode, 0);
  ASSERT_EQ(machine_->Exec({"chmod", "-R", "a+rX", "/var/lib/Coravel"}).exitCode, 0);
  ASSERT_TRUE(StartDesktop()) << machine_->Exec({"journalctl", "-u", "q34-xvfb", "-u", "q34-trayer"}).out;
  auto install = machine_->Exec({kBin + "/QuorlaneAgent", "-install"}, 60000);
  ASSERT_EQ(install.exitCode, 0) << install.err;

  ASSERT_EQ(Logon("q34-gui", "exec sleep 600").exitCode, 0);
  ASSERT_EQ(machine_->Exec({"systemd-run", "-p", "PAMName=login", "--uid=" + std::string(kOther), "-E",
                            "XDG_SESSION_CLASS=user", "-E", std::string("DISPLAY=") + kDisplay, "-E",
                            "XDG_SEAT=seat0", "-E", "XDG_VTNR=8", "--unit=q23-other", "/bin/sleep", "600"})
                .exitCode,
            0);
  auto traysOf = [&](const char* user) {
    std::istringstream pids(machine_->Exec({"pgrep", "-u", user, "-f", "/QuorlaneAgent -trayapp$"}).out);
    std::vector<std::string> found;
    for (std::string pid; pids >> pid;) found.push_back(pid);
    return found;
  };
  std::vector<std::string> mine, theirs;
  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil(
      [&] {
        // Both looked at every time, so a failure names both counts.
        mine = traysOf(kTrayUser);
        theirs = traysOf(kOther);
        return mine.size() == 1 && theirs.size() == 1;
      },
      30000))
      << mine.size() << " and " << theirs.size() << " trays\n" << Logs();
  auto icons = [&] {
    std::istringstream windows(X("xdotool search --onlyvisible --class QuorlaneAgent").out);
    std::size_t n = 0;
    for (std::string id; windows >> id;) ++n;
    return n;
  };
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return icons() >= 2; }, 90000)) << icons() << " icons";
  // A tray the channel would not serve ends soon after its icon shows.
  EXPECT_FALSE(testsupport::SystemdMachine::WaitUntil([&] { return !Alive(mine[0]) || !Alive(theirs[0]); }, 3000));

  auto sent = machine_->Exec({kBin + "/quorlane-send", "TEST_NOW"}, 30000);
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_TRUE(Alive(mine[0]) && Alive(theirs[0]));
  EXPECT_EQ(machine_->Exec({"systemctl", "is-active", "quorlane_svc"}).out, "active\n") << Logs();
}

}  // namespace
