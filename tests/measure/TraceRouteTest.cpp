#include "agent/measure/CTraceRouteModule.h"

#include <gtest/gtest.h>

#include "MeasureFixture.h"
#include "NetChain.h"
#include "platform/clock.h"

namespace {

using measuretest::MeasureFixture;
using measuretest::NetChain;

const char* const kDetail = "Test.Traceroute_Detail";
const char* const kSummary = "Test.Traceroute";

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
  bool Trace(const NetChain& chain, CTraceRouteModule& module, int instance, TestRecord* record) {
    bool done = false;
    std::uint64_t sent = 0, received = 0;
    EXPECT_TRUE(chain.RunInside("client", [&] { done = module.Run(instance, &sent, &received, record); }));
    return done;
  }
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

  EXPECT_EQ(5, CellLong(kSummary, 1, "total_hops"));
  EXPECT_EQ("OK", Cell(kSummary, 1, "status_message"));
  EXPECT_EQ(0, CellLong(kSummary, 1, "status"));
  EXPECT_EQ(3, CellLong(kSummary, 1, "packet_loss")) << "the silent router's three probes";
  EXPECT_EQ(20, CellLong(kSummary, 1, "packet_loss_pct"));
  EXPECT_EQ(19u, Cell(kSummary, 1, "gmt_time").size());

  const std::string expected[] = {chain.Address("router1"), "", chain.Address("router3"), chain.Address("router4"),
                                  server};
  for (int hop = 1; hop <= 5; ++hop) {
    SCOPED_TRACE(hop);
    const std::string& address = expected[hop - 1];
    EXPECT_EQ(hop, CellLong(kDetail, hop, "ttl"));
    EXPECT_EQ(address, Cell(kDetail, hop, "ip_address"));
    EXPECT_EQ(3, CellLong(kDetail, hop, "total_request_count"));
    if (address.empty()) {
      EXPECT_EQ(0, CellLong(kDetail, hop, "request_count"));
      EXPECT_EQ("", Cell(kDetail, hop, "domain_name"));
      EXPECT_EQ(10060, CellLong(kDetail, hop, "status")) << "the probes' last error";
      EXPECT_EQ(0, CellLong(kDetail, hop, "ping1_ms"));
      EXPECT_EQ(100, CellLong(kDetail, hop, "packet_loss_pct"));
    } else {
      EXPECT_EQ(3, CellLong(kDetail, hop, "request_count"));
      EXPECT_FALSE(Cell(kDetail, hop, "domain_name").empty());
      EXPECT_GE(CellLong(kDetail, hop, "ping3_ms"), 1);
      EXPECT_EQ("OK", Cell(kDetail, hop, "status_message"));
    }
  }
  EXPECT_EQ("", Cell(kDetail, 6, "ttl"));
  EXPECT_GE(record.result[0].minimum, 1);
  EXPECT_LE(record.result[0].average, record.result[0].maximum);

  // Detail rows go on with the next instance and start again with a lower one.
  ASSERT_TRUE(Trace(chain, module, 2, &record));
  EXPECT_EQ(1, CellLong(kDetail, 6, "ttl"));
  ASSERT_TRUE(Trace(chain, module, 1, &record));
  EXPECT_EQ(1, CellLong(kDetail, 1, "ttl"));
}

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
    ASSERT_TRUE(Trace(chain, module, 1, &record));
    const std::uint64_t took = platform::MonotonicMs() - start;
    if (c.hops >= 0) {
      EXPECT_EQ(c.hops, CellLong(kSummary, 1, "total_hops"));
    } else {
      EXPECT_GE(CellLong(kSummary, 1, "total_hops"), 1);
      EXPECT_LT(CellLong(kSummary, 1, "total_hops"), c.ttl);
    }
    EXPECT_EQ(c.status, CellLong(kSummary, 1, "status"));
    EXPECT_EQ(c.message, Cell(kSummary, 1, "status_message"));
    EXPECT_LT(took, 30000u) << "bounded by the trace's budget, never a wrapped probe budget";
    if (c.ttl == 0) {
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
  EXPECT_EQ(0, CellLong(kDetail, 1, "ping1_ms"));
  EXPECT_GE(CellLong(kDetail, 1, "ping2_ms"), 1);
  EXPECT_EQ(0, CellLong(kDetail, 1, "ping3_ms"));
  EXPECT_EQ(1, CellLong(kDetail, 1, "request_count"));
  EXPECT_EQ(66, CellLong(kDetail, 1, "packet_loss_pct"));
  EXPECT_EQ(3, CellLong(kSummary, 1, "total_hops"));
}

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

}  // namespace
