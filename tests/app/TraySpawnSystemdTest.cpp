// Tray spawning against a real systemd and logind, booted in namespaces of
// its own: the service starts the program folder's tray program as the user
// of each new graphical session, with that session's environment, skips
// sessions without a display, and ends the tray when the session goes. The
// agent runs from a staging folder whose "QuorlaneAgent" is a stand-in that
// stays up, so the spawned process can be looked at while it runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
    stage_ = fs::path(kBin).parent_path().string() + "/q24-spawn-stage";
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
  for (const char* foreign : {"Q24_PRIVATE=", "NOTIFY_SOCKET=", "INVOCATION_ID=", "QUORLANE_ROOT="})
    EXPECT_EQ(environ.find(foreign), std::string::npos) << foreign << " reached the tray:\n" << environ;
  EXPECT_EQ(machine_->Exec({"ls", "/proc/" + tray + "/fd"}).out, "0\n1\n2\n") << "no descriptor of the service's";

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

}  // namespace
