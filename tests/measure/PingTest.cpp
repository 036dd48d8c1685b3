/*
 * Checks the ping module from single ICMP messages up to whole test runs. The first group feeds
 * hand-built packets to the encoder and decoder and needs no network, apart from one test on a
 * loopback raw socket. The PingTest group builds a namespace chain, writes a configuration, runs
 * the module on a thread inside the client namespace and then compares the results store, the
 * TestRecord and the log. Tests that need a chain, a raw socket or a private mount namespace skip
 * themselves when the machine does not grant it. The last test drives ping and traceroute together
 * through the test framework.
 */
#include "agent/measure/CPingTestModule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "MeasureFixture.h"
#include "NetChain.h"
#include "ThreadHosts.h"
#include "agent/measure/CTestFramework.h"
#include "agent/measure/CTraceRouteModule.h"
#include "agent/measure/IcmpEcho.h"
#include "agent/measure/ModuleColumns.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

using measuretest::MeasureFixture;
using measuretest::NetChain;

// Puts a 20-byte IPv4 header before the payload: 0x45 is version 4 with five 32-bit words, and
// byte 9 is protocol 1, ICMP. The addresses go in high byte first, so 0x0A000001 becomes 10, 0, 0,
// 1. Total length and header checksum stay 0, so a decoder under test has to go by the size it is
// given.
std::vector<std::uint8_t> Ipv4(std::uint32_t source, std::uint32_t destination, std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> packet{0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0};
  for (std::uint32_t a : {source, destination}) {
    for (int shift : {24, 16, 8, 0}) packet.push_back(static_cast<std::uint8_t>(a >> shift));
  }
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// The 20 bytes are 8 of ICMP header, 4 of the 32-bit value passed in and 8 of filler. Identifier,
// sequence and that value are checked high byte first, and the filler at its first and last byte.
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
  // Nine filler bytes make a message of 21 bytes, so the checksum has to deal with a last byte
  // that has no partner.
  auto odd = icmp::BuildEchoRequest(1, 1, 0, 9);
  EXPECT_EQ(0, icmp::InternetChecksum(odd.data(), odd.size()));
}

