// What a line speed set charges the monthly cap against what crossed the
// line: one set across a namespace chain with a shaped line, the packet
// filter at each end counting what arrived from the other on the speed
// test's control and test ports.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "LabServer.h"
#include "LineGauge.h"
#include "MeasureFixture.h"
#include "NetChain.h"
#include "agent/measure/CLineSpeedTestModule.h"
#include "support/Process.h"

namespace {

using linegaugetest::LabServer;
using measuretest::NetChain;

// What iptables counted on one port in one direction.
struct Counted {
  std::int64_t bytes = 0;
  std::int64_t packets = 0;
  std::int64_t syns = 0;
  std::int64_t sacks = 0;  // segments with selective acknowledgements
  std::int64_t resets = 0;
  // The TCP payload in it: every segment carries 20 bytes of IP and 32 of
  // TCP header (timestamps are on by default), a SYN 8 bytes of options more,
  // a reset answering a segment after the close 12 bytes less (no options;
  // the reset of a close with unread data keeps them), an ack after a drop
  // 12 bytes more for one SACK block (16 more with three: this figure can be
  // that much low per such segment).
  std::int64_t Payload() const { return bytes - 52 * packets - 8 * syns + 12 * resets - 12 * sacks; }
};

Counted operator+(const Counted& a, const Counted& b) {
  return {a.bytes + b.bytes, a.packets + b.packets, a.syns + b.syns, a.sacks + b.sacks, a.resets + b.resets};
}

// Counting rules in the INPUT chain of one end: what arrives there from the
// other end on the given ports (no target: they only count).
class ArrivalCounter {
 public:
  // `match` is "--sport" at the client (from the server's ports), "--dport" at the server.
  ArrivalCounter(std::string space, std::string match) : space_(std::move(space)), match_(std::move(match)) {}

  bool Watch(const std::string& port) {
    return Count(port, "all", {}) && Count(port, "syn", {"--tcp-flags", "SYN", "SYN"}) &&
           Count(port, "sack", {"--tcp-option", "5"}) && Count(port, "rst", {"--tcp-flags", "RST", "RST"});
  }
  bool Zero() { return Iptables({"-Z", "INPUT"}).exitCode == 0; }

  Counted Read(const std::string& port) {
    const std::string listing = Iptables({"-L", "INPUT", "-v", "-x", "-n"}).out;
    Counted counted;
    counted.packets = Field(listing, Tag(port, "all"), 0);
    counted.bytes = Field(listing, Tag(port, "all"), 1);
    counted.syns = Field(listing, Tag(port, "syn"), 0);
    counted.sacks = Field(listing, Tag(port, "sack"), 0);
    counted.resets = Field(listing, Tag(port, "rst"), 0);
    return counted;
  }

 private:
  bool Count(const std::string& port, const char* what, const std::vector<std::string>& match) {
    std::vector<std::string> rule{"-A", "INPUT", "-p", "tcp", match_, port};
    rule.insert(rule.end(), match.begin(), match.end());
    rule.insert(rule.end(), {"-m", "comment", "--comment", Tag(port, what)});
    return Iptables(rule).exitCode == 0;
  }

  std::string Tag(const std::string& port, const char* what) const { return "q27a-" + port + "-" + what; }

  testsupport::ProcessResult Iptables(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip", "netns", "exec", space_, "iptables", "-w", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv, {}, 20000);
  }

  // Column `index` (0 packets, 1 bytes) of the rule carrying `tag`; -1 when absent.
  static std::int64_t Field(const std::string& listing, const std::string& tag, int index) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("/* " + tag + " */") == std::string::npos) continue;
      std::istringstream fields(line);
      std::int64_t value[2] = {-1, -1};
      fields >> value[0] >> value[1];
      return value[index];
    }
    return -1;
  }

  std::string space_;
  std::string match_;
};

class LineSpeedTraffic : public measuretest::MeasureFixture {
 protected:
  // A shaped line of 40 Mbit/s: a set moves some tens of megabytes, with the
  // drops and retransmissions of a full queue.
  LineSpeedTraffic() : chain("q27a", {"--net", "10.227", "--rate", "40mbit"}) {}

  std::string Config(const LabServer& server) const {
    return "[Test.Speed.1]\nMaxDuration=120\nSpeedTestType=lab\nNetworkType=TCP\nTestType=TIMEBOUNDED\n"
           "TestSignature=NONE\nSocketType=ASIO\nNumServers=1\nServerAddress1=" + chain.Address("server") +
           "\nNegotiationSocket=" + server.ControlPort() + "\nTestSocket=" + server.TestPort() +
           "\nTestDuration=2\nTestConnections=2\nTestCaptureInterval=1\nTestTimeout=20\nNegotiationTimeout=20\n"
           "MaxRetries=1\n";
  }

  NetChain chain;
};

// Within 1% of the packet filter's payload figure: what the line carries
// beyond the sockets' counts is the last download segments still in flight
// when the client closes (each answered by a reset; 0.2 to 0.5% of the
// download on this line), and segments that arrive twice after a spurious
// retransmission (counted twice by the filter, once by the socket).
void ExpectWithinOnePercent(std::int64_t socket, std::int64_t wire, const char* what) {
  EXPECT_GT(wire, 0) << what;
  EXPECT_LE(std::llabs(socket - wire), wire / 100) << what << ": sockets " << socket << ", wire payload " << wire;
}

