// The agent as a service of a real systemd, booted in namespaces of its own:
// install, status, session events, crash restart, stop, remove and shutdown.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/AgentMachine.h"
#include "support/Process.h"

namespace {

const std::string kBin = QUORLANE_BIN_DIR;
const std::string kAgent = kBin + "/QuorlaneAgent";
const std::string kUnit = "/etc/systemd/system/quorlane_svc.service";

// Boots one machine for each test and drives it from outside with commands; the helpers read the
// service's state through systemctl, the journal and the agent's log.
class ServiceHostSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so machine_ stays null and the test body does not
    // run; resetting a null pointer in TearDown does nothing.
    const std::string missing = testsupport::SystemdMachineMissing();
    if (!missing.empty()) GTEST_SKIP() << "no systemd machine here: " << missing;
    machine_ = std::make_unique<testsupport::AgentMachine>("q12");
    ASSERT_TRUE(machine_->Booted()) << machine_->Why();
  }
  void TearDown() override { machine_.reset(); }

  // Returns the first line of the value. Without a newline, find gives npos and substr keeps the
  // whole output, so empty output stays an empty string.
  std::string Property(const char* name) {
    auto r = machine_->Exec({"systemctl", "show", "-P", name, "quorlane_svc"});
    return r.out.substr(0, r.out.find('\n'));
  }
  // Serves as failure text only; stderr is added so that a journalctl that fails also says why.
  std::string Journal() {
    auto r = machine_->Exec({"journalctl", "--no-pager", "-n", "60", "-u", "quorlane_svc"});
    return r.out + r.err;
  }
  // The start returns while the service is start-pending; active follows its READY=1.
  bool BecomesActive() {
    return testsupport::SystemdMachine::WaitUntil([&] { return Property("ActiveState") == "active"; }, 30000);
  }
  bool LogHas(const std::string& text) { return machine_->LogHas(text); }

  std::unique_ptr<testsupport::AgentMachine> machine_;
};