// The decoder is asked about identifier 0x4242 and sequence 9 sent to `dest`, and each case
// changes one thing about the answer. A raw socket is handed ICMP traffic meant for other programs
// too, so whatever does not match must come out as Foreign rather than as an error of our own
// request.
TEST(IcmpMessageTest, DecodeAcceptsOnlyTheAnswerToOurRequest) {
  const std::uint32_t us = 0x0A000001, dest = 0x0A000202, router = 0x0A000102;
  auto request = icmp::BuildEchoRequest(0x4242, 9, 0, 8);
  // Turning type 8 into type 0 is all that makes the request a reply. The checksum is not computed
  // again, so these cases say nothing about checksum verification.
  auto reply = request;
  reply[0] = 0;
  // Builds an ICMP report: 8 header bytes of its own, then the IPv4 header of the packet it is
  // about, then as much of that packet as the case passes in.
  auto quoted = [&](std::uint8_t type, std::vector<std::uint8_t> inner) {
    std::vector<std::uint8_t> report{type, 0, 0, 0, 0, 0, 0, 0};
    auto ip = Ipv4(us, dest, inner);
    report.insert(report.end(), ip.begin(), ip.end());
    return report;
  };
  // Byte 7 is the low half of the sequence, so this is probe 10 instead of 9. Byte 5 below is the
  // low half of the identifier, which becomes 0x4243.
  auto otherSeq = request;
  otherSeq[7] = 10;
  auto otherId = reply;
  otherId[5] = 0x43;

  // Eight quoted bytes are the least that identifies a probe, as identifier and sequence fill
  // bytes 4 to 7. With four quoted bytes both are gone, and the report must not be credited to us.
  // The 0x4F case claims a header of 15 words, 60 bytes, which is more than the datagram holds.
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

// An IPv6 header (next header ICMPv6) before `payload`, as an ICMPv6 report quotes it.
std::vector<std::uint8_t> Ipv6(const platform::IpAddress& source, const platform::IpAddress& destination,
                               std::vector<std::uint8_t> payload, std::uint8_t nextHeader = 58) {
  // The header is 40 bytes: 8 fixed ones and two addresses. Just the low byte of the payload
  // length is written, so a payload must stay below 256 bytes for the header to be true.
  std::vector<std::uint8_t> packet{0x60, 0, 0, 0, 0, static_cast<std::uint8_t>(payload.size()), nextHeader, 64};
  packet.insert(packet.end(), source.bytes.begin(), source.bytes.end());
  packet.insert(packet.end(), destination.bytes.begin(), destination.bytes.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// A text that does not parse fails the test but does not end it, since the function has to return
// an address.
platform::IpAddress Address(const char* text) {
  platform::IpAddress address;
  EXPECT_TRUE(platform::IpAddress::Parse(text, &address)) << text;
  return address;
}

// The IPv6 counterpart of the decoder test above. The messages start at the ICMPv6 header, because
// a raw ICMPv6 socket delivers no IP header; source and destination are therefore passed beside
// them. Requests are type 128 and replies type 129.
TEST(IcmpMessageTest, Icmpv6RequestAndDecodeAcceptOnlyTheAnswerToOurRequest) {
  auto request = icmp::BuildEchoRequest6(0x4242, 9, 0xAABBCCDD, 8);
  ASSERT_EQ(20u, request.size());
  EXPECT_EQ(128, request[0]);
  EXPECT_EQ(0, request[2] | request[3]) << "the kernel fills in the checksum over the pseudo header";
  EXPECT_EQ(0x42, request[5]);
  EXPECT_EQ(9, request[7]);
  EXPECT_EQ('E', request[19]);

  const platform::IpAddress us = Address("fd29::1"), dest = Address("fd29:2::2"), router = Address("fd29::2"),
                            other = Address("fd29:2::3");
  auto reply = request;
  reply[0] = 129;
  auto otherId = reply;
  otherId[5] = 0x43;
  auto otherSeq = request;
  otherSeq[7] = 10;
  // A report quotes the IPv6 header of what it is about and as much of it as fits.
  auto report = [&](std::uint8_t type, std::uint8_t code, std::vector<std::uint8_t> quoted,
                    const platform::IpAddress& to = {}, std::uint8_t nextHeader = 58) {
    std::vector<std::uint8_t> message{type, code, 0, 0, 0, 0, 0, 0};
    // `to` replaces the quoted destination when it is an IPv6 address. Left at its default, the
    // quoted packet is one sent to `dest`.
    auto ip = Ipv6(us, to.family == platform::IpFamily::V6 ? to : dest, quoted, nextHeader);
    message.insert(message.end(), ip.begin(), ip.end());
    return message;
  };
  const platform::IpAddress ipv4 = platform::IpAddress::FromIPv4(0x0A000202);

  // A report may come from any router on the way, so its sender is not compared with the
  // destination; what counts is the packet it quotes. That packet must be ICMPv6, must have gone
  // to `dest` and must carry our identifier and sequence. An echo reply, in contrast, has to come
  // from `dest` itself.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    platform::IpAddress source;
    platform::IpAddress destination;
    icmp::Answer answer;
  } const cases[] = {
      {"our echo reply", reply, dest, dest, icmp::Answer::EchoReply},
      {"reply from another host", reply, other, dest, icmp::Answer::Foreign},
      {"another identifier", otherId, dest, dest, icmp::Answer::Foreign},
      {"our own request looped back", request, dest, dest, icmp::Answer::Foreign},
      {"an IPv4 destination", reply, dest, ipv4, icmp::Answer::Foreign},
      {"time exceeded quoting our request", report(3, 0, request), router, dest, icmp::Answer::Error},
      {"time exceeded quoting 8 bytes of it", report(3, 0, {request.begin(), request.begin() + 8}), router, dest,
       icmp::Answer::Error},
      {"time exceeded for an earlier probe", report(3, 0, otherSeq), router, dest, icmp::Answer::Foreign},
      {"time exceeded for a request elsewhere", report(3, 0, request, other), router, dest, icmp::Answer::Foreign},
      {"time exceeded for UDP", report(3, 0, request, {}, 17), router, dest, icmp::Answer::Foreign},
      {"no route", report(1, 0, request), router, dest, icmp::Answer::Error},
      {"address unreachable", report(1, 3, request), router, dest, icmp::Answer::Error},
      {"port unreachable", report(1, 4, request), dest, dest, icmp::Answer::Error},
      {"unreachable for another identifier", report(1, 3, otherId), router, dest, icmp::Answer::Foreign},
      {"report cut short", report(3, 0, {request.begin(), request.begin() + 4}), router, dest, icmp::Answer::Foreign},
      {"neighbour solicitation", {135, 0, 0, 0, 0, 0, 0, 0}, router, dest, icmp::Answer::Foreign},
      {"shorter than a header", {129, 0, 0}, dest, dest, icmp::Answer::Foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer,
              icmp::DecodeRaw6(c.message.data(), c.message.size(), c.source, c.destination, 0x4242, 9).answer);
  }
}

TEST(IcmpMessageTest, ReportsMapToTheSameErrorsInBothFamilies) {
  using platform::IpFamily;
  // The family has to be part of the look-up because the numbers overlap: type 3 is "unreachable"
  // in IPv4 and "time exceeded" in IPv6. Types without a counterpart of their own fall to the
  // general failure.
  struct Case {
    IpFamily family;
    std::uint8_t type, code;
    std::uint32_t error;
  } const cases[] = {
      {IpFamily::V4, 11, 0, icmp::kTtlExpired},
      {IpFamily::V6, 3, 0, icmp::kTtlExpired},
      {IpFamily::V4, 3, 0, icmp::kNetUnreachable},
      {IpFamily::V6, 1, 0, icmp::kNetUnreachable},   // no route to destination
      {IpFamily::V4, 3, 1, icmp::kHostUnreachable},
      {IpFamily::V6, 1, 1, icmp::kHostUnreachable},  // administratively prohibited
      {IpFamily::V6, 1, 3, icmp::kHostUnreachable},  // address unreachable
      {IpFamily::V6, 1, 4, icmp::kHostUnreachable},  // port unreachable
      {IpFamily::V6, 2, 0, icmp::kGeneralFailure},   // packet too big
      {IpFamily::V6, 4, 0, icmp::kGeneralFailure},   // parameter problem
      // The other family's numbers mean something else.
      {IpFamily::V6, 11, 0, icmp::kGeneralFailure},
      {IpFamily::V4, 1, 0, icmp::kGeneralFailure},
  };
  for (const auto& c : cases) {
    // The casts make the 8-bit type and code print as numbers; streamed as they are, they would
    // come out as characters.
    EXPECT_EQ(c.error, icmp::StatusOfReport(c.family, c.type, c.code))
        << "IPv" << static_cast<int>(c.family) << " type " << int{c.type} << " code " << int{c.code};
  }
}

// WholeMs takes microseconds and rounds to the nearest millisecond, halves upwards: 1499 gives 1,
// 1500 gives 2 and 40681 gives 41. Anything that would round to 0 is lifted to 1, so an answered
// request cannot show a time of 0.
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
  // Taken after the send and before the sleep, so the later check that 300 ms went by holds
  // whatever the send itself cost.
  const std::uint64_t sentUs = platform::MonotonicUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool answered = false;
  // On loopback the raw socket also sees our own request and possibly echoes of other programs. Up
  // to 50 datagrams are looked at, each waited for at most 1000 ms, before the test gives up.
  for (int i = 0; i < 50 && !answered && socket.WaitReadable(1000) == 0; ++i) {
    platform::Datagram datagram;
    ASSERT_EQ(0u, socket.Receive(&datagram, 1500));
    const std::uint64_t readUs = platform::MonotonicUs();
    if (icmp::DecodeRaw(datagram.bytes.data(), datagram.bytes.size(), datagram.source, loopback, identifier,
                        sequence).answer != icmp::Answer::EchoReply) {
      continue;
    }
    answered = true;
    // First shown is that the reading really was late. Measured up to readUs the round trip would
    // be 300 ms or more, so a figure under 50 ms can come from nothing but the kernel's stamp.
    EXPECT_GE(readUs - sentUs, 300000u);
    EXPECT_NE(0, datagram.kernelTimeNs);
    EXPECT_LT(socket.SinceSendUs(datagram, readUs), 50000u) << "a loopback echo takes microseconds";
  }
  EXPECT_TRUE(answered);
}

// Runs the module against a chain and leaves the figures in row 1 of "Test.Ping". Every RunPing
// call makes a new module and its figures are again looked for in row 1, so a test that runs twice
// must check the first results before the second run. The chain must be up, hence
// SKIP_WITHOUT_CHAIN before any call.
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
    // The module is handed two counters but is expected to leave both at 0.
    EXPECT_EQ(0u, sent);
    EXPECT_EQ(0u, received);
    return done;
  }
  // `extra` goes after the common settings in the same section, so it may hold further "key=value"
  // lines, each with its own line end.
  static std::string Section(const std::string& server, const std::string& extra) {
    return "[Test.Ping.1.1]\nServer=" + server + "\nMaxDuration=5000\nPacketSize=32\nTTL=64\n" + extra;
  }
};