TEST_F(LineSpeedTraffic, CapBytesAreWhatTheSocketsMovedBothWaysControlIncluded_Slow) {
  SKIP_WITHOUT_CHAIN(chain);
  LabServer server({"--bind", chain.Address("server")}, {"ip", "netns", "exec", chain.Namespace("server")});
  ASSERT_TRUE(server.Started()) << server.Output();
  ArrivalCounter atClient(chain.Namespace("client"), "--sport");
  ArrivalCounter atServer(chain.Namespace("server"), "--dport");
  for (const std::string& port : {server.ControlPort(), server.TestPort()}) {
    ASSERT_TRUE(atClient.Watch(port)) << "iptables in the client namespace";
    ASSERT_TRUE(atServer.Watch(port)) << "iptables in the server namespace";
  }

  // The module: what the cap is charged for one set.
  WriteConfig(Config(server));
  CLineSpeedTestModule module;
  std::uint64_t sent = 0, received = 0;
  bool done = false;
  TestRecord record{};
  ASSERT_TRUE(chain.RunInside("client", [&] { done = module.Run(1, &sent, &received, &record); }));
  ASSERT_TRUE(done) << Log();
  ASSERT_EQ(record.errorCode, 0) << Log();

  const Counted upControl = atServer.Read(server.ControlPort()), upData = atServer.Read(server.TestPort());
  const Counted downControl = atClient.Read(server.ControlPort()), downData = atClient.Read(server.TestPort());
  const Counted up = upControl + upData, down = downControl + downData;
  const std::int64_t measuredUp = std::stoll(Cell(CLineSpeedTestModule::kName, 1, "bytes_up"));
  const std::int64_t measuredDown = std::stoll(Cell(CLineSpeedTestModule::kName, 1, "bytes_down"));
  std::printf("module set  %-9s %12s %12s %9s %14s %8s %10s %12s\n", "direction", "cap bytes", "wire payload",
              "cap-wire", "wire IP bytes", "packets", "headers", "bound (old)");
  const auto line = [](const char* direction, std::uint64_t cap, const Counted& wire, std::int64_t bound) {
    std::printf("module set  %-9s %12llu %12lld %+9lld %14lld %8lld %10lld %12lld\n", direction,
                static_cast<unsigned long long>(cap), static_cast<long long>(wire.Payload()),
                static_cast<long long>(static_cast<std::int64_t>(cap) - wire.Payload()),
                static_cast<long long>(wire.bytes), static_cast<long long>(wire.packets),
                static_cast<long long>(wire.bytes - wire.Payload()), static_cast<long long>(bound));
  };
  line("sent", sent, up, measuredUp);
  line("received", received, down, measuredDown);
  ExpectWithinOnePercent(static_cast<std::int64_t>(sent), up.Payload(), "cap bytes sent");
  ExpectWithinOnePercent(static_cast<std::int64_t>(received), down.Payload(), "cap bytes received");

  // The library, the same set again: the control connection's share on its own.
  ASSERT_TRUE(atClient.Zero() && atServer.Zero());
  TestParameters parameters(TestParameters::TCP, TestParameters::TIMEBOUNDED, TestParameters::NONE,
                            TestParameters::ASIO, chain.Address("server"), server.ControlPort(), server.TestPort(), 2,
                            TestParameters::FlowData_T{0, 0}, 2, 1, 0);
  TestResults results(2);
  ASSERT_TRUE(chain.RunInside("client", [&] { CCoravelLineGauge().DoTest(parameters, results); }));
  ASSERT_FALSE(results.IsInError()) << results.GetErrorReason();
  const SocketTraffic traffic = results.GetSocketTraffic();
  const Counted control[2] = {atServer.Read(server.ControlPort()), atClient.Read(server.ControlPort())};
  const Counted data[2] = {atServer.Read(server.TestPort()), atClient.Read(server.TestPort())};
  std::printf("library set   control sent %lld (wire %lld) received %lld (wire %lld); data sent %lld (wire %lld) "
              "received %lld (wire %lld)\n",
              static_cast<long long>(traffic.controlSent), static_cast<long long>(control[0].Payload()),
              static_cast<long long>(traffic.controlReceived), static_cast<long long>(control[1].Payload()),
              static_cast<long long>(traffic.sent - traffic.controlSent), static_cast<long long>(data[0].Payload()),
              static_cast<long long>(traffic.received - traffic.controlReceived),
              static_cast<long long>(data[1].Payload()));
  // The dialogue's few small segments cross once: the request, "STOP" and
  // "END", the greeting, the answer, "STOP", "CONTINUE" and the results line
  // to the byte (up to the SACK blocks beyond the first the filter cannot tell).
  EXPECT_GT(traffic.controlSent, 0);
  EXPECT_GT(traffic.controlReceived, 0);
  EXPECT_NEAR(traffic.controlSent, control[0].Payload(), 16 * control[0].sacks);
  EXPECT_NEAR(traffic.controlReceived, control[1].Payload(), 16 * control[1].sacks);
  ExpectWithinOnePercent(traffic.sent - traffic.controlSent, data[0].Payload(), "data sent");
  ExpectWithinOnePercent(traffic.received - traffic.controlReceived, data[1].Payload(), "data received");
  EXPECT_LT(results.GetTotalBytesReceivedByClient(), traffic.received - traffic.controlReceived)
      << "the measured intervals leave the warm-up out";
}

}  // namespace
