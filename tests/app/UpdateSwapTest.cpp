// The post-update swap on a real installation folder: killed at every step it
// leaves one whole set (old or new) that the agent starts from, and a new
// agent that does not start is replaced by the old one again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/app/UpdateSwap.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process_control.h"
#include "platform/version_info.h"
#include "support/Process.h"
#include "support/SystemdMachine.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

const std::string kBin = QUORLANE_BIN_DIR;
const std::string kAgentOld = kBin + "/QuorlaneAgent";
const std::string kAgentNew = kBin + "/next/QuorlaneAgent";  // version 99.1.2.3
const std::string kServiceLock = "ZentrolixAgent_SingleInstanceMutex_Service";

class UpdateSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = root.Join("opt/quorlane/");
    fresh = install + "new/";
    fs::create_directories(fresh);
    for (const char* file : {"libLineGauge.so", "libIfaceScope.so", "Resource.so"})
      fs::copy_file(kBin + "/" + file, install + file);
    PrepareSets();
    ASSERT_TRUE(testsupport::WriteFile(root.Join("var/lib/Coravel/AGC.bin"),
                                       "[Task.ConfigUpdate]\nConfigUrl=http://127.0.0.1:9/config\n"));
  }

  // The old set installed, the new one in the folder "new" (which every agent start removes).
  void PrepareSets() {
    fs::copy_file(kAgentOld, install + "QuorlaneAgent", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(testsupport::WriteFile(install + "set.txt", "old"));
    StageNewSet();
  }
  void StageNewSet() {
    fs::create_directories(fresh);
    fs::copy_file(kAgentNew, fresh + "QuorlaneAgent", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(testsupport::WriteFile(fresh + "set.txt", "new"));
    ASSERT_TRUE(testsupport::WriteFile(fresh + "FileCopy.ini", "[FilesToCopy]\nQuorlaneAgent=99.1.2.3\nset.txt=2\n"));
  }
  std::vector<std::string> Env() const { return {"QUORLANE_ROOT=" + root.path(), "NOTIFY_SOCKET="}; }
  std::string InstalledVersion() const {
    platform::VersionNote note;
    return platform::ReadVersionNote(install + "QuorlaneAgent", &note) ? note.fileVersion : "";
  }
  // Starts the installed agent in the foreground until it is up, then stops it; its output.
  std::string RunInstalledAgent() {
    testsupport::Child agent({install + "QuorlaneAgent", "-debug"}, Env());
    const bool up = agent.WaitForOutput("Cleaning up post update files", 20000);
    agent.Signal(SIGTERM);
    testsupport::ProcessResult result;
    EXPECT_TRUE(agent.Wait(10000, &result));
    EXPECT_TRUE(up) << agent.Err();
    return agent.Err() + agent.Out();
  }

  testsupport::TempRoot root;
  std::string install;
  std::string fresh;
};

TEST_F(UpdateSwapTest, KilledAtEveryStepLeavesOneWholeSetThatRuns) {
  struct Case {
    const char* step;
    int index;  // -1: right after the journal names the step
    bool newSet;
    const char* recovered;
  } cases[] = {
      {"backing-up", -1, false, "dropped an update interrupted before any file was replaced"},
      {"backing-up", 0, false, "dropped an update interrupted before any file was replaced"},
      {"replacing", -1, false, "restored the installed files from their backups"},
      {"replacing", 0, false, "restored the installed files from their backups"},
      {"replaced", -1, true, "kept the updated files of an interrupted update"},
      {"reverting", 0, false, "restored the installed files from their backups"},
  };
  const std::string oldAgent = ReadFile(kAgentOld);
  const std::string newAgent = ReadFile(kAgentNew);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.index));
    PrepareSets();
    // The revert runs when a new file cannot be copied: here the last one.
    if (std::string(c.step) == "reverting") fs::remove(fresh + "set.txt");

    auto swap = testsupport::Run({kBin + "/swap_step_child", "kill", c.step, std::to_string(c.index), fresh}, Env());
    ASSERT_EQ(SIGKILL, swap.signal) << swap.err;
    ASSERT_TRUE(fs::exists(install + CUpdateSwap::kJournalName));

    const std::string output = RunInstalledAgent();
    EXPECT_NE(std::string::npos, output.find(std::string("Software update: ") + c.recovered)) << output;
    EXPECT_FALSE(fs::exists(install + CUpdateSwap::kJournalName));
    EXPECT_TRUE((c.newSet ? newAgent : oldAgent) == ReadFile(install + "QuorlaneAgent"));
    EXPECT_EQ(c.newSet ? "new" : "old", ReadFile(install + "set.txt"));
    EXPECT_NE(std::string::npos, output.find("version " + InstalledVersion())) << output;
  }
}

