// QuorlaneBootstrapper against a real systemd booted in namespaces of its own:
// install into a folder with blanks, start, stop, the failure restart after a
// kill -9 with "ServiceRestart" counted, and remove.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/SystemdMachine.h"
#include "support/TempRoot.h"

namespace {

using testsupport::SystemdMachine;

const std::string kBin = QUORLANE_BIN_DIR;
// The program folder inside the machine: a copy of the build's programs.
const std::string kFolder = "/opt/q16 agent/";
const std::string kBootstrapper = kFolder + "QuorlaneBootstrapper";
const std::string kUnitFolder = "/etc/systemd/system/";

class BootstrapperSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = testsupport::SystemdMachineMissing();
    if (!missing.empty()) GTEST_SKIP() << "no systemd machine here: " << missing;
    machine_ = std::make_unique<SystemdMachine>();
    ASSERT_TRUE(machine_->Booted()) << machine_->Why();
    auto copy = machine_->Shell("mkdir -p '" + kFolder + "' /var/lib/Coravel && cp -a " + kBin + "/. '" + kFolder +
                                "' && printf '[Task.ConfigUpdate]\\nConfigUrl=http://127.0.0.1:9/config\\n' "
                                "> /var/lib/Coravel/AGC.bin");
    ASSERT_EQ(copy.exitCode, 0) << copy.err;
  }

  // The verb's words as separate arguments, as an installer passes them.
  testsupport::ProcessResult Bootstrapper(std::vector<std::string> words) {
    words.insert(words.begin(), kBootstrapper);
    auto r = machine_->Exec(words, 60000);
    EXPECT_EQ(r.exitCode, 0) << words[1];
    EXPECT_EQ(r.out + r.err, "") << words[1] << " shows nothing";
    return r;
  }
  std::string Property(const std::string& name, const std::string& unit = "quorlane_svc") {
    auto r = machine_->Exec({"systemctl", "show", "-P", name, unit});
    return r.out.substr(0, r.out.find('\n'));
  }
  bool Becomes(const std::string& state, int timeoutMs = 30000) {
    return SystemdMachine::WaitUntil([&] { return Property("ActiveState") == state; }, timeoutMs);
  }
  std::string ServiceRestart() {
    return machine_
        ->Exec({kFolder + "quorlane-reg", "query", "HKLM\\SOFTWARE\\Coravel\\Quorlane", "/v", "ServiceRestart"})
        .out;
  }
  bool Exists(const std::string& path) { return machine_->Exec({"test", "-e", path}).exitCode == 0; }

  std::unique_ptr<SystemdMachine> machine_;
};

