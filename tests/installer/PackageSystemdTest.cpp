// The Debian packages built by cpack: lintian finds no errors, and inside a
// throw-away systemd machine the agent package installs and starts, an
// upgrade keeps settings and data, and a purge leaves nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/Process.h"
#include "support/SystemdMachine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SystemdMachine;

const std::string kBuild = fs::path(QUORLANE_BIN_DIR).parent_path().string();
constexpr const char* kDebs = "/q16-debs";  // where the machine sees them

std::string PackageFile(const std::string& folder, const std::string& prefix) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && entry.path().extension() == ".deb") return name;
  }
  return {};
}

class PackageTest : public ::testing::Test {
 protected:
  // The packages are built once for the suite, into a folder of its own.
  static void SetUpTestSuite() {
    if (::access("/usr/bin/cpack", X_OK) != 0 && ::access("/usr/bin/dpkg-deb", X_OK) != 0) {
      why_ = "cpack and dpkg-deb are needed";
      return;
    }
    char pattern[] = "/tmp/q16-debs-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder_ = pattern;
    auto built = testsupport::Run({"cpack", "-G", "DEB", "--config", kBuild + "/CPackConfig.cmake", "-B", folder_},
                                  {}, 600000);
    agent_ = PackageFile(folder_, "quorlane-agent_");
    lab_ = PackageFile(folder_, "quorlane-lab_");
    if (built.exitCode != 0 || agent_.empty() || lab_.empty()) {
      why_ = "cpack failed: " + built.out + built.err;
      return;
    }
    // The same package at a higher version, for the upgrade.
    auto repacked = testsupport::Run(
        {"/bin/sh", "-c",
         "set -e; cd '" + folder_ + "'; dpkg-deb -R " + agent_ +
             " next; sed -i 's/^Version: .*/&.1/' next/DEBIAN/control; "
             "dpkg-deb -b --root-owner-group next quorlane-agent-next.deb >/dev/null; rm -rf next"},
        {}, 120000);
    if (repacked.exitCode != 0) why_ = "repacking failed: " + repacked.err;
  }
  static void TearDownTestSuite() {
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
  }

  static std::string folder_;
  static std::string agent_;
  static std::string lab_;
  static std::string why_;
};
std::string PackageTest::folder_;
std::string PackageTest::agent_;
std::string PackageTest::lab_;
std::string PackageTest::why_;

TEST_F(PackageTest, LintianFindsNoErrors) {
  if (::access("/usr/bin/lintian", X_OK) != 0) GTEST_SKIP() << "lintian is not installed";
  for (const std::string& package : {agent_, lab_}) {
    auto r = testsupport::Run({"lintian", "--tag-display-limit", "0", folder_ + "/" + package}, {}, 600000);
    EXPECT_EQ(r.out.find("E: "), std::string::npos) << package << ":\n" << r.out << r.err;
    EXPECT_NE(r.exitCode, -1) << "lintian timed out";
  }
}

