// Latency under load against the lab server on loopback: off, the test runs
// as before with no probe traffic; on, every phase has probes and every
// connection its kernel TCP figures.
#include <gtest/gtest.h>

#include "LabServer.h"
#include "LineGauge.h"

namespace {

using linegaugetest::LabServer;

TestParameters Params(const LabServer& server, bool latency) {
  TestParameters p(TestParameters::TCP, TestParameters::TIMEBOUNDED, TestParameters::NONE, TestParameters::ASIO,
                   "127.0.0.1", server.ControlPort(), server.TestPort(), 1, {0, 0}, 2, 1, 0);
  p.SetMeasureLatency(latency);
  return p;
}

TEST(LineGaugeLatency, OffMeasuresNothingAndOpensNoProbeConnections_Slow) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  EXPECT_FALSE(TestParameters().GetMeasureLatency());
  TestResults results(2);
  CCoravelLineGauge().DoTest(Params(server, false), results);
  EXPECT_FALSE(results.IsInError()) << results.GetErrorReason();
  EXPECT_FALSE(results.HasLatency());
  EXPECT_EQ(results.GetIdleLatency().count, 0);
  EXPECT_EQ(results.GetUploadTcpStats().connections, 0);
  EXPECT_EQ(results.GetDownloadTcpStats().connections, 0);
  // Each probe is a control connection the server records; off, only the test.
  ASSERT_TRUE(server.WaitForRecords(1, 5000));
  EXPECT_EQ(server.Records().size(), 1u);
}

TEST(LineGaugeLatency, OnProbesEveryPhaseAndSnapshotsEveryConnection_Slow) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(2);
  CCoravelLineGauge().DoTest(Params(server, true), results);
  EXPECT_FALSE(results.IsInError()) << results.GetErrorReason();
  ASSERT_TRUE(results.HasLatency());
  const LatencyStats idle = results.GetIdleLatency();
  const LatencyStats up = results.GetUploadLatency();
  const LatencyStats down = results.GetDownloadLatency();
  // 10 idle probes; each phase lasts about 3 s at one probe per 100 ms
  // (bounds loose for a busy machine).
  EXPECT_GE(idle.count, 5);
  EXPECT_LE(idle.count, 10);
  for (const LatencyStats* s : {&idle, &up, &down}) {
    EXPECT_GT(s->count, 0);
    EXPECT_LE(s->count, 60);
    EXPECT_GT(s->minMs, 0);
    EXPECT_LE(s->minMs, s->medianMs);
    EXPECT_LE(s->medianMs, s->p90Ms);
  }
  EXPECT_DOUBLE_EQ(results.GetUploadLatencyIncrease(), up.medianMs - idle.medianMs);
  EXPECT_DOUBLE_EQ(results.GetDownloadLatencyIncrease(), down.medianMs - idle.medianMs);
  for (const TcpPhaseStats& t : {results.GetUploadTcpStats(), results.GetDownloadTcpStats()}) {
    EXPECT_EQ(t.connections, 2);
    EXPECT_GT(t.srttMs, 0);
    EXPECT_GT(t.cwndSegments, 0);
    EXPECT_GT(t.deliveryRate, 0);
  }
  // A copy carries the figures.
  const TestResults copy(results);
  EXPECT_EQ(copy.GetUploadLatency().count, up.count);
  EXPECT_EQ(copy.GetDownloadTcpStats().connections, 2);
}

}  // namespace