TEST_F(UpdateSwapTest, ANewAgentThatDoesNotStartIsRevertedAndTheOldOneRunsAgain) {
  testsupport::Child running({install + "QuorlaneAgent", "-debug"}, Env());
  ASSERT_TRUE(running.WaitForOutput("Cleaning up post update files", 20000)) << running.Err();
  // The update fills the folder "new" while the agent runs.
  StageNewSet();
  ASSERT_TRUE(testsupport::WriteFile(fresh + "QuorlaneAgent", "#!/bin/sh\nexit 3\n"));
  fs::permissions(fresh + "QuorlaneAgent", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  auto swap = testsupport::Run({kBin + "/swap_step_child", "run", fresh, root.path()}, Env(), 120000);
  EXPECT_EQ(0, swap.exitCode) << swap.err;
  EXPECT_TRUE(running.Wait(1000)) << "the running agent was ended";

  const std::string log = ReadFile(root.Join(CUpdateSwap::kLogName));
  for (const std::string& line : std::vector<std::string>
       {std::string("Cannot get service status"), "Found Running Instance : Proc Id " + std::to_string(running.pid()),
        "Proc Id " + std::to_string(running.pid()) + " -> Module is " + install + "QuorlaneAgent",
        "Backed up " + install + "QuorlaneAgent to " + install + "QuorlaneAgent.bak",
        "Replaced " + install + "set.txt with " + fresh + "set.txt",
        "Failed to restart Quorlane Agent after update, error code 13", "Reverting to backup binaries",
        "Restored " + install + "QuorlaneAgent from " + install + "QuorlaneAgent.bak"}) {
    EXPECT_NE(std::string::npos, log.find(line + "\r\n")) << line << "\n" << log;
  }
  for (std::size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1))
    EXPECT_TRUE(at > 0 && log[at - 1] == '\r') << "line ending at " << at;
  EXPECT_TRUE(ReadFile(kAgentOld) == ReadFile(install + "QuorlaneAgent"));
  EXPECT_EQ("old", ReadFile(install + "set.txt"));
  EXPECT_FALSE(fs::exists(install + "QuorlaneAgent.bak"));
  EXPECT_FALSE(fs::exists(install + CUpdateSwap::kJournalName));

  // The old agent runs again, started by the swap.
  const long pid = platform::InstanceLock::ReadHolderPid(kServiceLock, platform::paths::LocksFolder());
  ASSERT_GT(pid, 0);
  EXPECT_NE(running.pid(), pid);
  EXPECT_EQ(install + "QuorlaneAgent", platform::process::ImagePath(static_cast<pid_t>(pid)));
  EXPECT_TRUE(platform::process::TerminateAndWait(static_cast<pid_t>(pid), 10000));
}

// A lock file left behind names a pid that another program has now: it is not ended, nothing is swapped.
TEST_F(UpdateSwapTest, AStaleLockFileEndsNoOtherProgram) {
  testsupport::Child stranger({"/bin/sleep", "30"});
  fs::create_directories(platform::paths::LocksFolder());
  ASSERT_TRUE(testsupport::WriteFile(platform::paths::LocksFolder() + kServiceLock + ".lock",
                                     std::to_string(stranger.pid()) + "\n"));
  auto swap = testsupport::Run({kBin + "/swap_step_child", "run", fresh, root.path()}, Env(), 60000);
  EXPECT_EQ(1, swap.exitCode) << swap.err;
  EXPECT_TRUE(stranger.Running());
  EXPECT_NE(std::string::npos, ReadFile(root.Join(CUpdateSwap::kLogName))
                                   .find("Failed to stop running agent instance, error 0x8def0490\r\n"));
  EXPECT_TRUE(ReadFile(kAgentOld) == ReadFile(install + "QuorlaneAgent"));
}