// The chain delays each direction by 5 ms, which puts a floor of 10 ms under every round trip. No
// upper limit is checked, since a busy machine may add to it. The order minimum, average, maximum
// must hold in any case.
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
  // The average reaches the caller by a second way, the record, and has to agree with the stored
  // row.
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
  // `every` and `drop` are the arguments of the iptables "nth" mode, which counts from 0. With 5
  // requests, every 5 and packet 4 drop the fifth: 1 of 5 is 20 percent. With 3 requests the third
  // is dropped: 1 of 3 is 33.3 and is stored as 33.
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
    // The rule is added anew for each case, so its packet count starts at 0 with the first request
    // of the series.
    ASSERT_TRUE(chain.Exec("server", {"iptables", "-A", "INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-m",
                                      "statistic", "--mode", "nth", "--every", c.every, "--packet", c.drop, "-j",
                                      "DROP"}));
    TestRecord record;
    // One lost request does not fail the run. The duration grows with the number of requests,
    // which leaves each of them about 1000 ms and keeps the 40 ms round trips well clear of a
    // time-out.
    EXPECT_TRUE(RunPing(chain,
                        "[Test.Ping.1.1]\nServer=" + chain.Address("server") +
                            "\nMaxDuration=" + std::to_string(1000 * c.requests) +
                            "\nPacketSize=16\nNumRequests=" + std::to_string(c.requests) + "\n",
                        &record));
    EXPECT_EQ(c.loss, CellLong("Test.Ping", 1, "packet_loss"));
    EXPECT_EQ(c.pct, CellLong("Test.Ping", 1, "packet_loss_pct"));
    const long minimum = CellLong("Test.Ping", 1, "min_ms"), average = CellLong("Test.Ping", 1, "avg_ms");
    // If the lost request entered the figures as 0, the minimum would fall below the 40 ms the
    // link imposes.
    EXPECT_GE(minimum, 40);
    EXPECT_LE(minimum, average);
    EXPECT_LE(average, CellLong("Test.Ping", 1, "max_ms"));
    EXPECT_EQ(average, record.result[0].average);
  }
}

