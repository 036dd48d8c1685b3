// The whole agent against the lab peers on loopback: the lab web services
// (gateway, configuration, results), the SNTP responder, the speed-test
// server and dnsmasq, with the configuration the demo uses. The results
// service refuses the first run's post, so the body is queued and re-posted
// by the run that follows (started through the channel as the tray would).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "LabWebServices.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryDate.h"
#include "agent/foundation/RegistryKeys.h"
#include "platform/clock.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

const std::string kBin = QUORLANE_BIN_DIR;
// A loopback address of its own for dnsmasq, apart from the demo's.
const char* const kDnsAddress = "127.0.13.54";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Waits for a line of the child's output that the pattern matches; its first group.
std::string WaitForMatch(testsupport::Child& child, const std::regex& pattern, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    std::smatch match;
    const std::string out = child.Out();
    if (std::regex_search(out, match, pattern)) return match[1];
    platform::SleepMs(50);
  }
  return {};
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: raw ICMP for ping and traceroute, dnsmasq on port 53";
    CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
    ASSERT_TRUE(servertest::InstallAgentSalt());
    lab = std::make_unique<servertest::LabWebServices>(root.Join("lab"));
    ASSERT_TRUE(lab->Started());
    sntp = std::make_unique<testsupport::Child>(std::vector<std::string>{kBin + "/sntp-server", "--port", "0"});
    const std::string ntpPort = WaitForMatch(*sntp, std::regex("listening udp [0-9.]+:([0-9]+)"), 10000);
    ASSERT_FALSE(ntpPort.empty());
    speed = std::make_unique<testsupport::Child>(std::vector<std::string>{kBin + "/linegauge-server", "--port", "0"});
    const std::string speedPort = WaitForMatch(*speed, std::regex("control ([0-9]+)"), 10000);
    const std::string speedTestPort = WaitForMatch(*speed, std::regex("control [0-9]+ test ([0-9]+)"), 10000);
    ASSERT_FALSE(speedPort.empty());
    ASSERT_FALSE(speedTestPort.empty());
    dns = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--bind-interfaces", std::string("--listen-address=") + kDnsAddress, "--port=53",
        "--address=/www.demo.test/192.0.2.80", "--pid-file=" + root.Join("dnsmasq.pid")});
    ASSERT_TRUE(testsupport::WriteFile(root.Join("etc/resolv.conf"), std::string("nameserver ") + kDnsAddress + "\n"));

    std::string config = ReadAll(std::string(QUORLANE_SOURCE_DIR) + "/lab/demo/QuorlaneAgent.cfg");
    ASSERT_FALSE(config.empty());
    config = Replace(config, "@WEB_PORT@", std::to_string(lab->HttpPort()));
    config = Replace(config, "@NTP_PORT@", ntpPort);
    config = Replace(config, "@SPEED_PORT@", speedPort);
    config = Replace(config, "@SPEED_TEST_PORT@", speedTestPort);
    ASSERT_TRUE(testsupport::WriteFile(root.Join("var/lib/Coravel/AGC.bin"), config));
    // The configuration service hands out the same file: the update keeps it.
    ASSERT_TRUE(testsupport::WriteFile(lab->DataFolder() + "/config/AGC.bin", config));

    // A service interval from an earlier run, reported with the first results.
    const std::time_t now = platform::ProcessClock().Now();
    ASSERT_TRUE(WriteRegistryDate(kAgentKey, "ServiceUp", now - 7200, false));
    ASSERT_TRUE(WriteRegistryDate(kAgentKey, "ServiceDn", now - 3600, false));
  }
  void TearDown() override {
    if (agent && agent->Running()) agent->Signal(SIGKILL);
  }

  void StartAgent() {
    // The data folder is the working folder, as under the service manager.
    agent = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "/bin/sh", "-c", "cd '" + root.Join("var/lib/Coravel") + "' && exec '" + kBin + "/QuorlaneAgent' -debug"});
  }
  bool WaitForPosts(const std::string& path, long long count, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 250) {
      if (lab->Count(path) >= count) return true;
      if (!agent->Running()) return false;
      platform::SleepMs(250);
    }
    return false;
  }
  // The cell of the latest accepted post to the path (names arrive in lower case).
  std::string Cell(const std::string& path, const std::string& table, const std::string& column, int row = 1) {
    return lab->Control("/lab/requests/last?path=" + path + "&what=cell&table=" + table +
                        "&row=" + std::to_string(row) + "&column=" + column);
  }

  testsupport::TempRoot root;
  std::unique_ptr<servertest::LabWebServices> lab;
  std::unique_ptr<testsupport::Child> sntp, speed, dns, agent;
};