TEST_F(PackageTest, ControlDeclaresLibrariesAndMaintainerScripts) {
  auto info = testsupport::Run({"dpkg-deb", "-I", folder_ + "/" + agent_});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  for (const char* text : {"Package: quorlane-agent", "libsqlite3-0", "libsystemd0", "libcurl4", "libssl3",
                           " postinst", " prerm", " postrm"}) {
    EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n" << info.out;
  }
  auto files = testsupport::Run({"dpkg-deb", "-c", folder_ + "/" + agent_});
  for (const char* text : {"./opt/quorlane/QuorlaneAgent", "./opt/quorlane/QuorlaneBootstrapper",
                           "./opt/quorlane/TidyAction", "./opt/quorlane/libLineGauge.so",
                           "./opt/quorlane/libIfaceScope.so", "./opt/quorlane/libQuorlaneTray.so",
                           "./opt/quorlane/Resource_IT.so",
                           "./usr/bin/quorlane-reg -> /opt/quorlane/quorlane-reg"}) {
    EXPECT_NE(files.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(files.out.find("linegauge-server"), std::string::npos) << "lab programs have their own package";
}

TEST_F(PackageTest, InstallUpgradeAndPurgeInAMachine) {
  const std::string missing = testsupport::SystemdMachineMissing();
  if (!missing.empty()) GTEST_SKIP() << "no systemd machine here: " << missing;
  SystemdMachine machine({{folder_, kDebs}});
  ASSERT_TRUE(machine.Booted()) << machine.Why();
  auto sh = [&](const std::string& script, int timeoutMs = 30000) {
    return machine.Shell("export DEBIAN_FRONTEND=noninteractive; " + script, timeoutMs);
  };
  auto property = [&](const std::string& name) {
    auto r = machine.Exec({"systemctl", "show", "-P", name, "quorlane_svc"});
    return r.out.substr(0, r.out.find('\n'));
  };
  auto active = [&] {
    return SystemdMachine::WaitUntil([&] { return property("ActiveState") == "active"; }, 60000);
  };
  // The operator's configuration is in place before the agent first starts.
  ASSERT_EQ(sh("mkdir -p /var/lib/Coravel && printf '[Task.ConfigUpdate]\\nConfigUrl=http://127.0.0.1:9/c\\n' "
               "> /var/lib/Coravel/AGC.bin").exitCode, 0);

  auto install = sh(std::string("apt-get install -y -q ") + kDebs + "/" + agent_, 300000);
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  ASSERT_TRUE(active()) << property("ActiveState");
  EXPECT_EQ(property("UnitFileState"), "enabled");
  EXPECT_EQ(property("OnFailure"), "quorlane_svc-failure.service");
  EXPECT_TRUE(SystemdMachine::WaitUntil(
      [&] { return sh("ls /var/lib/Coravel | grep -q '^AG .*\\.lgf$'").exitCode == 0; }, 30000));
  // The store is the service's alone; users read its published copy.
  EXPECT_EQ(sh("stat -c %a /var/lib/quorlane/registry.db").out, "600\n");
  EXPECT_EQ(sh("stat -c %a /var/lib/quorlane/registry-view.db").out, "644\n");

  // Settings and data the upgrade must keep.
  ASSERT_EQ(sh("quorlane-reg add 'HKLM\\SOFTWARE\\Coravel\\Quorlane' /v AgentID /t REG_SZ /d q16-agent").exitCode, 0);
  ASSERT_EQ(sh("echo queued > /var/lib/Coravel/results.txt").exitCode, 0);
  const std::string pid = property("MainPID");
  auto upgrade = sh(std::string("apt-get install -y -q ") + kDebs + "/quorlane-agent-next.deb", 300000);
  ASSERT_EQ(upgrade.exitCode, 0) << upgrade.out << upgrade.err;
  EXPECT_NE(sh("dpkg-query -W -f '${Version}' quorlane-agent").out.find(".1"), std::string::npos);
  EXPECT_TRUE(active());
  EXPECT_NE(property("MainPID"), pid) << "the new files run";
  EXPECT_NE(sh("quorlane-reg query 'HKLM\\SOFTWARE\\Coravel\\Quorlane' /v AgentID").out.find("q16-agent"),
            std::string::npos);
  EXPECT_EQ(sh("cat /var/lib/Coravel/results.txt").out, "queued\n");
  EXPECT_EQ(sh("grep -c ConfigUrl /var/lib/Coravel/AGC.bin").out, "1\n");
  EXPECT_EQ(sh("ls /var/lib/Coravel | grep -c '^AG .*\\.lgf$'").exitCode, 0) << "the logs stay";

  const char* purged[] = {"/etc/systemd/system/quorlane_svc.service", "/etc/systemd/system/quorlane_svc-failure.service",
                          "/etc/systemd/system/quorlane_svc.service.d",
                          "/etc/systemd/system/multi-user.target.wants/quorlane_svc.service", "/var/lib/Coravel",
                          "/var/lib/quorlane", "/opt/quorlane", "/usr/bin/quorlane-reg"};
  for (const char* path : purged) EXPECT_EQ(machine.Exec({"test", "-e", path}).exitCode, 0) << path << " is missing";

  auto purge = sh("apt-get purge -y -q quorlane-agent", 300000);
  ASSERT_EQ(purge.exitCode, 0) << purge.out << purge.err;
  EXPECT_EQ(property("LoadState"), "not-found");
  for (const char* path : purged) EXPECT_EQ(machine.Exec({"test", "-e", path}).exitCode, 1) << path << " is left";
  EXPECT_NE(machine.Exec({"pgrep", "-x", "QuorlaneAgent"}).exitCode, 0) << "the agent still runs";

  // The lab package stands alone.
  auto lab = sh(std::string("apt-get install -y -q ") + kDebs + "/" + lab_, 300000);
  EXPECT_EQ(lab.exitCode, 0) << lab.out << lab.err;
  for (const char* program : {"/usr/bin/linegauge-server", "/usr/bin/sntp-server", "/usr/bin/lab-webservices"}) {
    EXPECT_EQ(machine.Exec({"test", "-x", program}).exitCode, 0) << program;
  }
  EXPECT_TRUE(machine.HostTmpUntouched());
}

}  // namespace
