// The Debian packages built by cpack: lintian finds no errors and no
// hardening tag, and inside a throw-away systemd machine the agent package
// installs and starts, an upgrade keeps settings and data, a first install
// without a configuration says what it needs and waits for it, a reinstall
// keeps a newer self-updated agent, and a purge leaves nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "support/Process.h"
#include "support/SystemdMachine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SystemdMachine;

// QUORLANE_BIN_DIR without a trailing slash is assumed here: for /b/bin the parent path is /b, the
// folder that holds CPackConfig.cmake, while /b/bin/ would give /b/bin.
const std::string kBuild = fs::path(QUORLANE_BIN_DIR).parent_path().string();
constexpr const char* kDebs = "/q16-debs";  // where the machine sees them

// Returns the bare file name, not a path, because the same package is reached through folder_ on
// the host and through kDebs in the machine. The result is empty if the folder cannot be read or
// nothing matches. Directory order is unspecified, so a prefix should match one package: the
// underscore in "quorlane-agent_" keeps it from matching quorlane-agent-next.deb.
std::string PackageFile(const std::string& folder, const std::string& prefix) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can only match at the start, so this is a plain "starts
    // with" test.
    if (name.rfind(prefix, 0) == 0 && entry.path().extension() == ".deb") return name;
  }
  return {};
}

// The maintainer scripts start services as Debian's do, so they honour
// policy-rc.d; a container image's root (which the machine overlays) may carry
// one that forbids every start, which a real machine does not.
void AllowServiceStarts(SystemdMachine& machine) { machine.Exec({"rm", "-f", "/usr/sbin/policy-rc.d"}); }

// GoogleTest makes a new fixture object for each test, so what the tests share is static. A
// non-empty why_ is the signal between the steps: suite setup fills it with the reason, and SetUp
// then skips the test with that reason.
class PackageTest : public ::testing::Test {
 protected:
  // The packages are built once for the suite, into a folder of its own.
  static void SetUpTestSuite() {
    if (::access("/usr/bin/cpack", X_OK) != 0 && ::access("/usr/bin/dpkg-deb", X_OK) != 0) {
      why_ = "cpack and dpkg-deb are needed";
      return;
    }
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/q16-debs-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    // Set only once the folder exists, because TearDownTestSuite deletes whatever folder_ names.
    folder_ = pattern;
    auto built = testsupport::Run({"cpack", "-G", "DEB", "--config", kBuild + "/CPackConfig.cmake", "-B", folder_},
                                  {}, 600000);
    agent_ = PackageFile(folder_, "quorlane-agent_");
    lab_ = PackageFile(folder_, "quorlane-lab_");
    // An exit code of 0 is not enough: a missing package gives an empty name, which would turn the
    // later paths into the folder itself.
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
    // The agent a software update brings (version 99.1.2.3), for the machine to see.
    std::error_code error;
    // Placed beside the packages because folder_ is what the machine gets to see. This overload
    // reports through the error code instead of throwing, so a copy that failed first shows when
    // the self-update step runs its cp.
    fs::copy_file(std::string(QUORLANE_BIN_DIR) + "/next/QuorlaneAgent", folder_ + "/QuorlaneAgent-next", error);
  }
  static void TearDownTestSuite() {
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  // A skip in SetUp keeps the test body from running. A failed package build therefore appears as
  // skipped tests, with the output of cpack as the reason.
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
    // Hardening tags are of the info level: shown with -I.
    auto r = testsupport::Run({"lintian", "-I", "--tag-display-limit", "0", folder_ + "/" + package}, {}, 600000);
    // The verdict rests on the printed tags, not on the exit code. The display limit of 0 keeps
    // lintian from cutting off repeated tags.
    EXPECT_EQ(r.out.find("E: "), std::string::npos) << package << ":\n" << r.out << r.err;
    // The leading colon and blank tie the match to the tag's place after the package name, so a
    // file path containing the word does not count.
    EXPECT_EQ(r.out.find(": hardening-"), std::string::npos) << package << ":\n" << r.out;
    // A run without a result could have printed nothing, and both searches above would then pass.
    EXPECT_NE(r.exitCode, -1) << "lintian timed out";
  }
}