// The service path under a real systemd: the swap stops the service, replaces
// the files, starts the new agent, and brings the old one back when the new one fails.
class UpdateSwapSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = testsupport::SystemdMachineMissing();
    if (!missing.empty()) GTEST_SKIP() << "no systemd machine here: " << missing;
    char pattern[] = "/tmp/q15up-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    host_ = pattern;
    install_ = host_ + "/opt/";
    fs::create_directories(install_);
    fs::create_directories(host_ + "/data");
    for (const char* file : {"QuorlaneAgent", "libLineGauge.so", "libIfaceScope.so", "Resource.so"})
      fs::copy_file(kBin + "/" + file, install_ + file);
    ASSERT_TRUE(testsupport::WriteFile(host_ + "/data/AGC.bin",
                                       "[Task.ConfigUpdate]\nConfigUrl=http://127.0.0.1:9/config\n"));
    machine_ = std::make_unique<testsupport::SystemdMachine>(std::vector<testsupport::SystemdMachine::Bind>{
        {install_, "/opt/quorlane"}, {host_ + "/data", "/var/lib/Coravel"}});
    ASSERT_TRUE(machine_->Booted()) << machine_->Why();
  }
  void TearDown() override {
    machine_.reset();
    if (!host_.empty()) fs::remove_all(host_);
  }

  std::string Property(const char* name) {
    auto r = machine_->Exec({"systemctl", "show", "-P", name, "quorlane_svc"});
    return r.out.substr(0, r.out.find('\n'));
  }
  bool RunsAgain(const std::string& previousPid) {
    return testsupport::SystemdMachine::WaitUntil(
        [&] { return Property("ActiveState") == "active" && Property("MainPID") != previousPid; }, 30000);
  }
  // What the update leaves in the folder "new": `agent` as the new executable beside the libraries it needs.
  void Stage(const std::string& agent) {
    const std::string fresh = install_ + "new/";
    fs::create_directories(fresh);
    for (const char* file : {"libLineGauge.so", "libIfaceScope.so", "Resource.so"})
      fs::copy_file(kBin + "/" + file, fresh + file, fs::copy_options::overwrite_existing);
    fs::copy_file(agent, fresh + "QuorlaneAgent", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(testsupport::WriteFile(fresh + "FileCopy.ini", "[FilesToCopy]\nQuorlaneAgent=99.1.2.3\n"));
  }
  std::string SwapLog(const std::string& folder) { return machine_->Exec({"cat", folder + "softwareupdate.log"}).out; }

  std::string host_;
  std::string install_;
  std::unique_ptr<testsupport::SystemdMachine> machine_;
};