// One long scenario whose phases build on each other: the crash phase compares with the MainPID
// read after the install, the channel phase reuses the user created for the session, and the last
// install needs the removal before it.
TEST_F(ServiceHostSystemdTest, InstallRunStopRestartRemoveAndShutdown) {
  // Install creates, enables and starts the unit; active means READY=1 arrived (Type=notify).
  auto install = machine_->Exec({kAgent, "-install"}, 60000);
  ASSERT_EQ(install.exitCode, 0) << install.err;
  EXPECT_TRUE(BecomesActive()) << Property("ActiveState");
  EXPECT_EQ(Property("StatusText"), "Running");
  EXPECT_EQ(Property("UnitFileState"), "enabled");
  auto unit = machine_->Exec({"cat", kUnit});
  // The pattern runs from the quoted path to the newline, so an extra argument after -service
  // would fail it.
  EXPECT_NE(unit.out.find("ExecStart=\"" + kAgent + "\" -service\n"), std::string::npos) << unit.out;
  EXPECT_NE(unit.out.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.out.find("WorkingDirectory=/var/lib/Coravel/\n"), std::string::npos);
  auto verify = machine_->Exec({"systemd-analyze", "verify", kUnit});
  EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;

  // The same image path again: nothing changes, nothing restarts.
  const std::string mainPid = Property("MainPID");
  EXPECT_EQ(machine_->Exec({kAgent, "-install"}, 60000).exitCode, 0);
  // An unchanged process id shows that the second install left the running service alone.
  EXPECT_EQ(Property("MainPID"), mainPid);

  // A login session reaches the service with its id, and its end follows.
  ASSERT_EQ(machine_->Exec({"useradd", "-m", "q12user"}).exitCode, 0);
  // PAMName=login makes systemd open a PAM session for the unit, which logind then lists. The
  // sleep ends after two seconds, so the logoff comes without another command.
  auto session = machine_->Exec({"systemd-run", "-p", "PAMName=login", "--uid=q12user", "/bin/sleep", "2"});
  ASSERT_EQ(session.exitCode, 0) << session.err;
  EXPECT_TRUE(LogHas("CPowerHandler : MachineIsLoggingOn"));
  std::string logs = machine_->Logs();
  const auto logon = logs.find("AgentApp      : Session ");
  ASSERT_NE(logon, std::string::npos) << logs;
  // The prefix searched for is 24 characters long, so logon + 24 is where the id starts, and it
  // ends at the next space. In "AgentApp      : Session c1 logged on" the space lies two
  // characters further, which gives "c1".
  const std::string id = logs.substr(logon + 24, logs.find(' ', logon + 24) - logon - 24);
  auto sessions = machine_->Exec({"loginctl", "list-sessions", "--no-legend"});
  EXPECT_TRUE(LogHas("AgentApp      : Session logged off"));
  EXPECT_TRUE(LogHas("CPowerHandler : Posting completed login uptime result"));
  EXPECT_FALSE(id.empty());
  // Reads the log afresh, because the copy in logs was taken before the logoff was waited for.
  EXPECT_NE(machine_->Logs().find("Session " + id + " logged on"), std::string::npos);

  // The channel takes a user's tray only while the user has a local session (at the console's seat).
  const std::string probe = kBin + "/channel-probe";
  auto uid = machine_->Exec({"id", "-u", "q12user"});
  // The earlier session has to be gone first, or the probe below could be accepted on the strength
  // of it.
  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil(
      [&] { return machine_->Exec({"loginctl", "list-sessions", "--no-legend"}).out.empty(); }, 30000));
  // setpriv only switches the user and group ids and opens no session, so the probe runs as a user
  // who is not logged on; exit code 3 is the expected refusal.
  auto outsider = machine_->Exec({"setpriv", "--reuid=q12user", "--regid=q12user", "--clear-groups", probe});
  EXPECT_EQ(outsider.exitCode, 3) << outsider.out << outsider.err;
  EXPECT_TRUE(LogHas("Refused a client of user " + uid.out.substr(0, uid.out.find('\n'))));
  // The same probe, now inside a login session at seat0. With --wait and --pipe, systemd-run hands
  // back the probe's own exit code and output.
  auto member = machine_->Exec(
      {"systemd-run", "-p", "PAMName=login", "--uid=q12user", "-E", "XDG_SESSION_CLASS=user", "-E", "XDG_SEAT=seat0",
       "-E", "XDG_VTNR=7", "--wait", "--pipe", "--quiet", probe},
      60000);
  EXPECT_EQ(member.exitCode, 0) << member.out << member.err;
  EXPECT_EQ(member.out, "accepted\n");

  // A crash is restarted by systemd.
  EXPECT_EQ(Property("NRestarts"), "0") << Journal();
  ASSERT_EQ(machine_->Exec({"systemctl", "kill", "-s", "SIGSEGV", "quorlane_svc"}).exitCode, 0) << Journal();
  // Both conditions are needed: ActiveState alone may still be the value from before the crash,
  // and NRestarts may already be 1 while the new process is starting.
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil(
      [&] { return Property("NRestarts") == "1" && Property("ActiveState") == "active"; }, 30000))
      << Property("NRestarts") << " " << Property("ActiveState");
  EXPECT_NE(Property("MainPID"), mainPid);

  // A stop ends the service cleanly and records its interval.
  auto stop = machine_->Exec({"systemctl", "stop", "quorlane_svc"}, 60000);
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_EQ(Property("ActiveState"), "inactive");
  logs = machine_->Logs();
  // rfind takes the newest exit, and the searches below start there, so entries written before the
  // crash cannot satisfy them.
  const auto exiting = logs.rfind("CPowerHandler : ServiceExiting");
  ASSERT_NE(exiting, std::string::npos) << logs;
  const auto posted = logs.find("Posting completed service uptime result", exiting);
  const auto stopped = logs.find("Service Stopped, posting WM_QUIT", exiting);
  const auto ended = logs.find("Logging Stopped.", exiting);
  // Requires the order posted, stopped, ended. npos is the largest size_t, so a stopped that was
  // not found passes "stopped > posted" but then fails "ended > stopped"; posted and ended are
  // compared with npos directly.
  EXPECT_TRUE(posted != std::string::npos && stopped > posted && ended > stopped && ended != std::string::npos)
      << logs.substr(exiting);
  auto registry = machine_->Exec({kBin + "/quorlane-reg", "query", "HKLM\\Software\\Coravel\\Quorlane"});
  // Time zero, the Unix epoch, is how a cleared ServiceDn reads.
  EXPECT_NE(registry.out.find("ServiceDn    REG_SZ    1/1/1970 00:00 GMT"), std::string::npos)
      << "the reported interval is cleared\n" << registry.out;

  // Remove deletes the unit.
  auto remove = machine_->Exec({kAgent, "-remove"}, 60000);
  EXPECT_EQ(remove.exitCode, 0) << remove.err;
  EXPECT_NE(machine_->Exec({"test", "-e", kUnit}).exitCode, 0);
  EXPECT_EQ(Property("LoadState"), "not-found");

  // Installed again, the service records the machine's shutdown before it goes.
  ASSERT_EQ(machine_->Exec({kAgent, "-install"}, 60000).exitCode, 0);
  ASSERT_TRUE(BecomesActive()) << Property("ActiveState");
  machine_->PowerOff();
  logs = machine_->Logs();
  // The stop tested earlier also logged "Logging Stopped.", so the checks below count only what
  // follows the newest shutdown control.
  const auto shutdown = logs.rfind("SERVICE_CONTROL_SHUTDOWN");
  ASSERT_NE(shutdown, std::string::npos) << logs;
  EXPECT_NE(logs.find("MachineIsShuttingDown", shutdown), std::string::npos);
  EXPECT_NE(logs.find("Posting completed machine uptime result", shutdown), std::string::npos);
  EXPECT_NE(logs.find("Logging Stopped.", shutdown), std::string::npos);
  EXPECT_TRUE(machine_->HostTmpUntouched());
}

}  // namespace
