/*
 * Checks the traceroute module against real chains of network namespaces: routers that stay
 * silent, a server that never answers, a dropped reply pattern, and both address families. A test
 * builds a chain, writes a configuration section, selects the module and runs one instance on a
 * thread of the client. The result is then read back from the summary and detail tables and from
 * the test record. The first test needs no network and checks only the arithmetic of the wait per
 * probe.
 */
#include "agent/measure/CTraceRouteModule.h"

#include <gtest/gtest.h>

#include <sstream>

#include "MeasureFixture.h"
#include "NetChain.h"
#include "agent/measure/ModuleColumns.h"
#include "platform/clock.h"
#include "support/Process.h"

namespace {

using measuretest::MeasureFixture;
using measuretest::NetChain;

// The detail table takes one row per hop and the summary table one row per instance, so the row
// passed to Cell is a hop count in the first and an instance in the second.
const char* const kDetail = "Test.Traceroute_Detail";
const char* const kSummary = "Test.Traceroute";

// The wait per probe is what the duration leaves after 500 ms per hop, shared among three probes
// per hop and never below 100 ms. For 20000 ms and 30 hops that is (20000 - 15000) / 90 = 55,
// raised to 100. A ttl of 0 would make the divisor zero, so it has to be handled before the
// division.
TEST(TraceRouteBudgetTest, ProbeBudget) {
  struct Case {
    std::uint32_t maxDuration, ttl, budget;
  } const cases[] = {
      {20000, 30, 100},   // 55 raised to the minimum
      {60000, 10, 1833},  // (60000 - 5000) / 30
      {10000, 30, 100},   // the fixed part exceeds the duration: the minimum, not a wrapped figure
      {15000, 30, 100},   // nothing left
      {0, 0, 100},        // no hop is probed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.budget, CTraceRouteModule::ProbeBudget(c.maxDuration, c.ttl)) << c.maxDuration << "/" << c.ttl;
  }
}

class TraceRouteTest : public MeasureFixture {
 protected:
  // Runs one instance on the client's thread and returns what Run returned. If the namespace
  // cannot be entered, the expectation fails and the result stays false, so a caller's ASSERT_TRUE
  // stops the test as well.
  bool Trace(const NetChain& chain, CTraceRouteModule& module, int instance, TestRecord* record) {
    bool done = false;
    std::uint64_t sent = 0, received = 0;
    EXPECT_TRUE(chain.RunInside("client", [&] { done = module.Run(instance, &sent, &received, record); }));
    return done;
  }
  // Builds one instance's section as text ending in a newline, so sections can be joined to
  // configure several instances in one WriteConfig.
  static std::string Section(int instance, const std::string& server, int maxDuration, int ttl) {
    return "[Test.Traceroute.1." + std::to_string(instance) + "]\nServer=" + server +
           "\nMaxDuration=" + std::to_string(maxDuration) + "\nTTL=" + std::to_string(ttl) + "\nPacketSize=24\n";
  }
};

// Four routers, the second of which never reports an expired probe.
TEST_F(TraceRouteTest, HopsUpToTheDestinationAndPastASilentRouter) {
  NetChain chain("q10ta", {"--routers", "4", "--silent-router", "2"});
  SKIP_WITHOUT_CHAIN(chain);
  const std::string server = chain.Address("server");
  // A probe budget of (16000 - 4000) / 24 = 500 ms.
  WriteConfig(Section(1, server, 16000, 8) + Section(2, server, 16000, 8));
  CTraceRouteModule module;
  module.Select(1);
  TestRecord record;
  ASSERT_TRUE(Trace(chain, module, 1, &record)) << Log();

  // The count includes the destination: four routers and the server make five hops. The silent
  // router still takes its place as hop 2.
  EXPECT_EQ(5, CellLong(kSummary, 1, "total_hops"));
  EXPECT_EQ("OK", Cell(kSummary, 1, "status_message"));
  EXPECT_EQ(0, CellLong(kSummary, 1, "status"));
  EXPECT_EQ(3, CellLong(kSummary, 1, "packet_loss")) << "the silent router's three probes";
  // Five hops of three probes are 15 probes, and the 3 lost ones are 20 percent.
  EXPECT_EQ(20, CellLong(kSummary, 1, "packet_loss_pct"));
  EXPECT_EQ(19u, Cell(kSummary, 1, "gmt_time").size());

  // One entry per hop in path order. The empty one marks the silent router, whose address no reply
  // reveals, and selects the other set of checks below.
  const std::string expected[] = {chain.Address("router1"), "", chain.Address("router3"), chain.Address("router4"),
                                  server};
  for (int hop = 1; hop <= 5; ++hop) {
    SCOPED_TRACE(hop);
    const std::string& address = expected[hop - 1];
    EXPECT_EQ(hop, CellLong(kDetail, hop, "ttl"));
    EXPECT_EQ(address, Cell(kDetail, hop, "ip_address"));
    EXPECT_EQ(3, CellLong(kDetail, hop, "total_request_count"));
    if (address.empty()) {
      // request_count holds the probes that were answered, while total_request_count holds those
      // sent, so a silent hop shows 0 of 3.
      EXPECT_EQ(0, CellLong(kDetail, hop, "request_count"));
      EXPECT_EQ("", Cell(kDetail, hop, "domain_name"));
      EXPECT_EQ(10060, CellLong(kDetail, hop, "status")) << "the probes' last error";
      EXPECT_EQ(0, CellLong(kDetail, hop, "ping1_ms"));
      EXPECT_EQ(100, CellLong(kDetail, hop, "packet_loss_pct"));
    } else {
      EXPECT_EQ(3, CellLong(kDetail, hop, "request_count"));
      EXPECT_FALSE(Cell(kDetail, hop, "domain_name").empty());
      // A time of 0 marks a lost probe, so an answered one has to show at least 1 ms even on a
      // virtual link that replies much faster.
      EXPECT_GE(CellLong(kDetail, hop, "ping3_ms"), 1);
      EXPECT_EQ("OK", Cell(kDetail, hop, "status_message"));
    }
  }
  // The trace stops at the server although the ttl allows 8 hops, so no sixth detail row exists
  // yet.
  EXPECT_EQ("", Cell(kDetail, 6, "ttl"));
  EXPECT_GE(record.result[0].minimum, 1);
  EXPECT_LE(record.result[0].average, record.result[0].maximum);

  // Detail rows go on with the next instance and start again with a lower one.
  ASSERT_TRUE(Trace(chain, module, 2, &record));
  // Instance 1 filled rows 1 to 5, so the first hop of instance 2 lands in row 6.
  EXPECT_EQ(1, CellLong(kDetail, 6, "ttl"));
  ASSERT_TRUE(Trace(chain, module, 1, &record));
  EXPECT_EQ(1, CellLong(kDetail, 1, "ttl"));
}

// The server never answers here, so a trace ends by its hop limit, by its duration or without a
// probe. Each ending has its own status and message in the summary row.
TEST_F(TraceRouteTest, UnreachedDestinationBudgetAndHopLimit) {
  NetChain chain("q10tb", {"--routers", "4", "--silent-server"});
  SKIP_WITHOUT_CHAIN(chain);
  const std::string server = chain.Address("server");
  struct Case {
    const char* name;
    int maxDuration;
    int ttl;
    int hops;
    long status;
    const char* message;
  } const cases[] = {
      {"hop limit", 5000, 7, 7, 997, "Max hops reached before finding final host"},
      // 1000 ms is below the fixed part of 30 hops: each probe waits the
      // 100 ms minimum, and the silent hops spend the duration after a few
      // hops (how many depends on the machine: -1).
      {"budget spent", 1000, 30, -1, 996, "Timeout"},
      {"no hop", 5000, 0, 0, 0, "The operation completed successfully."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(Section(1, server, c.maxDuration, c.ttl));
    CTraceRouteModule module;
    module.Select(1);
    TestRecord record;
    const std::uint64_t start = platform::MonotonicMs();
    // Run returns true although the destination was not reached: the outcome is carried by the
    // status column, not by the return value.
    ASSERT_TRUE(Trace(chain, module, 1, &record));
    const std::uint64_t took = platform::MonotonicMs() - start;
    // A negative hop count means that only a range can be checked: at least one hop was tried, and
    // fewer than the ttl allows.
    if (c.hops >= 0) {
      EXPECT_EQ(c.hops, CellLong(kSummary, 1, "total_hops"));
    } else {
      EXPECT_GE(CellLong(kSummary, 1, "total_hops"), 1);
      EXPECT_LT(CellLong(kSummary, 1, "total_hops"), c.ttl);
    }
    EXPECT_EQ(c.status, CellLong(kSummary, 1, "status"));
    EXPECT_EQ(c.message, Cell(kSummary, 1, "status_message"));
    // With 1000 ms and 30 hops the fixed part is 15000 ms. An unsigned 32-bit subtraction would
    // wrap and give about 47.7 million ms per probe, which this limit would expose.
    EXPECT_LT(took, 30000u) << "bounded by the trace's budget, never a wrapped probe budget";
    if (c.ttl == 0) {
      // With no hop there is no reply to average, and the average has to come out as 0.
      EXPECT_EQ(0, record.result[0].average);
    }
  }
}

TEST_F(TraceRouteTest, RouterAnsweringOnlyTheSecondProbe) {
  NetChain chain("q10tc", {"--routers", "2"});
  SKIP_WITHOUT_CHAIN(chain);
  // Of every three time-exceeded reports router 1 drops the first, then of the two left the second.
  ASSERT_TRUE(chain.Exec("router1", {"iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "time-exceeded", "-m",
                                     "statistic", "--mode", "nth", "--every", "3", "--packet", "0", "-j", "DROP"}));
  ASSERT_TRUE(chain.Exec("router1", {"iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "time-exceeded", "-m",
                                     "statistic", "--mode", "nth", "--every", "2", "--packet", "1", "-j", "DROP"}));
  WriteConfig(Section(1, chain.Address("server"), 10000, 5));
  CTraceRouteModule module;
  module.Select(1);
  TestRecord record;
  ASSERT_TRUE(Trace(chain, module, 1, &record));
  EXPECT_EQ(chain.Address("router1"), Cell(kDetail, 1, "ip_address"));
  // Each time stays in the column of its own probe: the single reply belongs in ping2_ms and must
  // not move up to ping1_ms.
  EXPECT_EQ(0, CellLong(kDetail, 1, "ping1_ms"));
  EXPECT_GE(CellLong(kDetail, 1, "ping2_ms"), 1);
  EXPECT_EQ(0, CellLong(kDetail, 1, "ping3_ms"));
  EXPECT_EQ(1, CellLong(kDetail, 1, "request_count"));
  // Two of three probes lost are 66.67 percent, cut to 66 rather than rounded to 67.
  EXPECT_EQ(66, CellLong(kDetail, 1, "packet_loss_pct"));
  EXPECT_EQ(3, CellLong(kSummary, 1, "total_hops"));
}

// A server that cannot be resolved makes the run fail without a summary or detail row. This
// differs from a missing address family, which leaves a summary row with the error.
TEST_F(TraceRouteTest, UnresolvableServerWritesNothing) {
  NetChain chain("q10td", {"--routers", "1"});
  SKIP_WITHOUT_CHAIN(chain);
  WriteConfig(Section(1, "", 5000, 5));
  CTraceRouteModule module;
  module.Select(1);
  TestRecord record;
  EXPECT_FALSE(Trace(chain, module, 1, &record));
  EXPECT_EQ("", Cell(kSummary, 1, "total_hops"));
  EXPECT_EQ("", Cell(kDetail, 1, "ttl"));
}

// Over IPv6 as "AddressFamily" asks (row = instance).
bool TraceOver(const NetChain& chain, CTraceRouteModule& module, int instance, platform::IpFamily family,
               TestRecord* record) {
  // The pass fixes the family and the row for the next run, so it has to be set before Run. Trace
  // sets no pass and leaves the module's own choice in force.
  module.SetPass({instance, family, true});
  bool done = false;
  std::uint64_t sent = 0, received = 0;
  EXPECT_TRUE(chain.RunInside("client", [&] { done = module.Run(instance, &sent, &received, record); }));
  return done;
}

// Three routers on an IPv6-only chain, the second of which never reports an
// expired probe: the hop list is the one `traceroute -6 -n` finds.
TEST_F(TraceRouteTest, Ipv6HopsAreTheSystemTraceroutesPastASilentRouter) {
  NetChain chain("q10b29e", {"--family", "6", "--net", "10.29", "--routers", "3", "--silent-router", "2"});
  SKIP_WITHOUT_CHAIN(chain);
  const std::string server = chain.Address6("server");
  // Neighbour discovery on a fresh IPv6 chain can hold the first packets a
  // second, longer than a probe waits: one echo first settles the links.
  ASSERT_TRUE(chain.Exec("client", {"ping", "-6", "-n", "-c", "1", "-w", "5", server}));
  WriteConfig(Section(1, server, 16000, 8));
  CTraceRouteModule module;
  module.Select(1);
  TestRecord record;
  ASSERT_TRUE(TraceOver(chain, module, 1, platform::IpFamily::V6, &record)) << Log();

  // The limit of 8 hops equals the TTL configured above, so both traces may go equally far. One
  // probe per hop is enough, as only the addresses are compared.
  const testsupport::ProcessResult system = testsupport::Run(
      {"ip", "netns", "exec", chain.Namespace("client"), "traceroute", "-6", "-n", "-q", "1", "-w", "1", "-m", "8",
       server},
      {}, 60000);
  ASSERT_EQ(0, system.exitCode) << system.out << system.err;
  // " 1  fd29::2  0.071 ms" per hop after the heading; "*" for a silent one.
  std::vector<std::string> systemHops;
  std::istringstream lines(system.out);
  std::string line;
  // The first line is the heading and is read only to be dropped.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string hop, address;
    // A line with fewer than two words is skipped. The asterisk becomes an empty string because
    // that is what the detail table holds for a silent hop, so the two lists can be compared
    // directly.
    if (fields >> hop >> address) systemHops.push_back(address == "*" ? "" : address);
  }
  std::vector<std::string> hops;
  for (int hop = 1; hop <= CellLong(kSummary, 1, "total_hops"); ++hop) hops.push_back(Cell(kDetail, hop, "ip_address"));
  EXPECT_EQ(systemHops, hops) << system.out;
  // The chain's own addresses are a second yardstick, so the test does not rest on the system tool
  // alone.
  EXPECT_EQ((std::vector<std::string>{chain.Address6("router1"), "", chain.Address6("router3"), server}), hops);

  EXPECT_EQ(0, CellLong(kSummary, 1, "status"));
  EXPECT_EQ(3, CellLong(kSummary, 1, "packet_loss")) << "the silent router's three probes";
  for (int hop = 1; hop <= 4; ++hop) {
    SCOPED_TRACE(hop);
    EXPECT_EQ("6", Cell(kDetail, hop, "ip_family"));
    EXPECT_EQ(hop == 2 ? 0 : 3, CellLong(kDetail, hop, "request_count"));
    EXPECT_EQ(hop == 2 ? 10060 : 0, CellLong(kDetail, hop, "status"));
    // No reverse name on the chain: the name column holds the address.
    EXPECT_EQ(hops[hop - 1], Cell(kDetail, hop, "domain_name"));
  }
  EXPECT_GE(record.result[0].minimum, 1);
}

// "AddressFamily" set and the line lacks the family: a summary row with the
// error and no hop probed.
TEST_F(TraceRouteTest, FamilyTheLineLacksGivesAnErrorRow) {
  NetChain chain("q10b29f", {"--net", "10.29", "--routers", "1"});
  SKIP_WITHOUT_CHAIN(chain);
  using platform::IpFamily;
  // A missing route gives 10051, while a literal of the wrong family gives 11004 in both
  // directions. The server is a std::string because one address is known only once the chain is
  // up.
  struct Case {
    const char* name;
    std::string server;
    IpFamily family;
    long error;
  } const cases[] = {
      {"IPv6 literal, no IPv6 route", "fd29:1::2", IpFamily::V6, 10051},
      {"IPv4 literal asked over IPv6", chain.Address("server"), IpFamily::V6, 11004},
      {"IPv6 literal asked over IPv4", "fd29:1::2", IpFamily::V4, 11004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(Section(1, c.server, 5000, 5));
    CTraceRouteModule module;
    module.Select(1);
    TestRecord record;
    // Run returns false here and still writes the summary row. The same error code has to appear
    // in the record and in the status column.
    EXPECT_FALSE(TraceOver(chain, module, 1, c.family, &record));
    EXPECT_EQ(c.error, record.errorCode);
    EXPECT_EQ(c.error, CellLong(kSummary, 1, "status"));
    EXPECT_EQ(measure::StatusMessage(static_cast<std::uint32_t>(c.error)), Cell(kSummary, 1, "status_message"));
    EXPECT_EQ(c.server, Cell(kSummary, 1, "test"));
    EXPECT_EQ(0, CellLong(kSummary, 1, "total_hops"));
    EXPECT_EQ("", Cell(kDetail, 1, "ttl")) << "no hop was probed";
  }
}

}  // namespace
