#include "agent/measure/CPingTestModule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MeasureFixture.h"
#include "NetChain.h"
#include "agent/measure/IcmpEcho.h"
#include "agent/measure/ModuleColumns.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "support/TempRoot.h"

namespace {

using measuretest::MeasureFixture;
using measuretest::NetChain;

std::vector<std::uint8_t> Ipv4(std::uint32_t source, std::uint32_t destination, std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> packet{0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0};
  for (std::uint32_t a : {source, destination}) {
    for (int shift : {24, 16, 8, 0}) packet.push_back(static_cast<std::uint8_t>(a >> shift));
  }
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

TEST(IcmpMessageTest, EchoRequestLayoutAndChecksum) {
  auto request = icmp::BuildEchoRequest(0x1234, 7, 0xAABBCCDD, 8);
  ASSERT_EQ(20u, request.size());
  EXPECT_EQ(8, request[0]);
  EXPECT_EQ(0x12, request[4]);
  EXPECT_EQ(0x34, request[5]);
  EXPECT_EQ(7, request[7]);
  EXPECT_EQ(0xAA, request[8]);
  EXPECT_EQ(0xDD, request[11]);
  EXPECT_EQ('E', request[12]);
  EXPECT_EQ('E', request[19]);
  EXPECT_EQ(0, icmp::InternetChecksum(request.data(), request.size())) << "a message with its checksum sums to 0";
  auto odd = icmp::BuildEchoRequest(1, 1, 0, 9);
  EXPECT_EQ(0, icmp::InternetChecksum(odd.data(), odd.size()));
}

TEST(IcmpMessageTest, DecodeAcceptsOnlyTheAnswerToOurRequest) {
  const std::uint32_t us = 0x0A000001, dest = 0x0A000202, router = 0x0A000102;
  auto request = icmp::BuildEchoRequest(0x4242, 9, 0, 8);
  auto reply = request;
  reply[0] = 0;
  auto quoted = [&](std::uint8_t type, std::vector<std::uint8_t> inner) {
    std::vector<std::uint8_t> report{type, 0, 0, 0, 0, 0, 0, 0};
    auto ip = Ipv4(us, dest, inner);
    report.insert(report.end(), ip.begin(), ip.end());
    return report;
  };
  auto otherSeq = request;
  otherSeq[7] = 10;
  auto otherId = reply;
  otherId[5] = 0x43;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::uint32_t source;
    icmp::Answer answer;
  } const cases[] = {
      {"our echo reply", Ipv4(dest, us, reply), dest, icmp::Answer::EchoReply},
      {"reply from another host", Ipv4(router, us, reply), router, icmp::Answer::Foreign},
      {"another identifier", Ipv4(dest, us, otherId), dest, icmp::Answer::Foreign},
      {"our own request looped back", Ipv4(us, dest, request), dest, icmp::Answer::Foreign},
      {"time exceeded quoting us", Ipv4(router, us, quoted(11, {request.begin(), request.begin() + 8})), router,
       icmp::Answer::Error},
      {"time exceeded for an earlier probe", Ipv4(router, us, quoted(11, {otherSeq.begin(), otherSeq.begin() + 8})),
       router, icmp::Answer::Foreign},
      {"report cut short", Ipv4(router, us, quoted(11, {request.begin(), request.begin() + 4})), router,
       icmp::Answer::Foreign},
      {"shorter than a header", {0x45, 0, 0}, dest, icmp::Answer::Foreign},
      {"header length beyond the datagram", {0x4F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       dest, icmp::Answer::Foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer, icmp::DecodeRaw(c.datagram.data(), c.datagram.size(), c.source, dest, 0x4242, 9).answer);
  }
}

TEST(IcmpMessageTest, RoundTripIsRoundedAndAtLeastOneMillisecond) {
  EXPECT_EQ(1u, measure::WholeMs(0));
  EXPECT_EQ(1u, measure::WholeMs(80));
  EXPECT_EQ(1u, measure::WholeMs(1499));
  EXPECT_EQ(2u, measure::WholeMs(1500));
  EXPECT_EQ(41u, measure::WholeMs(40681));
}

// A reply read 300 ms late (a busy machine) is still timed by the kernel's
// receive stamp: the reader's delay is not the path's.
TEST(IcmpMessageTest, ReplyReadLateIsTimedByTheKernel) {
  platform::DatagramSocket socket;
  if (socket.Open(platform::DatagramSocket::Kind::IcmpRaw) != 0) GTEST_SKIP() << "no raw ICMP socket";
  const std::uint32_t loopback = 0x7F000001;
  const std::uint16_t identifier = icmp::ProcessIdentifier(), sequence = icmp::NextSequence();
  auto request = icmp::BuildEchoRequest(identifier, sequence, 0, 16);
  ASSERT_EQ(0u, socket.SendTo(loopback, request.data(), request.size()));
  const std::uint64_t sentUs = platform::MonotonicUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool answered = false;
  for (int i = 0; i < 50 && !answered && socket.WaitReadable(1000) == 0; ++i) {
    platform::Datagram datagram;
    ASSERT_EQ(0u, socket.Receive(&datagram, 1500));
    const std::uint64_t readUs = platform::MonotonicUs();
    if (icmp::DecodeRaw(datagram.bytes.data(), datagram.bytes.size(), datagram.source, loopback, identifier,
                        sequence).answer != icmp::Answer::EchoReply) {
      continue;
    }
    answered = true;
    EXPECT_GE(readUs - sentUs, 300000u);
    EXPECT_NE(0, datagram.kernelTimeNs);
    EXPECT_LT(socket.SinceSendUs(datagram, readUs), 50000u) << "a loopback echo takes microseconds";
  }
  EXPECT_TRUE(answered);
}

class PingTest : public MeasureFixture {
 protected:
  // Runs instance 1 inside the client namespace.
  bool RunPing(const NetChain& chain, const std::string& config, TestRecord* record) {
    WriteConfig(config);
    CPingTestModule module;
    module.Select(1);
    bool done = false;
    std::uint64_t sent = 0, received = 0;
    EXPECT_TRUE(chain.RunInside("client", [&] { done = module.Run(1, &sent, &received, record); }));
    EXPECT_EQ(0u, sent);
    EXPECT_EQ(0u, received);
    return done;
  }
  static std::string Section(const std::string& server, const std::string& extra) {
    return "[Test.Ping.1.1]\nServer=" + server + "\nMaxDuration=5000\nPacketSize=32\nTTL=64\n" + extra;
  }
};

TEST_F(PingTest, AnsweredSeriesThroughARouterAndOnLoopback) {
  NetChain chain("q10pa", {"--routers", "1", "--delay", "5"});
  SKIP_WITHOUT_CHAIN(chain);
  TestRecord record;
  ASSERT_TRUE(RunPing(chain, Section(chain.Address("server"), "NumRequests=0\n"), &record)) << Log();
  EXPECT_EQ(chain.Address("server"), Cell("Test.Ping", 1, "test"));
  EXPECT_EQ(5, CellLong("Test.Ping", 1, "total_request_count")) << "0 requests means 5";
  EXPECT_EQ(5, CellLong("Test.Ping", 1, "request_count"));
  EXPECT_EQ(0, CellLong("Test.Ping", 1, "packet_loss"));
  EXPECT_EQ("OK", Cell("Test.Ping", 1, "status_message"));
  // linkdelay holds each direction 5 ms.
  EXPECT_GE(CellLong("Test.Ping", 1, "min_ms"), 10);
  EXPECT_LE(CellLong("Test.Ping", 1, "min_ms"), CellLong("Test.Ping", 1, "avg_ms"));
  EXPECT_LE(CellLong("Test.Ping", 1, "avg_ms"), CellLong("Test.Ping", 1, "max_ms"));
  EXPECT_EQ(CellLong("Test.Ping", 1, "avg_ms"), record.result[0].average);
  EXPECT_NE(std::string::npos, Log().find("Ping tests succeeded 5"));
  EXPECT_EQ(std::string::npos, Log().find("Secondary")) << "the raw series was answered";

  // A sub-millisecond target counts as 1 ms and succeeds.
  ASSERT_TRUE(RunPing(chain, Section("127.0.0.1", "NumRequests=3\n"), &record)) << Log();
  EXPECT_EQ(1, CellLong("Test.Ping", 1, "min_ms"));
  EXPECT_EQ(0, CellLong("Test.Ping", 1, "status"));
}

// Loss figures, and the times of a lossy series: linkdelay holds each
// direction 20 ms, so every answered request took 40 ms or more and the
// average is over the answered ones alone.
TEST_F(PingTest, LossFiguresTruncateAndTimesAreOfTheAnswered) {
  NetChain chain("q28pb", {"--routers", "1", "--delay", "20"});
  SKIP_WITHOUT_CHAIN(chain);
  struct Case {
    int requests;
    const char* every;
    const char* drop;
    int loss;
    int pct;
  } const cases[] = {{5, "5", "4", 1, 20}, {3, "3", "2", 1, 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requests);
    // The server drops the last request of the series (never the first: that would end the raw series).
    ASSERT_TRUE(chain.Exec("server", {"iptables", "-F", "INPUT"}));
    ASSERT_TRUE(chain.Exec("server", {"iptables", "-A", "INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-m",
                                      "statistic", "--mode", "nth", "--every", c.every, "--packet", c.drop, "-j",
                                      "DROP"}));
    TestRecord record;
    EXPECT_TRUE(RunPing(chain,
                        "[Test.Ping.1.1]\nServer=" + chain.Address("server") +
                            "\nMaxDuration=" + std::to_string(1000 * c.requests) +
                            "\nPacketSize=16\nNumRequests=" + std::to_string(c.requests) + "\n",
                        &record));
    EXPECT_EQ(c.loss, CellLong("Test.Ping", 1, "packet_loss"));
    EXPECT_EQ(c.pct, CellLong("Test.Ping", 1, "packet_loss_pct"));
    const long minimum = CellLong("Test.Ping", 1, "min_ms"), average = CellLong("Test.Ping", 1, "avg_ms");
    EXPECT_GE(minimum, 40);
    EXPECT_LE(minimum, average);
    EXPECT_LE(average, CellLong("Test.Ping", 1, "max_ms"));
    EXPECT_EQ(average, record.result[0].average);
  }
}

TEST_F(PingTest, SmallPayloadFallsBackToTheSystemEcho) {
  NetChain chain("q10pc", {"--routers", "1"});
  SKIP_WITHOUT_CHAIN(chain);
  TestRecord record;
  ASSERT_TRUE(RunPing(chain,
                      "[Test.Ping.1.1]\nServer=" + chain.Address("server") +
                          "\nMaxDuration=2000\nPacketSize=260\nNumRequests=4\nTTL=5\n",
                      &record))
      << Log();
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Ping tests succeeded 0")) << "260 & 0xFF = 4 bytes: WSAENOBUFS";
  EXPECT_NE(std::string::npos, log.find("Secondary Ping tests succeeded 4"));
  EXPECT_EQ(4, CellLong("Test.Ping", 1, "request_count"));
  EXPECT_EQ(0, record.errorCode);
}

// The target's name with the DNS server silent (the chain's server drops
// every datagram): the look-up ends with the test's duration, not with the
// resolver's own time-outs of seconds per try.
TEST_F(PingTest, NameLookupEndsWithTheDuration) {
  NetChain chain("q28pe", {"--routers", "1", "--silent-server"});
  SKIP_WITHOUT_CHAIN(chain);
  const std::string resolvConf = root.Join("resolv.conf");
  ASSERT_TRUE(testsupport::WriteFile(resolvConf, "nameserver " + chain.Address("server") +
                                                     "\noptions timeout:5 attempts:2\n"));
  WriteConfig("[Test.Ping.1.1]\nServer=silent-dns.q28.test\nMaxDuration=2500\nPacketSize=32\nNumRequests=5\n");
  CPingTestModule module;
  module.Select(1);
  TestRecord record;
  bool done = true;
  std::uint64_t sent = 0, received = 0;
  long long ms = 0;
  bool mounted = false;
  ASSERT_TRUE(chain.RunWithResolver("client", resolvConf, &mounted, [&] {
    const auto start = std::chrono::steady_clock::now();
    done = module.Run(1, &sent, &received, &record);
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }));
  if (!mounted) GTEST_SKIP() << "no private mount namespace for the resolver configuration";
  EXPECT_FALSE(done);
  EXPECT_EQ(11001, record.errorCode);
  EXPECT_EQ(11001, CellLong("Test.Ping", 1, "status"));
  EXPECT_EQ(0, CellLong("Test.Ping", 1, "request_count"));
  EXPECT_GE(ms, 2400);
  EXPECT_LT(ms, 4000) << "the resolver's time-outs are 5 s per try";
}

TEST_F(PingTest, SilentOrUnreachedTargetsFail) {
  NetChain chain("q10pd", {"--routers", "2", "--silent-server", "--delay", "60"});
  SKIP_WITHOUT_CHAIN(chain);
  struct Case {
    const char* name;
    std::string config;
    std::uint32_t error;
    const char* message;
  } const cases[] = {
      // The raw series stops after its first time-out; the system series times out each request.
      {"silent server", "[Test.Ping.1.1]\nServer=" + chain.Address("server") +
                            "\nMaxDuration=900\nPacketSize=16\nNumRequests=3\n",
       11010, "Request timed out."},
      // Answers come after 120 ms while each request waits 100 ms: a late
      // answer must never be taken for the next request's.
      {"late replies", "[Test.Ping.1.1]\nServer=" + chain.Address("router2") +
                           "\nMaxDuration=400\nPacketSize=16\nNumRequests=4\n",
       11010, "Request timed out."},
      // Time to live 1 (system echo, 4-byte payload): the first router reports it expired.
      {"ttl expires", "[Test.Ping.1.1]\nServer=" + chain.Address("router2") +
                          "\nMaxDuration=2000\nPacketSize=4\nNumRequests=2\nTTL=1\n",
       11013, "TTL expired in transit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRecord record;
    EXPECT_FALSE(RunPing(chain, c.config, &record));
    EXPECT_EQ(static_cast<std::int32_t>(c.error), record.errorCode);
    EXPECT_EQ(static_cast<long>(c.error), CellLong("Test.Ping", 1, "status"));
    EXPECT_EQ(c.message, Cell("Test.Ping", 1, "status_message"));
    EXPECT_EQ(0, CellLong("Test.Ping", 1, "request_count"));
    EXPECT_EQ(0, CellLong("Test.Ping", 1, "avg_ms"));
  }
}

}  // namespace