// The raw echo works with the low byte of PacketSize: 260 is 0x104, which leaves 4 bytes, too few
// for it. None of its requests succeeds, and the system echo then has to answer all four on its
// own.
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
  // The failed raw series must leave no error behind once the second series has succeeded.
  EXPECT_EQ(0, record.errorCode);
}

// The target's name with the DNS server silent (the chain's server drops
// every datagram): the look-up ends with the test's duration, not with the
// resolver's own time-outs of seconds per try.
TEST_F(PingTest, NameLookupEndsWithTheDuration) {
  // The server address still exists, but nothing answers there, so a DNS query runs into silence
  // instead of a quick refusal. With 5 s per try and two tries the resolver alone would take about
  // 10 s, against a duration of 2.5 s.
  NetChain chain("q28pe", {"--routers", "1", "--silent-server"});
  SKIP_WITHOUT_CHAIN(chain);
  const std::string resolvConf = root.Join("resolv.conf");
  ASSERT_TRUE(testsupport::WriteFile(resolvConf, "nameserver " + chain.Address("server") +
                                                     "\noptions timeout:5 attempts:2\n"));
  WriteConfig("[Test.Ping.1.1]\nServer=silent-dns.q28.test\nMaxDuration=2500\nPacketSize=32\nNumRequests=5\n");
  CPingTestModule module;
  module.Select(1);
  TestRecord record;
  // Starts as true so that the check for false below proves Run has set it.
  bool done = true;
  std::uint64_t sent = 0, received = 0;
  long long ms = 0;
  bool mounted = false;
  ASSERT_TRUE(chain.RunWithResolver("client", resolvConf, &mounted, [&] {
    const auto start = std::chrono::steady_clock::now();
    done = module.Run(1, &sent, &received, &record);
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }));
  // Looked at before any result, because without the mount the body has not run and the variables
  // still hold their starting values.
  if (!mounted) GTEST_SKIP() << "no private mount namespace for the resolver configuration";
  EXPECT_FALSE(done);
  EXPECT_EQ(11001, record.errorCode);
  EXPECT_EQ(11001, CellLong("Test.Ping", 1, "status"));
  // No address was found, so no echo can have been answered.
  EXPECT_EQ(0, CellLong("Test.Ping", 1, "request_count"));
  // The lower limit leaves 100 ms of slack below the 2500 ms duration and shows that the look-up
  // was given its full time. The upper one stays below a single 5 s resolver try.
  EXPECT_GE(ms, 2400);
  EXPECT_LT(ms, 4000) << "the resolver's time-outs are 5 s per try";
}

