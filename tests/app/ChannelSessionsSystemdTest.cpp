// Who may use the service's channel, against a real systemd and logind booted
// in namespaces of their own: a session that is background work, or one
// without a seat, gets no connection and cannot stop the service; a session
// on the console's seat gets in, and its "QUIT" stops the service only while
// it is the seat's active session; a client goes when its session ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <utility>
#include <vector>
#include <string>

#include "support/AgentMachine.h"
#include "support/Process.h"

namespace {

const std::string kBin = QUORLANE_BIN_DIR;
constexpr const char* kUser = "q23user";

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class ChannelSessionsSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = testsupport::SystemdMachineMissing();
    if (!missing.empty()) GTEST_SKIP() << "no systemd machine here: " << missing;
    machine_ = std::make_unique<testsupport::AgentMachine>("q23");
    ASSERT_TRUE(machine_->Booted()) << machine_->Why();
    ASSERT_EQ(machine_->Exec({"useradd", "-m", kUser}).exitCode, 0);
    uid_ = FirstLine(machine_->Exec({"id", "-u", kUser}).out);
    auto install = machine_->Exec({kBin + "/QuorlaneAgent", "-install"}, 60000);
    ASSERT_EQ(install.exitCode, 0) << install.err;
    ASSERT_TRUE(machine_->LogHas("Created pipe")) << machine_->Logs();
  }

  // The channel probe sent `word` from a new login session of the user with
  // these extra settings: "accepted" or "refused" (the service dropped it).
  std::string ProbeFrom(const std::string& unit, const std::vector<std::string>& settings, const std::string& word) {
    std::vector<std::string> argv = {"systemd-run", "--wait", "--pipe", "-p", "PAMName=login", "--uid=" + std::string(kUser),
                                     "--unit=" + unit};
    for (const std::string& setting : settings) argv.insert(argv.end(), {"-E", setting});
    argv.insert(argv.end(), {kBin + "/channel-probe", word});
    const testsupport::ProcessResult result = machine_->Exec(argv, 60000);
    return FirstLine(result.out) + (result.err.empty() ? "" : " / " + result.err);
  }
  bool ServiceActive() {
    return FirstLine(machine_->Exec({"systemctl", "is-active", "quorlane_svc"}).out) == "active";
  }

  std::unique_ptr<testsupport::AgentMachine> machine_;
  std::string uid_;
};

TEST_F(ChannelSessionsSystemdTest, BackgroundAndSeatlessSessionsCannotStopTheService) {
  // Background work (no terminal, no class given) and a user session without a seat.
  const std::vector<std::pair<std::string, std::vector<std::string>>> sessions = {
      {"q23-background", {}}, {"q23-seatless", {"XDG_SESSION_CLASS=user"}}};
  for (const auto& [unit, settings] : sessions) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(ProbeFrom(unit + "-1", settings, "CHECKSWVER").substr(0, 7), "refused");
    ProbeFrom(unit + "-2", settings, "QUIT");
    EXPECT_FALSE(testsupport::SystemdMachine::WaitUntil([&] { return !ServiceActive(); }, 3000))
        << "a session that is not at this machine stopped the service";
  }
  EXPECT_TRUE(machine_->LogHas("Refused a client of user " + uid_)) << machine_->Logs();
  // Root still can.
  machine_->Exec({kBin + "/channel-probe", "QUIT"}, 30000);
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return !ServiceActive(); }, 30000));
}

// Sessions on the console's seat: vt 7 is not the one shown (inactive), the
// shown vt (the host's active one, read by logind as the seat's) is active.
TEST_F(ChannelSessionsSystemdTest, ASeatSessionGetsInAndOnlyTheActiveOneStopsTheService) {
  std::string shown = FirstLine(machine_->Exec({"cat", "/sys/class/tty/tty0/active"}).out);
  if (shown.rfind("tty", 0) != 0 || shown == "tty7") GTEST_SKIP() << "no virtual terminals to place sessions on";
  const std::vector<std::string> inactive = {"XDG_SESSION_CLASS=user", "XDG_SEAT=seat0", "XDG_VTNR=7"};
  EXPECT_EQ(ProbeFrom("q23-seat-1", inactive, "CHECKSWVER").substr(0, 8), "accepted") << machine_->Logs();
  ProbeFrom("q23-seat-2", inactive, "QUIT");
  EXPECT_TRUE(machine_->LogHas("asked to quit from outside the console")) << machine_->Logs();
  EXPECT_FALSE(testsupport::SystemdMachine::WaitUntil([&] { return !ServiceActive(); }, 3000))
      << "a session that is not the console's active one stopped the service";

  const std::vector<std::string> active = {"XDG_SESSION_CLASS=user", "XDG_SEAT=seat0", "XDG_VTNR=" + shown.substr(3)};
  ProbeFrom("q23-seat-3", active, "QUIT");
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return !ServiceActive(); }, 30000))
      << machine_->Exec({"loginctl", "list-sessions"}).out << machine_->Logs();
}

// A client outside any session scope (started into the user's slice) is let in
// for the user's local session, and dropped when that session ends.
TEST_F(ChannelSessionsSystemdTest, AClientIsDroppedWhenTheSessionItWasLetInForEnds) {
  ASSERT_EQ(machine_->Exec({"systemd-run", "-p", "PAMName=login", "--uid=" + std::string(kUser), "-E",
                            "XDG_SESSION_CLASS=user", "-E", "XDG_SEAT=seat0", "-E", "XDG_VTNR=7",
                            "--unit=q23-desk", "/bin/sleep", "600"})
                .exitCode,
            0);
  // The session is registered once logind lists it as on the seat.
  ASSERT_TRUE(testsupport::SystemdMachine::WaitUntil(
      [&] { return machine_->Exec({"loginctl", "list-sessions", "--no-legend"}).out.find("seat0") != std::string::npos; },
      15000))
      << machine_->Exec({"loginctl", "list-sessions"}).out;
  auto probe = machine_->Exec({"systemd-run", "--uid=" + std::string(kUser), "--unit=q23-probe", "-p",
                               "StandardOutput=file:/run/q23-probe.out", kBin + "/channel-probe", "CHECKSWVER",
                               "30000"});
  ASSERT_EQ(probe.exitCode, 0) << probe.err;
  auto probeSays = [&] { return FirstLine(machine_->Exec({"cat", "/run/q23-probe.out"}).out); };
  // Still connected a while later: it was let in.
  EXPECT_FALSE(testsupport::SystemdMachine::WaitUntil([&] { return !probeSays().empty(); }, 3000))
      << probeSays() << "\n" << machine_->Exec({"loginctl", "list-sessions"}).out << machine_->Logs();
  ASSERT_EQ(machine_->Exec({"systemctl", "stop", "q23-desk"}).exitCode, 0);
  EXPECT_TRUE(testsupport::SystemdMachine::WaitUntil([&] { return probeSays() == "refused"; }, 15000))
      << "probe: " << probeSays() << "\n" << machine_->Logs();
  EXPECT_TRUE(machine_->LogHas("Closed the client of user " + uid_)) << machine_->Logs();
  EXPECT_TRUE(ServiceActive());
}

}  // namespace