TEST_F(EndToEndTest, ScheduledSetIsQueuedWhileTheServiceIsDownThenPostedWithTheForcedSet) {
  // The first run's four attempts are refused.
  lab->Control("/lab/fault?path=/results&status=503&count=4");
  StartAgent();
  ASSERT_TRUE(WaitForPosts("/results", 4, 120000)) << agent->Err();
  for (int i = 0; i < 200 && !std::ifstream(root.Join("var/lib/Coravel/results.txt")).good(); ++i)
    platform::SleepMs(100);

  // The tray's "test now": the queued body goes to "ResultsURL" first, the
  // forced set to "ResultsURLUser".
  testsupport::ProcessResult sent = testsupport::Run({kBin + "/quorlane-send", "TEST_NOW"});
  ASSERT_EQ(0, sent.exitCode) << sent.err;
  ASSERT_TRUE(WaitForPosts("/results_user", 1, 120000)) << agent->Err();
  EXPECT_EQ(5, lab->Count("/results"));  // four refused, one re-post

  // The re-posted scheduled set: every table of the set in one post.
  const std::string body = lab->LastBody("/results");
  for (const char* table :
       {"session", "test.speed", "test.speed_detail", "test.http", "test.dns", "test.ping", "test.traceroute", "uptime"})
    EXPECT_NE(std::string::npos, body.find(std::string("type=") + table + "&")) << table << "\n" << body;
  EXPECT_EQ("1", Cell("/results", "session", "session_type"));
  std::uint32_t agentId = 0;
  EXPECT_EQ(S_OK, CRegHelper().GetDWORD(kAgentKey, "AgentID", &agentId));
  EXPECT_NE(0u, agentId);
  EXPECT_EQ(std::to_string(agentId), Cell("/results", "session", "agent_id"));
  EXPECT_EQ("0", Cell("/results", "test.ping", "status"));
  EXPECT_EQ("0", Cell("/results", "test.ping", "packet_loss_pct"));
  // A reply under a millisecond counts as 1 ms, so even loopback gives a round trip.
  EXPECT_GE(std::stod(Cell("/results", "test.ping", "avg_ms")), 1.0);
  EXPECT_EQ("0", Cell("/results", "test.dns", "status"));
  EXPECT_EQ("0", Cell("/results", "test.speed", "status"));
  EXPECT_GT(std::stoll(Cell("/results", "test.speed", "avg_bps_down")), 0);
  EXPECT_GT(std::stoll(Cell("/results", "test.speed", "avg_bps_up")), 0);
  EXPECT_GT(std::stol(Cell("/results", "test.http", "main_ms")), 0);
  EXPECT_EQ("0", Cell("/results", "test.traceroute", "status"));
  EXPECT_EQ("1", Cell("/results", "test.traceroute", "total_hops"));  // loopback: the target itself
  EXPECT_EQ("127.0.0.1", Cell("/results", "test.traceroute_detail", "ip_address"));
  EXPECT_EQ("service", Cell("/results", "uptime", "type"));
  EXPECT_GT(std::stoll(Cell("/results", "session", "test_bytes_total")), 0);

  // The forced set.
  EXPECT_EQ("2", Cell("/results_user", "session", "session_type"));
  EXPECT_EQ("0", Cell("/results_user", "test.dns", "status"));

  std::string lastRun, nextRun;
  const std::string key = std::string(kAgentKey) + "\\ExecuteTests.1";
  EXPECT_EQ(S_OK, CRegHelper().GetString(key, "LastRun", &lastRun));
  EXPECT_EQ(S_OK, CRegHelper().GetString(key, "NextRun", &nextRun));
  std::time_t last = 0, next = 0;
  std::string error;
  ASSERT_TRUE(ParseRegistryDateText(lastRun, &last, &error)) << lastRun;
  ASSERT_TRUE(ParseRegistryDateText(nextRun, &next, &error)) << nextRun;
  EXPECT_GT(last, 0);
  EXPECT_EQ(next - last, 3600);  // the forced run: Period 60 minutes from now

  // A clean stop.
  agent->Signal(SIGTERM);
  testsupport::ProcessResult ended;
  ASSERT_TRUE(agent->Wait(20000, &ended));
  EXPECT_EQ(0, ended.exitCode);
}

}  // namespace