TEST_F(BootstrapperSystemdTest, InstallStartStopFailureRestartAndRemove) {
  // Verbs before the unit exists do nothing.
  Bootstrapper({"-start"});
  Bootstrapper({"-stop"});
  EXPECT_FALSE(Exists(kUnitFolder + "quorlane_svc.service"));

  // The folder arrives as two words and is registered whole.
  Bootstrapper({"-install", "/opt/q16", "agent/"});
  const std::string unit = machine_->Exec({"cat", kUnitFolder + "quorlane_svc.service"}).out;
  EXPECT_NE(unit.find("ExecStart=\"/opt/q16 agent/QuorlaneAgent\" -service\n"), std::string::npos) << unit;
  EXPECT_EQ(Property("UnitFileState"), "enabled");
  EXPECT_EQ(Property("OnFailure"), "quorlane_svc-failure.service");
  EXPECT_EQ(Property("Restart"), "no");
  EXPECT_NE(Property("ExecStart", "quorlane_svc-failure").find("argv[]=/opt/q16 agent/QuorlaneBootstrapper -restart"),
            std::string::npos)
      << Property("ExecStart", "quorlane_svc-failure");
  auto verify = machine_->Exec({"systemd-analyze", "verify", kUnitFolder + "quorlane_svc.service",
                                kUnitFolder + "quorlane_svc-failure.service"});
  EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
  EXPECT_EQ(Property("ActiveState"), "inactive") << "installing does not start";

  Bootstrapper({"-start"});
  ASSERT_TRUE(Becomes("active")) << Property("ActiveState");
  EXPECT_TRUE(SystemdMachine::WaitUntil(
      [&] { return machine_->Shell("ls /var/lib/Coravel/ | grep -q '^AG .*\\.lgf$'").exitCode == 0; }, 30000))
      << "the service writes its daily log";

  // Stop returns once the service has stopped; again on a stopped service it returns at once.
  Bootstrapper({"-stop"});
  EXPECT_EQ(Property("ActiveState"), "inactive");
  Bootstrapper({"-stop"});
  EXPECT_EQ(Property("ActiveState"), "inactive");
  EXPECT_EQ(ServiceRestart().find("0x1"), std::string::npos) << "a stop is no failure";

  // kill -9: the failure action runs the bootstrapper's restart after 5 s.
  Bootstrapper({"-start"});
  ASSERT_TRUE(Becomes("active"));
  const std::string pid = Property("MainPID");
  ASSERT_NE(pid, "0");
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(machine_->Exec({"kill", "-9", pid}).exitCode, 0);
  ASSERT_TRUE(SystemdMachine::WaitUntil(
      [&] { return Property("ActiveState") == "active" && Property("MainPID") != pid; }, 60000))
      << Property("ActiveState");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  RecordProperty("restart_seconds", std::to_string(seconds));
  EXPECT_GE(seconds, 4.5) << "restarted before the failure action's delay";
  EXPECT_LT(seconds, 45.0);
  EXPECT_NE(ServiceRestart().find("ServiceRestart    REG_DWORD    0x1"), std::string::npos) << ServiceRestart();
  EXPECT_EQ(machine_->Exec({"sh", "-c", "cut -d' ' -f1 /run/quorlane/quorlane_svc.failures"}).out, "1\n");

  // Remove deletes the unit and its policy without stopping the service.
  Bootstrapper({"-remove"});
  for (const char* file : {"quorlane_svc.service", "quorlane_svc-failure.service",
                           "quorlane_svc.service.d/failure-policy.conf",
                           "multi-user.target.wants/quorlane_svc.service"}) {
    EXPECT_FALSE(Exists(kUnitFolder + file)) << file;
  }
  EXPECT_EQ(Property("ActiveState"), "active") << "removing does not stop";
  machine_->Exec({"systemctl", "stop", "quorlane_svc"}, 60000);
  EXPECT_EQ(Property("LoadState"), "not-found");

  // The quiet install runs the agent without tray applications.
  Bootstrapper({"-installquiet", kFolder});
  EXPECT_NE(machine_->Exec({"cat", kUnitFolder + "quorlane_svc.service"})
                .out.find("ExecStart=\"/opt/q16 agent/QuorlaneAgent\" -svc\n"),
            std::string::npos);
  EXPECT_TRUE(machine_->HostTmpUntouched());
}

// Without a service manager (a chroot, a container, this build machine) every
// verb is silent, ends with 0 and writes nothing.
TEST(BootstrapperWithoutManager, EveryVerbIsSilentAndChangesNothing) {
  if (::access("/run/dbus/system_bus_socket", F_OK) == 0) GTEST_SKIP() << "this machine has a system bus";
  testsupport::TempRoot root;
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"-install", root.path() + "/opt/"}, {"-installquiet", root.path() + "/opt/"}, {"-start"}, {"-stop"},
           {"-restart"}, {"-remove"}, {"-bogus"}, {}}) {
    std::vector<std::string> argv{kBin + "/QuorlaneBootstrapper"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = testsupport::Run(argv, {"QUORLANE_ROOT=" + root.path()}, 30000);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(root.path(), ignored)) << "nothing written under the root";
}

}  // namespace