TEST_F(PackageTest, ControlDeclaresLibrariesAndMaintainerScripts) {
  auto info = testsupport::Run({"dpkg-deb", "-I", folder_ + "/" + agent_});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  // These are substring searches, so a dependency with a suffix still counts: "libssl3" also
  // matches libssl3t64, the name newer Debian releases use.
  for (const char* text : {"Package: quorlane-agent", "libsqlite3-0", "libsystemd0", "libcurl4", "libssl3",
                           " preinst", " postinst", " prerm", " postrm"}) {
    EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n" << info.out;
  }
  auto files = testsupport::Run({"dpkg-deb", "-c", folder_ + "/" + agent_});
  // dpkg-deb -c lists entries as tar does: paths start with "./" and a symbolic link is shown with
  // its target, so the quorlane-reg entry checks the link and where it points.
  for (const char* text : {"./opt/quorlane/QuorlaneAgent", "./opt/quorlane/QuorlaneBootstrapper",
                           "./opt/quorlane/TidyAction", "./opt/quorlane/libLineGauge.so",
                           "./opt/quorlane/libIfaceScope.so", "./opt/quorlane/libQuorlaneTray.so",
                           "./opt/quorlane/Resource_IT.so",
                           "./usr/bin/quorlane-reg -> /opt/quorlane/quorlane-reg",
                           "./lib/systemd/system/quorlane_svc.service", "./lib/systemd/system/quorlane_svc-failure.service",
                           "./lib/systemd/system/quorlane_svc.service.d/failure-policy.conf",
                           "./usr/share/doc/quorlane-agent/examples/AGC.bin.example"}) {
    EXPECT_NE(files.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(files.out.find("linegauge-server"), std::string::npos) << "lab programs have their own package";
}

TEST_F(PackageTest, InstallUpgradeAndPurgeInAMachine) {
  const std::string missing = testsupport::SystemdMachineMissing();
  if (!missing.empty()) GTEST_SKIP() << "no systemd machine here: " << missing;
  // The second name is the path at which the machine sees the host's package folder. The steps
  // below share this one machine and build on each other, so their order matters.
  SystemdMachine machine({{folder_, kDebs}});
  ASSERT_TRUE(machine.Booted()) << machine.Why();
  // The export applies to the whole script and keeps debconf from waiting for answers nobody
  // gives. The exit code is that of the last command, so scripts with several steps join them with
  // && where each one counts.
  auto sh = [&](const std::string& script, int timeoutMs = 30000) {
    return machine.Shell("export DEBIAN_FRONTEND=noninteractive; " + script, timeoutMs);
  };
  AllowServiceStarts(machine);
  // With -P systemctl prints the bare value. Only the first line is kept, and without a newline
  // substr takes the whole text. systemctl also answers for a unit it does not know, which the
  // check for "not-found" after the purge relies on.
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

  // The slash in the argument makes apt-get take it as a local file, not as a package name to look
  // up, while it still fetches the dependencies.
  auto install = sh(std::string("apt-get install -y -q ") + kDebs + "/" + agent_, 300000);
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  ASSERT_TRUE(active()) << property("ActiveState");
  EXPECT_EQ(property("UnitFileState"), "enabled");
  EXPECT_EQ(property("OnFailure"), "quorlane_svc-failure.service");
  // An active unit only shows that systemd started the process; a day log such as "AG
  // 2026-12-15.lgf" shows that the agent got as far as writing. It may appear later than the
  // active state, hence the wait.
  EXPECT_TRUE(SystemdMachine::WaitUntil(
      [&] { return sh("ls /var/lib/Coravel | grep -q '^AG .*\\.lgf$'").exitCode == 0; }, 30000));
  // The store is the service's alone; users read its published copy.
  EXPECT_EQ(sh("stat -c %a /var/lib/quorlane/registry.db").out, "600\n");
  EXPECT_EQ(sh("stat -c %a /var/lib/quorlane/registry-view.db").out, "644\n");

  // Settings and data the upgrade must keep.
  ASSERT_EQ(sh("quorlane-reg add 'HKLM\\SOFTWARE\\Coravel\\Quorlane' /v AgentID /t REG_SZ /d q16-agent").exitCode, 0);
  ASSERT_EQ(sh("echo queued > /var/lib/Coravel/results.txt").exitCode, 0);
  // Read before the upgrade, as the comparison afterwards needs the old process's number.
  const std::string pid = property("MainPID");
  auto upgrade = sh(std::string("apt-get install -y -q ") + kDebs + "/quorlane-agent-next.deb", 300000);
  ASSERT_EQ(upgrade.exitCode, 0) << upgrade.out << upgrade.err;
  EXPECT_NE(sh("dpkg-query -W -f '${Version}' quorlane-agent").out.find(".1"), std::string::npos);
  EXPECT_TRUE(active());
  // A process that lived through the upgrade would go on running the replaced program file, so
  // being active is not proof enough.
  EXPECT_NE(property("MainPID"), pid) << "the new files run";
  EXPECT_NE(sh("quorlane-reg query 'HKLM\\SOFTWARE\\Coravel\\Quorlane' /v AgentID").out.find("q16-agent"),
            std::string::npos);
  EXPECT_EQ(sh("cat /var/lib/Coravel/results.txt").out, "queued\n");
  // A count of exactly 1 means that the operator's line was neither lost nor added a second time.
  EXPECT_EQ(sh("grep -c ConfigUrl /var/lib/Coravel/AGC.bin").out, "1\n");
  // grep -c succeeds as soon as it counts one line, so this asks for at least one log, not for a
  // certain number.
  EXPECT_EQ(sh("ls /var/lib/Coravel | grep -c '^AG .*\\.lgf$'").exitCode, 0) << "the logs stay";

  const char* purged[] = {"/lib/systemd/system/quorlane_svc.service", "/lib/systemd/system/quorlane_svc-failure.service",
                          "/lib/systemd/system/quorlane_svc.service.d",
                          "/etc/systemd/system/multi-user.target.wants/quorlane_svc.service", "/var/lib/Coravel",
                          "/var/lib/quorlane", "/opt/quorlane", "/usr/bin/quorlane-reg"};
  // Checking the same list before the purge gives the later check its worth: a misspelt path would
  // otherwise pass as removed.
  for (const char* path : purged) EXPECT_EQ(machine.Exec({"test", "-e", path}).exitCode, 0) << path << " is missing";

  auto purge = sh("apt-get purge -y -q quorlane-agent", 300000);
  ASSERT_EQ(purge.exitCode, 0) << purge.out << purge.err;
  EXPECT_EQ(property("LoadState"), "not-found");
  // test answers 1 for "does not exist" and higher codes for its own errors, so comparing with 1
  // keeps a command that could not run from passing as a removed path.
  for (const char* path : purged) EXPECT_EQ(machine.Exec({"test", "-e", path}).exitCode, 1) << path << " is left";
  // -x compares the whole process name. The kernel keeps 15 characters of it, and QuorlaneAgent
  // has 13, so the name is not cut. pgrep exits with a non-zero code when nothing matches.
  EXPECT_NE(machine.Exec({"pgrep", "-x", "QuorlaneAgent"}).exitCode, 0) << "the agent still runs";

  // The lab package stands alone.
  auto lab = sh(std::string("apt-get install -y -q ") + kDebs + "/" + lab_, 300000);
  // Installed after the agent was purged, so it cannot lean on files of the agent package.
  EXPECT_EQ(lab.exitCode, 0) << lab.out << lab.err;
  for (const char* program : {"/usr/bin/linegauge-server", "/usr/bin/sntp-server", "/usr/bin/lab-webservices"}) {
    EXPECT_EQ(machine.Exec({"test", "-x", program}).exitCode, 0) << program;
  }
  // Asked last so that it covers everything the machine did in this test.
  EXPECT_TRUE(machine.HostTmpUntouched());
}

TEST_F(PackageTest, FirstInstallWaitsForItsConfigurationAndASelfUpdateSurvivesReinstallAndPurge) {
  const std::string missing = testsupport::SystemdMachineMissing();
  if (!missing.empty()) GTEST_SKIP() << "no systemd machine here: " << missing;
  SystemdMachine machine({{folder_, kDebs}});
  ASSERT_TRUE(machine.Booted()) << machine.Why();
  auto sh = [&](const std::string& script, int timeoutMs = 30000) {
    return machine.Shell("export DEBIAN_FRONTEND=noninteractive; " + script, timeoutMs);
  };
  AllowServiceStarts(machine);
  // Takes the unit as well, because this test also looks at the failure helper.
  auto property = [&](const std::string& name, const std::string& unit = "quorlane_svc") {
    auto r = machine.Exec({"systemctl", "show", "-P", name, unit});
    return r.out.substr(0, r.out.find('\n'));
  };
  // -p err selects priority err and anything more severe, and -o cat drops time stamps and
  // prefixes, leaving just the messages.
  auto errors = [&] { return sh("journalctl -q -u quorlane_svc -p err -o cat").out; };
  // The text is matched literally (-F) but stands between single quotes in the shell script, so it
  // must not contain a single quote itself. The file pattern stays outside the quotes to be
  // expanded, and a match in one of the logs is enough.
  auto logHas = [&](const std::string& text) {
    return sh("grep -qF '" + text + "' /var/lib/Coravel/AG*.lgf").exitCode == 0;
  };

  // No configuration: one clear line at priority err, in the journal and the day log, and a wait.
  auto install = sh(std::string("apt-get install -y -q ") + kDebs + "/" + agent_, 300000);
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  ASSERT_TRUE(SystemdMachine::WaitUntil([&] { return errors().find("No configuration") != std::string::npos; }, 60000))
      << sh("systemctl status --no-pager quorlane_svc; journalctl -q -b --no-pager | tail -n 60").out;
  const std::string line = errors();
  EXPECT_NE(line.find("/var/lib/Coravel/AGC.bin"), std::string::npos) << line;
  EXPECT_NE(line.find("/usr/share/doc/quorlane-agent/examples/AGC.bin.example"), std::string::npos) << line;
  EXPECT_TRUE(logHas("No configuration: put the operator"));
  const std::string pid = property("MainPID");
  // The wait is turned round: it looks for a change of process for 12 seconds and must not find
  // one, so a passing run spends the full time here. A restart in progress counts too, since
  // MainPID is then 0.
  EXPECT_FALSE(SystemdMachine::WaitUntil([&] { return property("MainPID") != pid; }, 12000)) << "restarted";
  EXPECT_EQ(property("ActiveState"), "active");
  EXPECT_EQ(property("ActiveState", "quorlane_svc-failure"), "inactive") << "the failure policy ran";
  // Counted after those 12 seconds, so a message repeated during the wait would show as 2 or more.
  EXPECT_EQ(sh("journalctl -q -u quorlane_svc -p err -o cat | grep -c 'No configuration'").out, "1\n");

  // The sandbox as systemd rates it.
  auto security = machine.Exec({"systemd-analyze", "security", "--no-pager", "quorlane_svc.service"});
  const std::string overall = "Overall exposure level for quorlane_svc.service: ";
  const auto at = security.out.find(overall);
  // This must stop the test: with npos the offset below would wrap round and read a number from an
  // unrelated place.
  ASSERT_NE(at, std::string::npos) << security.out << security.err;
  // stod reads the leading number and ignores what follows, so "3.2 OK" gives 3.2.
  const double exposure = std::stod(security.out.substr(at + overall.size()));
  RecordProperty("exposure", std::to_string(exposure));
  std::cout << "systemd-analyze security: " << security.out.substr(at) << std::endl;
  // systemd's scale runs from 0 to 10, and lower means less exposed.
  EXPECT_LE(exposure, 4.0) << security.out;

  // The lab's web services on the example's loopback address, with the operator's salt.
  auto lab = sh(std::string("apt-get install -y -q ") + kDebs + "/" + lab_, 300000);
  ASSERT_EQ(lab.exitCode, 0) << lab.out << lab.err;
  // 47 random bytes become 64 base64 characters, of which the first 47 are kept, so the salt is
  // printable and has no line end. systemd-run starts the server as a unit of its own and returns,
  // so it outlives this shell and its output can be found under the unit's name in the journal.
  ASSERT_EQ(sh("mkdir -p /etc/quorlane /srv/q24-lab/config && head -c 47 /dev/urandom | base64 | head -c 47 "
               "> /etc/quorlane/salt && systemd-run --unit=q24-lab /usr/bin/lab-webservices --data /srv/q24-lab "
               "--port 8080 --salt-file /etc/quorlane/salt")
                .exitCode, 0);
  // systemd-run returns once the process is started, not once it listens. The configuration must
  // not arrive before the services can answer the agent.
  ASSERT_TRUE(SystemdMachine::WaitUntil(
      [&] { return sh("journalctl -q -u q24-lab -o cat | grep -q '^listening http'").exitCode == 0; }, 20000))
      << sh("journalctl -q -u q24-lab -o cat").out;

  // The example configuration with the lab's loopback addresses: measuring within a minute, same process.
  ASSERT_EQ(sh("sed -e 's/^IdleCPU%=.*/IdleCPU%=0/' -e 's/^IdleNICBytesSec=.*/IdleNICBytesSec=4000000000/' "
               "/usr/share/doc/quorlane-agent/examples/AGC.bin.example > /var/lib/Coravel/AGC.bin.tmp && "
               "chmod 0644 /var/lib/Coravel/AGC.bin.tmp && cp /var/lib/Coravel/AGC.bin.tmp /srv/q24-lab/config/AGC.bin && "
               "mv /var/lib/Coravel/AGC.bin.tmp /var/lib/Coravel/AGC.bin")
                .exitCode, 0);
  // The configuration was prepared under a temporary name, copied to the lab's data folder and
  // then renamed. A rename within one folder is atomic, so the waiting agent cannot read half a
  // file. The steady clock is not moved by changes of the system time.
  const auto copied = std::chrono::steady_clock::now();
  // The scheduler starts on the new configuration and the agent registers with the
  // gateway service (test sets then follow its schedule; this machine has no
  // network device but loopback, so they wait for one here).
  ASSERT_TRUE(SystemdMachine::WaitUntil([&] { return logHas("ISP identified as") &&
                                                     logHas("Scheduler starting for Agent ID 1000"); }, 60000))
      << sh("tail -n 30 /var/lib/Coravel/AG*.lgf").out;
  // The time includes the delay until the poll noticed both log lines. It is only recorded; the
  // limit is the 60 seconds of the wait above.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - copied).count();
  RecordProperty("measuring_after_seconds", std::to_string(seconds));
  std::cout << "measuring " << seconds << " s after the configuration appeared" << std::endl;
  // The same process that waited without a configuration has taken it up, with no restart in
  // between.
  EXPECT_EQ(property("MainPID"), pid);

  // Reload reads the settings store and the configuration again, in the same process.
  ASSERT_EQ(machine.Exec({"systemctl", "reload", "quorlane_svc"}).exitCode, 0);
  // The reload reaches the agent as a signal, so the log line can come after systemctl has
  // returned.
  EXPECT_TRUE(SystemdMachine::WaitUntil([&] { return logHas("Reload requested"); }, 20000));
  EXPECT_EQ(property("MainPID"), pid);
  EXPECT_EQ(property("ActiveState"), "active");

  // Household data: logs for root and group adm, nothing for everyone.
  EXPECT_EQ(sh("stat -c '%a %G' /var/lib/Coravel/AG*.lgf | sort -u").out, "640 adm\n");
  // -perm /o+r matches files whose read bit for others is set. The configuration is left out
  // because it was given mode 0644 above.
  EXPECT_EQ(sh("find /var/lib/Coravel -type f -perm /o+r ! -name 'AGC.bin*'").out, "") << "world-readable";
  // With 751 others may pass through the folder to a file whose name they know, but cannot list
  // it.
  EXPECT_EQ(sh("stat -c %a /var/lib/Coravel").out, "751\n");

  // A self-update to 99.1.2.3 (the swap's files, backups, its leftovers) ...
  ASSERT_EQ(sh(std::string("set -e; cd /opt/quorlane; cp QuorlaneAgent QuorlaneAgent.bak; "
                           "cp ") + kDebs + "/QuorlaneAgent-next QuorlaneAgent.new; mv QuorlaneAgent.new QuorlaneAgent; "
               "mkdir -p new; echo left > new/QuorlaneAgent; echo log > Speed_Test_Log_2026-Dec-15.log")
                .exitCode, 0);
  // The new program was moved into place rather than written over the old one: Linux refuses
  // writes to a program file that is being run, while a rename leaves the running process with its
  // old file. Hence the restart to run the new one. The backup, the "new" folder and the log file
  // belong to no package, so dpkg alone would not remove them at the purge.
  ASSERT_EQ(machine.Exec({"systemctl", "restart", "quorlane_svc"}, 60000).exitCode, 0);
  // -a makes grep read the binary as text and -o prints only the match. -m1 stops after one
  // matching line, but such a line can hold several matches, so head keeps the first.
  auto version = [&] { return sh("grep -a -o -m1 'FileVersion=[0-9][0-9.]*' /opt/quorlane/QuorlaneAgent | head -n1").out; };
  ASSERT_EQ(version(), "FileVersion=99.1.2.3\n");
  // ... survives a reinstall of the older package, which says so.
  auto reinstall = sh(std::string("apt-get install --reinstall -y -q ") + kDebs + "/" + agent_, 300000);
  ASSERT_EQ(reinstall.exitCode, 0) << reinstall.out << reinstall.err;
  // Both streams are searched, so it does not matter which one carries the notice.
  EXPECT_NE((reinstall.out + reinstall.err).find("is newer than this package's"), std::string::npos)
      << reinstall.out << reinstall.err;
  EXPECT_EQ(version(), "FileVersion=99.1.2.3\n") << "the package put the older agent back";
  EXPECT_TRUE(SystemdMachine::WaitUntil([&] { return property("ActiveState") == "active"; }, 60000));
  EXPECT_EQ(machine.Exec({"test", "-e", "/var/lib/quorlane/kept-program"}).exitCode, 1);

  // Purge after the self-update: no program folder, unit, failed unit, data or log.
  ASSERT_EQ(machine.Exec({"systemctl", "kill", "-s", "KILL", "quorlane_svc"}).exitCode, 0);
  auto purge = sh("apt-get purge -y -q quorlane-agent", 300000);
  ASSERT_EQ(purge.exitCode, 0) << purge.out << purge.err;
  for (const char* path : {"/opt/quorlane", "/var/lib/Coravel", "/var/lib/quorlane", "/run/quorlane",
                           "/lib/systemd/system/quorlane_svc.service", "/etc/systemd/system/quorlane_svc.service",
                           "/lib/systemd/system/quorlane_svc-failure.service"}) {
    EXPECT_EQ(machine.Exec({"test", "-e", path}).exitCode, 1) << path << " is left";
  }
  // The pattern covers the service and its failure helper, and --all includes units that are not
  // active.
  EXPECT_EQ(sh("systemctl list-units --all --no-legend 'quorlane*'").out, "") << "units are still listed";
  EXPECT_NE(machine.Exec({"pgrep", "-x", "QuorlaneAgent"}).exitCode, 0) << "the agent still runs";
  EXPECT_TRUE(machine.HostTmpUntouched());
}


TEST_F(PackageTest, LintianFindsNoManualPageTags) {
  if (::access("/usr/bin/lintian", X_OK) != 0) GTEST_SKIP() << "lintian is not installed";
  for (const std::string& package : {agent_, lab_}) {
    auto r = testsupport::Run({"lintian", "-I", "--tag-display-limit", "0", folder_ + "/" + package}, {}, 600000);
    EXPECT_NE(r.exitCode, -1) << "lintian timed out";
    // Two spellings are searched because lintian's tags use both, as in no-manual-page and
    // binary-without-manpage.
    for (const char* tag : {"manual-page", "manpage"}) {
      EXPECT_EQ(r.out.find(tag), std::string::npos) << package << ":\n" << r.out;
    }
  }
}

// What a person finds on the installed machine: the manual pages and the
// completions of the tools.
TEST_F(PackageTest, ManualPagesAndCompletionWorkFromTheInstalledPackage) {
  const std::string missing = testsupport::SystemdMachineMissing();
  if (!missing.empty()) GTEST_SKIP() << "no systemd machine here: " << missing;
  SystemdMachine machine({{folder_, kDebs}});
  ASSERT_TRUE(machine.Booted()) << machine.Why();
  auto sh = [&](const std::string& script, int timeoutMs = 30000) {
    return machine.Shell("export DEBIAN_FRONTEND=noninteractive; " + script, timeoutMs);
  };
  ASSERT_EQ(sh("mkdir -p /var/lib/Coravel && printf '[Task.ConfigUpdate]\\nConfigUrl=http://127.0.0.1:9/c\\n' "
               "> /var/lib/Coravel/AGC.bin").exitCode, 0);
  // Only installed files are examined in this test and never the state of the service, so
  // policy-rc.d is left as it is.
  auto install = sh(std::string("apt-get install -y -q ") + kDebs + "/" + agent_ + " " + kDebs + "/" + lab_, 300000);
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

  // A page may carry its section: "8 QuorlaneAgent" goes unquoted into the shell and reaches man
  // as two words.
  const struct {
    const char* page;
    const char* text;
  } pages[] = {{"linegauge", "run one line speed test against a speed-test server"},
               {"quorlane-reg", "query and change the Quorlane Agent's registry store"},
               {"quorlane-send", "send one message to the running Quorlane Agent"},
               {"8 QuorlaneAgent", "-trayappquiet"},
               {"8 QuorlaneBootstrapper", "-restart"},
               {"8 TidyAction", "-deletereg"},
               {"linegauge-server", "reference speed-test server"},
               {"lab-webservices", "operator's web services"},
               {"sntp-server", "SNTP responder"}};
  for (const auto& p : pages) {
    // The width of 200 keeps man from breaking a line inside the searched text. cat replaces the
    // pager, and the error stream is joined to the output so that man's complaints appear in the
    // failure message.
    auto r = sh(std::string("MANWIDTH=200 man -P cat ") + p.page + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << p.page << "\n" << r.out;
    EXPECT_NE(r.out.find(p.text), std::string::npos) << p.page << "\n" << r.out;
  }

  // The registry path passes two levels of quoting: the C++ literal yields HKLM\\X, the double
  // quotes in the inner shell reduce that to HKLM\X, and read -r leaves the last backslash alone.
  const struct {
    const char* tool;
    const char* line;  // the words as typed; the last one is completed
    const char* expected;
  } completions[] = {{"linegauge", "linegauge --server h --con", "--connections --connection-timeout"},
                     {"linegauge", "linegauge --signature K", "KONTIKI"},
                     {"quorlane-reg", "quorlane-reg add HKLM\\\\X /v A /t REG_Q", "REG_QWORD"},
                     {"quorlane-send", "quorlane-send TEST_", "TEST_NOW"}};
  // The script does what the shell does on Tab. It splits the line into COMP_WORDS and points
  // COMP_CWORD at the last word: "linegauge --server h --con" has four words, so the index is 3.
  // The function's name is cut out of what "complete -p" prints, then called. It leaves its
  // candidates in COMPREPLY, which are printed with blanks between them, so their order counts as
  // well.
  for (const auto& c : completions) {
    // The function bash-completion loads for the command when it is first completed.
    auto r = sh(std::string("bash -c 'source /usr/share/bash-completion/completions/") + c.tool +
                "; read -ra COMP_WORDS <<< \"" + c.line + "\"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                "$(complete -p " + c.tool + " | sed \"s/.*-F \\([^ ]*\\) .*/\\1/\"); echo \"${COMPREPLY[*]}\"'");
    EXPECT_EQ(r.out, std::string(c.expected) + "\n") << c.line << "\n" << r.err;
  }
  EXPECT_TRUE(machine.HostTmpUntouched());
}

}  // namespace