TEST_F(PingTest, SilentOrUnreachedTargetsFail) {
  NetChain chain("q10pd", {"--routers", "2", "--silent-server", "--delay", "60"});
  SKIP_WITHOUT_CHAIN(chain);
  // The duration is shared out among the requests: 900 ms over 3 gives 300 ms each, 400 ms over 4
  // gives 100 ms. The targets differ because the server drops everything, while router2 does
  // answer, either late or beyond the permitted number of hops.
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
    // The same error is expected in the record and in the stored row, once as a signed 32-bit
    // number and once as text read back as a long.
    EXPECT_EQ(static_cast<std::int32_t>(c.error), record.errorCode);
    EXPECT_EQ(static_cast<long>(c.error), CellLong("Test.Ping", 1, "status"));
    EXPECT_EQ(c.message, Cell("Test.Ping", 1, "status_message"));
    // In the late case this is the check that matters: an answer to request 1 that arrives during
    // request 2 must not be counted for it.
    EXPECT_EQ(0, CellLong("Test.Ping", 1, "request_count"));
    EXPECT_EQ(0, CellLong("Test.Ping", 1, "avg_ms"));
  }
}

// IPv6 chains of these tests: fd29:i::/64 per link.
const std::vector<std::string> kIpv6Only{"--family", "6", "--net", "10.29"};

