// The latency figures' arithmetic: round-trip summaries and the folding of
// the connections' TCP snapshots.
#include <gtest/gtest.h>

#include "LatencyProbe.h"

namespace {

using linegauge::CombineTcpStats;
using linegauge::SummariseRtt;

TEST(LineGaugeLatencySummary, CountMinMedianAndNinetiethPercentile) {
  struct Case {
    std::vector<double> samples;
    int count;
    double min, median, p90;
  };
  const Case cases[] = {
      {{}, 0, 0, 0, 0},
      {{7}, 1, 7, 7, 7},
      {{4, 2}, 2, 2, 3, 4},                               // even count: mean of the middle pair
      {{5, 1, 3}, 3, 1, 3, 5},                            // unsorted input
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 1, 5.5, 9},   // nearest rank: the 9th of 10
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100}, 11, 1, 6, 10},  // an outlier moves only the tail
  };
  for (const auto& c : cases) {
    const LatencyStats s = SummariseRtt(c.samples);
    EXPECT_EQ(s.count, c.count);
    EXPECT_DOUBLE_EQ(s.minMs, c.min);
    EXPECT_DOUBLE_EQ(s.medianMs, c.median);
    EXPECT_DOUBLE_EQ(s.p90Ms, c.p90);
  }
}

TEST(LineGaugeLatencySummary, TcpStatsMaximiseTimesSumCountsAndSkipMissingSnapshots) {
  TcpPhaseStats a;
  a.connections = 1;
  a.srttMs = 20;
  a.rttVarMs = 2;
  a.retransmits = 3;
  a.cwndSegments = 10;
  a.deliveryRate = 1000;
  TcpPhaseStats b = a;
  b.srttMs = 35;
  b.rttVarMs = 1;
  b.retransmits = 4;
  b.cwndSegments = 30;
  b.deliveryRate = 500;
  TcpPhaseStats missing;  // a session without a snapshot
  missing.srttMs = 999;
  const TcpPhaseStats t = CombineTcpStats({a, missing, b});
  EXPECT_EQ(t.connections, 2);
  EXPECT_DOUBLE_EQ(t.srttMs, 35);
  EXPECT_DOUBLE_EQ(t.rttVarMs, 2);
  EXPECT_EQ(t.retransmits, 7);
  EXPECT_EQ(t.cwndSegments, 40);
  EXPECT_EQ(t.deliveryRate, 1500);
  EXPECT_EQ(CombineTcpStats({}).connections, 0);
}

}  // namespace