TEST_F(UpdateSwapSystemdTest, ServiceIsStoppedSwappedAndStartedAndAFailingNewAgentIsReverted) {
  ASSERT_EQ(0, machine_->Exec({"/opt/quorlane/QuorlaneAgent", "-install"}, 60000).exitCode);
  ASSERT_TRUE(RunsAgain("0")) << Property("ActiveState");
  const std::string first = Property("MainPID");
  // The service clears the folder "new" as it starts: the update fills it afterwards.
  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil(
      [&] {
        return machine_->Exec({"sh", "-c", "cat /var/lib/Coravel/*.lgf"}).out.find("Cleaning up post update files") !=
               std::string::npos;
      },
      30000));

  // A user plants the log's name in the shared temporary folder, pointing at a file of root's.
  ASSERT_EQ(0, machine_->Exec({"sh", "-c", "echo keep > /root/victim && ln -s /root/victim /tmp/softwareupdate.log"})
                   .exitCode);
  // The new executable swaps itself in: run from the folder "new", outside the service's unit.
  Stage(kAgentNew);
  auto swap = machine_->Exec({"/opt/quorlane/new/QuorlaneAgent", "/sw_update"}, 120000);
  EXPECT_EQ(0, swap.exitCode) << swap.err;
  std::string log = SwapLog("/var/lib/Coravel/");
  EXPECT_EQ("keep\n", machine_->Exec({"cat", "/root/victim"}).out);
  for (const char* line : {"Stopping service\r\n", "Stopped service\r\n", "Successfully started new service\r\n"})
    EXPECT_NE(std::string::npos, log.find(line)) << line << log;
  ASSERT_TRUE(RunsAgain(first));
  const std::string second = Property("MainPID");
  EXPECT_TRUE(ReadFile(kAgentNew) == ReadFile(install_ + "QuorlaneAgent"));
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil(
      [&] {
        return machine_->Exec({"sh", "-c", "cat /var/lib/Coravel/*.lgf"})
                   .out.find("(id:" + second + ") starting 'QuorlaneAgent', version 99.1.2.3") != std::string::npos;
      },
      30000));

  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return !fs::exists(install_ + "new"); }, 30000));

  // A new agent that cannot start: the installed one comes back and runs.
  ASSERT_TRUE(testsupport::WriteFile(host_ + "/broken", "#!/bin/sh\nexit 3\n"));
  fs::permissions(host_ + "/broken", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Stage(host_ + "/broken");
  swap = machine_->Exec({kBin + "/swap_step_child", "run", "/opt/quorlane/new", "/var/lib/Coravel", "quorlane_svc"},
                        120000);
  EXPECT_EQ(0, swap.exitCode) << swap.err;
  log = SwapLog("/var/lib/Coravel/");
  for (const char* line : {"Stopped service\r\n", "Failed to restart Quorlane Agent after update\r\n",
                           "Reverting to backup binaries\r\n"})
    EXPECT_NE(std::string::npos, log.find(line)) << line << log;
  EXPECT_EQ(std::string::npos, log.find("Failed to restart original Quorlane Agent!!")) << log;
  EXPECT_TRUE(RunsAgain(second));
  EXPECT_TRUE(ReadFile(kAgentNew) == ReadFile(install_ + "QuorlaneAgent"));
  EXPECT_FALSE(fs::exists(install_ + CUpdateSwap::kJournalName));
}

// Started from inside the service, the swap lives in a unit of its own: stopping the service spares it.
// The swap outlives the service that started it, and a swap killed half-way
// does not leave that service stopped: it is started again, and its start
// finishes the swap from the journal.
TEST_F(UpdateSwapSystemdTest, SwapProcessOutlivesTheServiceThatStartedItAndItsEndStartsTheServiceAgain) {
  // A unit file, not a transient unit: a stopped transient unit is gone and cannot be started again.
  ASSERT_EQ(0, machine_->Exec({"sh", "-c",
                               "printf '[Service]\\nExecStart=" + kBin +
                                   "/swap_step_child detach /bin/sleep 300\\n' > /run/systemd/system/q15launcher.service"
                               " && systemctl daemon-reload && systemctl start q15launcher"})
                   .exitCode);
  auto swapUnits = [&] {
    return machine_->Exec({"systemctl", "list-units", "--no-legend", "--state=active", "quorlane_swap-*"}).out;
  };
  auto launcherState = [&] { return machine_->Exec({"systemctl", "is-active", "q15launcher"}).out; };
  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return !swapUnits().empty(); }, 30000));
  EXPECT_EQ(0, machine_->Exec({"systemctl", "stop", "q15launcher"}, 60000).exitCode);
  EXPECT_EQ("inactive\n", launcherState());
  EXPECT_NE(std::string::npos, swapUnits().find("quorlane_swap-")) << "the started program went with its starter";
  EXPECT_EQ(0, machine_->Exec({"pgrep", "-x", "sleep"}).exitCode);

  ASSERT_EQ(0, machine_->Exec({"systemctl", "kill", "--signal=SIGKILL", "quorlane_swap-*"}).exitCode);
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return launcherState() == "active\n"; }, 30000))
      << launcherState();
}

}  // namespace