// `options` is taken by value, so a shared list such as kIpv6Only stays as it is for the next
// test.
std::vector<std::string> With(std::vector<std::string> options, const std::vector<std::string>& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// Instance `instance` over `family`, as an "AddressFamily" setting asks (row = instance).
bool RunOver(CPingTestModule& module, int instance, platform::IpFamily family, TestRecord* record) {
  // The pass fixes the family and the row the results go to. The caller must have written the
  // configuration and selected the instance group beforehand, and must call this on a thread that
  // is already inside the client namespace.
  module.SetPass({instance, family, true});
  std::uint64_t sent = 0, received = 0;
  return module.Run(instance, &sent, &received, record);
}

// Neighbour discovery on a fresh IPv6 chain can hold the first packets a
// second; one echo to `address` first settles the links on the way.
void SettleIpv6(const NetChain& chain, const std::string& address) {
  // Ping ends at the first answer and waits 5 s at most, so a settled chain costs next to nothing.
  // `address` has to be one that answers, thus not a silent server.
  EXPECT_TRUE(chain.Exec("client", {"ping", "-6", "-n", "-c", "1", "-w", "5", address})) << address;
}

// Runs `body` in the chain's client namespace with `hostsFile` in place of
// /etc/hosts for this thread and the look-up threads it starts. False when
// no private mount namespace could be made.
bool RunWithHosts(const NetChain& chain, const std::string& hostsFile, const std::function<void()>& body) {
  // Written on the inner thread and read after RunInside has joined it, so no lock is needed.
  bool private_ = false;
  EXPECT_TRUE(chain.RunInside("client", [&] {
    private_ = measuretest::UseHostsFileOnThisThread(hostsFile).empty();
    if (private_) body();
  }));
  return private_;
}

// The module and `ping -6` side by side on one delayed IPv6-only chain, at
// the same time and pace (the module sends its next request as the answer
// comes), so that both meet the same link and machine. The module writes
// whole milliseconds (each time rounded, the average by integer division), so
// ping's times are put through the same arithmetic before the averages are
// compared; ping's own average is printed beside them.
TEST_F(PingTest, Ipv6RoundTripsWithinAMillisecondOfTheSystemPing) {
  NetChain chain("q10b29a", With(kIpv6Only, {"--routers", "1", "--delay", "10"}));
  SKIP_WITHOUT_CHAIN(chain);
  const std::string server = chain.Address6("server");
  constexpr int kRequests = 50;
  WriteConfig("[Test.Ping.1.1]\nServer=" + server +
              "\nMaxDuration=50000\nPacketSize=56\nTTL=64\nNumRequests=" + std::to_string(kRequests) + "\n");
  CPingTestModule module;
  module.Select(1);
  // Done before either side starts, so that neither of them has neighbour discovery in its first
  // round trip.
  SettleIpv6(chain, server);
  testsupport::ProcessResult system;
  // Ping runs as a process of its own through "ip netns exec", and this thread just waits for it.
  // The interval of 20 ms equals the round trip over two delays of 10 ms, which matches a module
  // that sends as soon as the last answer is in.
  std::thread ping([&] {
    system = testsupport::Run({"ip", "netns", "exec", chain.Namespace("client"), "ping", "-6", "-n", "-c",
                               std::to_string(kRequests), "-i", "0.020", "-s", "56", server},
                              {}, 60000);
  });
  TestRecord record;
  bool done = false;
  // A non-fatal check on purpose of order: an ASSERT here could leave the function with `ping`
  // still joinable, and destroying such a thread ends the process. The fatal checks follow the
  // join, which also makes `system` complete.
  EXPECT_TRUE(chain.RunInside("client", [&] { done = RunOver(module, 1, platform::IpFamily::V6, &record); }));
  ping.join();
  ASSERT_TRUE(done) << Log();
  ASSERT_EQ(0, system.exitCode) << system.out << system.err;

  // "64 bytes from fd29:1::2: icmp_seq=1 ttl=63 time=20.4 ms" per reply.
  measure::RoundTrips systemTrips;
  double systemSum = 0;
  const std::regex time(R"(time=([\d.]+) ms)");
  for (auto it = std::sregex_iterator(system.out.begin(), system.out.end(), time); it != std::sregex_iterator(); ++it) {
    const double ms = std::stod((*it)[1]);
    systemSum += ms;
    // The printed time goes back to microseconds first: 20.4 ms becomes 20400 and then counts as
    // 20.
    systemTrips.Add(measure::WholeMs(static_cast<std::uint64_t>(ms * 1000)));
  }
  // Makes sure the pattern matched every reply; a lost or differently printed line would otherwise
  // shift the average unnoticed.
  ASSERT_EQ(kRequests, systemTrips.accepted) << system.out;
  const long average = CellLong("Test.Ping", 1, "avg_ms");
  std::printf("ping -6: avg %.3f ms (whole ms %u), min %u ms; module: avg %ld ms, min %ld ms\n",
              systemSum / kRequests, systemTrips.Average(), systemTrips.minimum, average,
              CellLong("Test.Ping", 1, "min_ms"));
  // Two averages of whole milliseconds, cut to whole numbers again, may differ by one without the
  // round trips being different.
  EXPECT_NEAR(static_cast<double>(systemTrips.Average()), static_cast<double>(average), 1.0) << system.out;
  EXPECT_GE(CellLong("Test.Ping", 1, "min_ms"), 20) << "linkdelay holds each direction 10 ms";
  EXPECT_EQ(kRequests, CellLong("Test.Ping", 1, "request_count"));
  EXPECT_EQ(server, Cell("Test.Ping", 1, "test"));
  EXPECT_NE(std::string::npos, Log().find("Ping tests succeeded 50"));
  EXPECT_EQ(std::string::npos, Log().find("Secondary")) << "the raw ICMPv6 series was answered";
}

// The system echo over ICMPv6 (datagram socket, hop limit, reports through
// the error queue) and the failures of both echoes.
TEST_F(PingTest, Ipv6SystemEchoAndFailures) {
  NetChain chain("q10b29b", With(kIpv6Only, {"--routers", "2", "--silent-server"}));
  SKIP_WITHOUT_CHAIN(chain);
  // Settles the way to router2, since the server would not answer.
  SettleIpv6(chain, chain.Address6("router2"));
  // The same 260 as in the IPv4 test: 4 bytes remain, the raw series fails and the system echo
  // takes over, with four answers.
  WriteConfig("[Test.Ping.1.1]\nServer=" + chain.Address6("router2") +
              "\nMaxDuration=2000\nPacketSize=260\nNumRequests=4\nTTL=5\n");
  CPingTestModule module;
  module.Select(1);
  TestRecord record;
  bool done = false;
  EXPECT_TRUE(chain.RunInside("client", [&] { done = RunOver(module, 1, platform::IpFamily::V6, &record); }));
  EXPECT_TRUE(done) << Log();
  EXPECT_NE(std::string::npos, Log().find("Ping tests succeeded 0")) << "260 & 0xFF = 4 bytes: WSAENOBUFS";
  EXPECT_NE(std::string::npos, Log().find("Secondary Ping tests succeeded 4"));
  EXPECT_EQ(4, CellLong("Test.Ping", 1, "request_count"));

  struct Case {
    const char* name;
    std::string config;
    std::uint32_t error;
  } const cases[] = {
      {"silent server", "Server=" + chain.Address6("server") + "\nMaxDuration=900\nPacketSize=16\nNumRequests=3\n",
       11010},
      // Hop limit 1 (system echo, 4-byte payload): the first router reports it exceeded.
      {"hop limit exceeded",
       "Server=" + chain.Address6("router2") + "\nMaxDuration=2000\nPacketSize=4\nNumRequests=2\nTTL=1\n", 11013},
      // The first router has no route on: it answers "no route to destination".
      {"no route past the first router", "Server=fd29:99::1\nMaxDuration=2000\nPacketSize=16\nNumRequests=2\n",
       11002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The module is the one used before, so each run has to take its settings from the
    // configuration as it stands at that moment.
    WriteConfig("[Test.Ping.1.1]\n" + c.config);
    // Cleared so that an error code from the case before cannot pass for this one's.
    record = TestRecord{};
    EXPECT_TRUE(chain.RunInside("client", [&] { done = RunOver(module, 1, platform::IpFamily::V6, &record); }));
    EXPECT_FALSE(done);
    EXPECT_EQ(static_cast<std::int32_t>(c.error), record.errorCode) << Log();
    EXPECT_EQ(static_cast<long>(c.error), CellLong("Test.Ping", 1, "status"));
    EXPECT_EQ(measure::StatusMessage(c.error), Cell("Test.Ping", 1, "status_message"));
    EXPECT_EQ(0, CellLong("Test.Ping", 1, "request_count"));
  }
  // The log runs over the whole test, so this asks for the line from at least one of the runs, not
  // from each.
  EXPECT_NE(std::string::npos, Log().find("DecodeResponse failed")) << "the raw echo saw the router's report";
}

// "AddressFamily" 6 on a line without IPv6: an error row for each way the
// family can be missing, and nothing sent over IPv4 instead.
TEST_F(PingTest, FamilyTheLineLacksGivesAnErrorRow) {
  // Built without a "--family" option, so the nodes have IPv4 addresses and the client has no
  // route for IPv6. The last case asks for the same name over IPv4 and must succeed, which proves
  // that the hosts file is in use and that the earlier failures are due to the family.
  NetChain chain("q10b29c", {"--net", "10.29", "--routers", "1"});
  SKIP_WITHOUT_CHAIN(chain);
  const std::string hosts = root.Join("hosts");
  ASSERT_TRUE(testsupport::WriteFile(hosts, chain.Address("server") + " v4only.q29.test\n"));
  using platform::IpFamily;
  struct Case {
    const char* name;
    std::string server;
    IpFamily family;
    std::uint32_t error;
  } const cases[] = {
      {"IPv6 literal, no IPv6 route", "fd29:1::2", IpFamily::V6, 10051},
      {"IPv4 literal asked over IPv6", chain.Address("server"), IpFamily::V6, 11004},
      {"name with only an IPv4 address", "v4only.q29.test", IpFamily::V6, 11001},
      {"IPv6 literal asked over IPv4", "fd29:1::2", IpFamily::V4, 11004},
      {"the name over IPv4", "v4only.q29.test", IpFamily::V4, 0},
  };
  // All cases share one configuration: case 0 becomes section "[Test.Ping.1.1]", case 4 becomes
  // "[Test.Ping.1.5]". The same number is the instance that RunOver asks for and the row it fills.
  std::string config;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    config += "[Test.Ping.1." + std::to_string(i + 1) + "]\nServer=" + cases[i].server +
              "\nMaxDuration=1500\nPacketSize=32\nNumRequests=3\n";
  }
  WriteConfig(config);
  CPingTestModule module;
  module.Select(1);
  TestRecord records[std::size(cases)];
  bool done[std::size(cases)] = {};
  // The runs just store their outcome. The skip must be issued in the test function itself, as
  // GTEST_SKIP returns from the function it stands in.
  if (!RunWithHosts(chain, hosts, [&] {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
          done[i] = RunOver(module, static_cast<int>(i + 1), cases[i].family, &records[i]);
        }
      })) {
    GTEST_SKIP() << "no private mount namespace for the hosts file";
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const int row = static_cast<int>(i + 1);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error == 0, done[i]) << Log();
    EXPECT_EQ(static_cast<std::int32_t>(c.error), records[i].errorCode);
    EXPECT_EQ(static_cast<long>(c.error), CellLong("Test.Ping", row, "status"));
    EXPECT_EQ(c.error == 0 ? "OK" : measure::StatusMessage(c.error), Cell("Test.Ping", row, "status_message"));
    // The row names the target as it was configured, even when no address could be had for it.
    EXPECT_EQ(c.server, Cell("Test.Ping", row, "test"));
    EXPECT_EQ(c.error == 0 ? 3 : 0, CellLong("Test.Ping", row, "request_count"));
    // The number of requests asked for is written even if none was sent, so a failed row reads 0
    // of 3.
    EXPECT_EQ(3, CellLong("Test.Ping", row, "total_request_count"));
  }
  const std::string log = Log();
  // The first and last place being the same means the phrase occurs at most once, hence no second
  // instance got as far as a series of echoes.
  EXPECT_EQ(log.find("Ping tests succeeded"), log.rfind("Ping tests succeeded"))
      << "only the IPv4 instance sent echoes";
}

// "AddressFamily=both" on a dual-stack line, through the test framework: a
// ping and a traceroute row for each family, marked with it, and the hops of
// each family's path.
TEST_F(PingTest, BothFamiliesOnADualStackLineGiveARowEach) {
  NetChain chain("q10b29d", {"--family", "dual", "--net", "10.29", "--routers", "2"});
  SKIP_WITHOUT_CHAIN(chain);
  const std::string hosts = root.Join("hosts");
  // One name on two lines, one per family, so that a look-up can yield either address.
  ASSERT_TRUE(testsupport::WriteFile(hosts, chain.Address("server") + " server.q29.test\n" +
                                                chain.Address6("server") + " server.q29.test\n"));
  SettleIpv6(chain, chain.Address6("server"));
  WriteConfig(
      "[Test.Ping.1.1]\nServer=server.q29.test\nMaxDuration=3000\nPacketSize=32\nNumRequests=3\nAddressFamily=both\n"
      "[Test.Traceroute.2.1]\nServer=server.q29.test\nMaxDuration=10000\nTTL=5\nPacketSize=24\n"
      "AddressFamily=both\n");
  // The modules are registered by pointer. Declared before the framework, they are destroyed after
  // it. The number given to Select is the first one in the section name: 1 for "Test.Ping.1.1" and
  // 2 for "Test.Traceroute.2.1".
  CPingTestModule ping;
  CTraceRouteModule trace;
  CTestFramework framework;
  ping.Select(1);
  trace.Select(2);
  framework.Register(&ping);
  framework.Register(&trace);
  bool ran = false, allDone = false;
  std::uint64_t sent = 0, received = 0;
  if (!RunWithHosts(chain, hosts, [&] { ran = framework.RunTests("isp-a", &sent, &received, &allDone); })) {
    GTEST_SKIP() << "no private mount namespace for the hosts file";
  }
  ASSERT_TRUE(ran);
  EXPECT_TRUE(allDone) << Log();
  // One configured instance yields two rows, IPv4 first and IPv6 second. The path has three hops
  // in both families: two routers and the server.
  for (int row : {1, 2}) {
    SCOPED_TRACE(row);
    const std::string family = row == 1 ? "4" : "6";
    EXPECT_EQ(family, Cell("Test.Ping", row, "ip_family"));
    EXPECT_EQ("server.q29.test", Cell("Test.Ping", row, "test"));
    EXPECT_EQ(0, CellLong("Test.Ping", row, "status"));
    EXPECT_EQ(3, CellLong("Test.Ping", row, "request_count"));
    EXPECT_EQ(family, Cell("Test.Traceroute", row, "ip_family"));
    EXPECT_EQ(0, CellLong("Test.Traceroute", row, "status"));
    EXPECT_EQ(3, CellLong("Test.Traceroute", row, "total_hops"));
  }
  // An empty status shows that there is no third row, so "both" gave exactly one per family.
  EXPECT_EQ("", Cell("Test.Ping", 3, "status"));
  // In the order of the detail rows: the three IPv4 hops come first, then the three IPv6 ones.
  const std::string hops[] = {chain.Address("router1"),  chain.Address("router2"),  chain.Address("server"),
                              chain.Address6("router1"), chain.Address6("router2"), chain.Address6("server")};
  for (int row = 1; row <= 6; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(hops[row - 1], Cell("Test.Traceroute_Detail", row, "ip_address"));
    EXPECT_EQ(row <= 3 ? "4" : "6", Cell("Test.Traceroute_Detail", row, "ip_family"));
    // The time to live starts again at 1 for the second family: row 3 gives 2 % 3 + 1 = 3, and row
    // 4 gives 3 % 3 + 1 = 1.
    EXPECT_EQ((row - 1) % 3 + 1, CellLong("Test.Traceroute_Detail", row, "ttl"));
  }
}

}  // namespace
