// The line speed module against the lab speed-test server on loopback: the
// columns of success and failure rows, the attempts over the server list,
// detail rows, the last speed in the settings, and figures beyond 32 bits.
#include "agent/measure/CLineSpeedTestModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "LabServer.h"
#include "MeasureFixture.h"
#include "NetChain.h"
#include "ThreadHosts.h"
#include "agent/measure/CTestFramework.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/measure/SpeedHistory.h"
#include "agent/server/DatabasePost.h"
#include "platform/text.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

using linegaugetest::LabServer;
using Clock = std::chrono::steady_clock;

class LineSpeedModule : public measuretest::MeasureFixture {
 protected:
  void SetUp() override {
    MeasureFixture::SetUp();
    CRegHelper().DeleteValue(kAgentKey, CLineSpeedTestModule::kLastSpeedbps);
    ResultsStore().SetCommonText("agent_id", u"A-17", kCommonText, 0);
  }

  // Instance 1 of "Test.Speed" with the given keys after the common ones.
  void Configure(const LabServer& server, const std::string& servers, const std::string& extra,
                 const std::string& socketType = "ASIO") {
    WriteConfig("[Test.Speed.1]\nMaxDuration=60\nSpeedTestType=lab\nNetworkType=TCP\nTestType=BYTEBOUNDED\n"
                "TestSignature=NONE\nSocketType=" + socketType + "\nNegotiationSocket=" +
                server.ControlPort() + "\nTestSocket=" + server.TestPort() +
                "\nTestDuration=400000\nTestConnections=2\nTestCaptureInterval=100000\nTestTimeout=10\n"
                "NegotiationTimeout=10\n" + servers + extra);
  }

  bool RunInstance(int instance, std::uint64_t* sent = nullptr, std::uint64_t* received = nullptr,
                   TestRecord* record = nullptr) {
    std::uint64_t s = 0, r = 0;
    TestRecord rec{};
    const bool done = module.Run(instance, &s, &r, &rec);
    if (sent) *sent = s;
    if (received) *received = r;
    if (record) *record = rec;
    return done;
  }

  static std::string SpeedCell(int row, const char* column) { return Cell(CLineSpeedTestModule::kName, row, column); }
  static long long SpeedInt(int row, const char* column) {
    const std::string text = SpeedCell(row, column);
    return text.empty() ? 0 : std::stoll(text);
  }

  static std::vector<std::uint8_t> LastSpeedValue(platform::RegType* type) {
    std::vector<std::uint8_t> data;
    CRegHelper().GetRaw(kAgentKey, CLineSpeedTestModule::kLastSpeedbps, &data, type);
    return data;
  }

  CLineSpeedTestModule module;
};

TEST_F(LineSpeedModule, SuccessRowDetailRowsAndLastSpeed) {
  LabServer server({"--load", "7"});
  ASSERT_TRUE(server.Started()) << server.Output();
  Configure(server, "NumServers=1\nServerAddress1=127.0.0.1\n",
            "MaxRetries=3\nDetailResults=1\nTheoreticalMaxSpeed=5000000\nDBEntry1=server:london\n");
  ResultsStore().SetResult(CLineSpeedTestModule::kName, 1, "gmt_time", u"2026-01-02 03:04:05", false);

  std::uint64_t sent = 0, received = 0;
  TestRecord record{};
  ASSERT_TRUE(RunInstance(1, &sent, &received, &record)) << Log();

  EXPECT_EQ(SpeedCell(1, "speed_test_type"), "lab");
  EXPECT_EQ(SpeedCell(1, "network"), "TCP");
  EXPECT_EQ(SpeedCell(1, "test_boundary"), "byte");
  EXPECT_EQ(SpeedCell(1, "signature"), "NONE");
  EXPECT_EQ(SpeedCell(1, "port"), server.TestPort());
  EXPECT_EQ(SpeedInt(1, "connection_count"), 2);
  EXPECT_EQ(SpeedInt(1, "collection_interval"), 100000);
  EXPECT_EQ(SpeedInt(1, "attempt"), 1);
  EXPECT_EQ(SpeedCell(1, "test"), "127.0.0.1");
  EXPECT_GE(SpeedInt(1, "bytes_up"), 800000);
  EXPECT_GE(SpeedInt(1, "bytes_down"), 800000);
  EXPECT_GE(SpeedInt(1, "time_taken_up_ms"), 0);
  EXPECT_GE(SpeedInt(1, "time_taken_down_ms"), 0);
  for (const char* side : {"up", "down"}) {
    const std::string s = side;
    EXPECT_GT(SpeedInt(1, ("min_bps_" + s).c_str()), 0) << side;
    EXPECT_LE(SpeedInt(1, ("min_bps_" + s).c_str()), SpeedInt(1, ("avg_bps_" + s).c_str())) << side;
    EXPECT_LE(SpeedInt(1, ("avg_bps_" + s).c_str()), SpeedInt(1, ("max_bps_" + s).c_str())) << side;
  }
  EXPECT_EQ(SpeedCell(1, "status"), "0");
  EXPECT_EQ(SpeedCell(1, "status_message"), "OK");
  EXPECT_EQ(SpeedInt(1, "server_load"), 7);
  EXPECT_EQ(SpeedInt(1, "requested_bw"), 5000000);  // no last speed yet: the configured one
  EXPECT_FALSE(SpeedCell(1, "gmt_time").empty());
  EXPECT_FALSE(SpeedCell(1, "local_time").empty());
  EXPECT_EQ(SpeedCell(1, "agent_id"), "A-17");
  // Row 1 gets the "DBEntry" pairs from the framework, not from the module.
  EXPECT_EQ(SpeedCell(1, "server"), "");

  // The counters (what the sockets moved: the measured bytes, the control
  // dialogue and whatever the bound left out) and the record.
  EXPECT_GT(sent, static_cast<std::uint64_t>(SpeedInt(1, "bytes_up")));
  EXPECT_GT(received, static_cast<std::uint64_t>(SpeedInt(1, "bytes_down")));
  EXPECT_EQ(record.errorCode, 0);
  EXPECT_EQ(record.result[0].minimum, static_cast<double>(SpeedInt(1, "min_bps_down")));
  EXPECT_EQ(record.result[0].maximum, static_cast<double>(SpeedInt(1, "max_bps_down")));
  EXPECT_EQ(record.result[0].average, static_cast<double>(SpeedInt(1, "avg_bps_down")));
  EXPECT_EQ(record.result[1].average, 0.0);

  // Detail rows: download intervals first, then upload, each numbered from 1,
  // stamped with the time of the instance's row.
  const std::string detail = CLineSpeedTestModule::kDetailTable;
  const std::string gmt = SpeedCell(1, "gmt_time");
  int row = 1;
  long long downBytes = 0;
  for (const char* direction : {"down", "up"}) {
    int period = 1;
    for (; Cell(detail, row, "direction") == direction; ++row, ++period) {
      EXPECT_EQ(CellLong(detail, row, "period"), period);
      EXPECT_EQ(Cell(detail, row, "gmt_time"), gmt);
      EXPECT_EQ(Cell(detail, row, "agent_id"), "A-17");
      EXPECT_GE(CellLong(detail, row, "time_taken_ms"), 0);
      EXPECT_GT(CellLong(detail, row, "speed"), 0);
      if (std::string(direction) == "down") downBytes += CellLong(detail, row, "bytes");
    }
    EXPECT_GE(period, 3) << direction << ": about 4 intervals of 100,000 bytes per connection";
  }
  EXPECT_EQ(Cell(detail, row, "direction"), "");
  EXPECT_EQ(downBytes, SpeedInt(1, "bytes_down"));

  // The last speed: REG_QWORD with the maximum download speed, its text form,
  // and the expected speed of the next run.
  platform::RegType type{};
  const auto value = LastSpeedValue(&type);
  ASSERT_EQ(value.size(), 8u);
  EXPECT_EQ(type, platform::RegType::Qword);
  std::int64_t stored = 0;
  std::memcpy(&stored, value.data(), 8);
  const long long maxDown = SpeedInt(1, "max_bps_down");
  EXPECT_EQ(stored, maxDown);
  std::string mbs;
  ASSERT_TRUE(Settings().GetString("LastSpeedMbs", &mbs));
  EXPECT_EQ(mbs, platform::Format("%2.2f", static_cast<double>(maxDown) / 1e6));
  std::string lastTest;
  EXPECT_TRUE(Settings().GetString("LastTest", &lastTest));
  EXPECT_FALSE(lastTest.empty());

  // A new test set (instance 1 again) starts at row 1 and hands the last speed on.
  ASSERT_TRUE(RunInstance(1));
  EXPECT_EQ(SpeedInt(1, "requested_bw"), maxDown);
  EXPECT_EQ(SpeedCell(2, "attempt"), "");
}

TEST_F(LineSpeedModule, OldDwordLastSpeedIsTheExpectedSpeed) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  Configure(server, "NumServers=1\nServerAddress1=127.0.0.1\n", "MaxRetries=1\nTheoreticalMaxSpeed=5000000\n");
  ASSERT_EQ(S_OK, CRegHelper().SetDWORD(kAgentKey, CLineSpeedTestModule::kLastSpeedbps, 7654321));
  ASSERT_TRUE(RunInstance(1));
  EXPECT_EQ(SpeedInt(1, "requested_bw"), 7654321);
  platform::RegType type{};
  EXPECT_EQ(LastSpeedValue(&type).size(), 8u);  // rewritten as REG_QWORD
  EXPECT_EQ(type, platform::RegType::Qword);
}

TEST_F(LineSpeedModule, FailedAttemptThenSuccessOnTheNextServer) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  // Nothing listens on 127.0.0.2: the first attempt is refused.
  Configure(server, "NumServers=2\nServerAddress1=127.0.0.2\nServerAddress2=127.0.0.1\n",
            "MaxRetries=3\nRetryDelaySec=0\nDBEntry1=server:london\nDBEntry2=nocolon\nDBEntry3=site:lab\n");
  TestRecord record{};
  ASSERT_TRUE(RunInstance(1, nullptr, nullptr, &record));
  EXPECT_EQ(record.errorCode, 0);
  // Row 1: the failed attempt, with the library's code and reason and no speeds.
  EXPECT_EQ(SpeedInt(1, "attempt"), 1);
  EXPECT_EQ(SpeedCell(1, "test"), "127.0.0.2");
  EXPECT_EQ(SpeedInt(1, "status"), 10061);
  EXPECT_EQ(SpeedCell(1, "status_message"),
            "No connection could be made because the target machine actively refused it.");
  for (const char* column : {"min_bps_up", "max_bps_up", "avg_bps_up", "min_bps_down", "max_bps_down",
                             "avg_bps_down", "bytes_up", "bytes_down", "server_load"})
    EXPECT_EQ(SpeedCell(1, column), "0") << column;
  EXPECT_EQ(SpeedCell(1, "network"), "TCP");
  EXPECT_EQ(SpeedCell(1, "agent_id"), "A-17");
  EXPECT_FALSE(SpeedCell(1, "gmt_time").empty());
  // Row 2: the success, with the "DBEntry" pairs (a pair without ":" is skipped).
  EXPECT_EQ(SpeedInt(2, "attempt"), 2);
  EXPECT_EQ(SpeedCell(2, "test"), "127.0.0.1");
  EXPECT_EQ(SpeedCell(2, "status_message"), "OK");
  EXPECT_EQ(SpeedCell(2, "server"), "london");
  EXPECT_EQ(SpeedCell(2, "site"), "lab");
  EXPECT_NE(Log().find("Line Speed Test Failure : attempt 1;"), std::string::npos) << Log();
  // The tray hears of the second attempt.
  bool told = false;
  for (const auto& message : Sent()) told = told || message.rfind(u"TEST_STATUS ", 0) == 0;
  EXPECT_TRUE(told);
}

TEST_F(LineSpeedModule, FailingServersAreTriedInTurnWithAPauseAtEachWrap) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  Configure(server, "NumServers=3\nServerAddress1=127.0.0.2\nServerAddress2=127.0.0.3\nServerAddress3=127.0.0.4\n",
            "MaxRetries=5\nRetryDelaySec=3\nSchedRetryBytes=0\n");
  TestRecord record{};
  const auto start = Clock::now();
  EXPECT_FALSE(RunInstance(1, nullptr, nullptr, &record));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const char* expected[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.2", "127.0.0.3"};
  for (int row = 1; row <= 5; ++row) {
    EXPECT_EQ(SpeedCell(row, "test"), expected[row - 1]) << row;
    EXPECT_EQ(SpeedInt(row, "attempt"), row);
    EXPECT_EQ(SpeedInt(row, "status"), 10061);
  }
  EXPECT_EQ(SpeedCell(6, "attempt"), "");
  EXPECT_EQ(record.errorCode, 10061);
  EXPECT_GE(seconds, 3.0);  // one wrap after the third server
  EXPECT_LT(seconds, 6.0);  // and no pause after attempt 5 (server 2)
  const auto sent = Sent();
  const long messages = std::count_if(sent.begin(), sent.end(), [](const std::u16string& m) {
    return m.rfind(u"TEST_STATUS ", 0) == 0;
  });
  EXPECT_EQ(messages, 4);  // before every attempt after the first
}

TEST_F(LineSpeedModule, NoAttemptWithoutServersOrRetries) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  for (const std::string& keys : {std::string("NumServers=0\nMaxRetries=3\n"),
                                  std::string("NumServers=1\nServerAddress1=127.0.0.1\nMaxRetries=0\n")}) {
    SCOPED_TRACE(keys);
    Configure(server, keys, "");
    std::uint64_t sent = 1, received = 1;
    EXPECT_FALSE(RunInstance(1, &sent, &received));
    EXPECT_EQ(sent + received, 0u);
    EXPECT_EQ(SpeedCell(1, "attempt"), "");
  }
  EXPECT_TRUE(server.Records().empty());
}

TEST_F(LineSpeedModule, ParametersTheLibraryRefusesEndTheAttempt) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  for (const char* socket : {"DIRECT", "BOGUS"}) {
    SCOPED_TRACE(socket);
    ResultsStore().ClearTable("");
    Configure(server, "NumServers=1\nServerAddress1=127.0.0.1\n", "MaxRetries=1\nSchedRetryBytes=0\n", socket);
    TestRecord record{};
    EXPECT_FALSE(RunInstance(1, nullptr, nullptr, &record));
    EXPECT_EQ(record.errorCode, -3006);
    EXPECT_EQ(SpeedInt(1, "status"), -3006);
    EXPECT_EQ(SpeedCell(1, "status_message"), "Unsupported Socket Type");
  }
  EXPECT_TRUE(server.Records().empty());
}

// Figures beyond 32 bits reach the columns exactly: the upload from a results
// line of 48 Gbit/s, the download from a fast loopback test.
TEST_F(LineSpeedModule, MultiGigabitFiguresAreExact) {
  LabServer server({"--results-line", "Results>1 Set>1 BytesReceived>6000000000 TimeRun>1000 NetStats>0"});
  ASSERT_TRUE(server.Started()) << server.Output();
  WriteConfig("[Test.Speed.1]\nMaxDuration=60\nNetworkType=TCP\nTestType=TIMEBOUNDED\nSocketType=ASIO\n"
              "NumServers=1\nServerAddress1=127.0.0.1\nNegotiationSocket=" + server.ControlPort() +
              "\nTestSocket=" + server.TestPort() +
              "\nTestDuration=2\nTestConnections=4\nTestCaptureInterval=1\nTestTimeout=20\nNegotiationTimeout=20\n"
              "MaxRetries=1\n");
  TestRecord record{};
  ASSERT_TRUE(RunInstance(1, nullptr, nullptr, &record)) << SpeedCell(1, "status_message");
  EXPECT_EQ(SpeedCell(1, "avg_bps_up"), "48000000000");
  EXPECT_EQ(SpeedCell(1, "bytes_up"), "6000000000");
  const long long average = SpeedInt(1, "avg_bps_down");
  EXPECT_GT(average, static_cast<long long>(INT32_MAX)) << "loopback download of 4 connections";
  EXPECT_EQ(static_cast<double>(average), record.result[0].average);
}

// Upload figures of three server intervals of different speeds (8, 24 and
// 16 Mbit/s): minimum, maximum and average each from their own rule.
TEST_F(LineSpeedModule, UploadFiguresOfSeveralIntervals) {
  LabServer server({"--results-line", "Results>1 Set>3 BytesReceived>1000000 TimeRun>1000 BytesReceived>3000000 "
                                      "TimeRun>1000 BytesReceived>2000000 TimeRun>1000 NetStats>0"});
  ASSERT_TRUE(server.Started()) << server.Output();
  Configure(server, "NumServers=1\nServerAddress1=127.0.0.1\n", "MaxRetries=1\n");
  std::uint64_t sent = 0;
  ASSERT_TRUE(RunInstance(1, &sent)) << SpeedCell(1, "status_message");
  EXPECT_EQ(SpeedInt(1, "min_bps_up"), 8000000);
  EXPECT_EQ(SpeedInt(1, "max_bps_up"), 24000000);
  EXPECT_EQ(SpeedInt(1, "avg_bps_up"), 16000000);
  EXPECT_EQ(SpeedInt(1, "bytes_up"), 6000000);
  // The cap is charged what the client's sockets moved, which the server
  // read to the last byte (the control connection's few dozen bytes on top),
  // not what the server's results line claims.
  ASSERT_TRUE(server.WaitForRecords(1, 5000));
  std::smatch read;
  ASSERT_TRUE(std::regex_search(server.Records()[0], read, std::regex(R"("upload_bytes":(\d+))")));
  const std::uint64_t uploaded = std::stoull(read[1]);
  EXPECT_GE(sent, uploaded);
  EXPECT_LT(sent, uploaded + 1000);
}

// A stop must not wait out a stalled test, its retries and the pause between them.
TEST_F(LineSpeedModule, CancelAbortsTheRunningAttemptAndEndsTheInstance) {
  LabServer server({"--fault", "stall-upload"});
  ASSERT_TRUE(server.Started()) << server.Output();
  // The stalled upload fills the socket buffers: bytes that count against
  // "SchedRetryBytes", set above them here.
  Configure(server, "NumServers=1\nServerAddress1=127.0.0.1\n",
            "MaxRetries=3\nRetryDelaySec=60\nSchedRetryBytes=2000000000\n");

  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    module.Cancel();
  });
  const auto start = Clock::now();
  TestRecord record{};
  EXPECT_FALSE(RunInstance(1, nullptr, nullptr, &record));
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  canceller.join();

  // Without the abort: a 10 s stall, then a 60 s pause and two more attempts.
  EXPECT_LT(took, 9) << Log();
  EXPECT_EQ(SpeedInt(1, "attempt"), 1);
  EXPECT_EQ(SpeedCell(1, "status"), "-3011");
  EXPECT_EQ(SpeedCell(2, "attempt"), "") << "no attempt after the cancel";
  EXPECT_EQ(record.errorCode, -3011);
}

// The server's host name with the DNS server silent (the chain's server drops
// every datagram): the look-up ends with the connection time-out (5 s) as a
// negotiation time-out, not with the resolver's own time-outs of 5 s per try;
// with latency under load the probe's look-up of the same name adds its own.
TEST_F(LineSpeedModule, NameLookupEndsWithTheConnectionTimeout) {
  measuretest::NetChain chain("q28ls", {"--routers", "1", "--silent-server"});
  SKIP_WITHOUT_CHAIN(chain);
  const std::string resolvConf = root.Join("resolv.conf");
  ASSERT_TRUE(testsupport::WriteFile(resolvConf, "nameserver " + chain.Address("server") +
                                                     "\noptions timeout:5 attempts:2\n"));
  struct Case {
    const char* latency;
    double seconds;  // the look-ups' waits
  } const cases[] = {{"0", 5.0}, {"1", 10.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("LatencyUnderLoad=") + c.latency);
    ResultsStore().ClearTable(CLineSpeedTestModule::kName);
    WriteConfig(std::string("[Test.Speed.1]\nSpeedTestType=lab\nNetworkType=TCP\nTestType=TIMEBOUNDED\n"
                            "TestSignature=NONE\nSocketType=ASIO\nNegotiationSocket=5000\nTestSocket=5001\n"
                            "TestDuration=1\nTestConnections=2\nTestCaptureInterval=1\nTestTimeout=10\n"
                            "NegotiationTimeout=10\nMaxRetries=1\nRetryDelaySec=0\nNumServers=1\n"
                            "ServerAddress1=silent-dns.q28.test\nLatencyUnderLoad=") +
                c.latency + "\n");
    TestRecord record{};
    bool done = true, mounted = false;
    double seconds = 0;
    ASSERT_TRUE(chain.RunWithResolver("client", resolvConf, &mounted, [&] {
      const auto start = Clock::now();
      done = RunInstance(1, nullptr, nullptr, &record);
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }));
    if (!mounted) GTEST_SKIP() << "no private mount namespace for the resolver configuration";
    EXPECT_FALSE(done);
    EXPECT_EQ(SpeedInt(1, "status"), -3002) << Log();
    EXPECT_EQ(SpeedCell(1, "status_message"), "Client Negotiation Timeout");
    EXPECT_EQ(SpeedCell(1, "test"), "silent-dns.q28.test");
    EXPECT_EQ(record.errorCode, -3002);
    EXPECT_GE(seconds, c.seconds - 0.1);
    EXPECT_LT(seconds, c.seconds + 1.0) << "the resolver's time-outs are 5 s per try";
  }
}

}  // namespace

namespace {

class LineSpeedLatency : public LineSpeedModule {
 protected:
  // Time-bounded, so that each phase lasts long enough for probes (about 3 s).
  void ConfigureTimed(const LabServer& server, const std::string& extra) {
    WriteConfig("[Test.Speed.1]\nMaxDuration=60\nSpeedTestType=lab\nNetworkType=TCP\nTestType=TIMEBOUNDED\n"
                "TestSignature=NONE\nSocketType=ASIO\nNegotiationSocket=" + server.ControlPort() +
                "\nTestSocket=" + server.TestPort() +
                "\nTestDuration=1\nTestConnections=2\nTestCaptureInterval=1\nTestTimeout=10\nNegotiationTimeout=10\n"
                "MaxRetries=3\nRetryDelaySec=0\nNumServers=2\nServerAddress1=127.0.0.2\nServerAddress2=127.0.0.1\n" +
                extra);
  }
  static std::string LatencyCell(int row, const char* column) {
    return Cell(CLineSpeedTestModule::kLatencyTable, row, column);
  }
};

TEST_F(LineSpeedLatency, OffWritesNoLatencyTable_Slow) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  for (const std::string extra : {"", "LatencyUnderLoad=0\n", "LatencyUnderLoad=2\n"}) {
    ResultsStore().ClearTable(CLineSpeedTestModule::kName);
    ConfigureTimed(server, extra);
    ASSERT_TRUE(RunInstance(1)) << Log();
    EXPECT_EQ(SpeedCell(2, "status_message"), "OK") << extra;
    EXPECT_EQ(ResultsStore().RowCount(CLineSpeedTestModule::kLatencyTable), 0) << extra;
    EXPECT_EQ(ResultsStore().BuildPostBody().find(CLineSpeedTestModule::kLatencyTable), std::string::npos) << extra;
  }
}

TEST_F(LineSpeedLatency, OnWritesOneRowPerAttemptJoinedToTheSpeedRow_Slow) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  ConfigureTimed(server, "LatencyUnderLoad=1\n");
  ASSERT_TRUE(RunInstance(1)) << Log();
  const char* table = CLineSpeedTestModule::kLatencyTable;
  ASSERT_EQ(ResultsStore().RowCount(table), 2);
  for (int row = 1; row <= 2; ++row) {
    EXPECT_EQ(CellLong(table, row, "attempt"), SpeedInt(row, "attempt")) << row;
    EXPECT_FALSE(LatencyCell(row, "gmt_time").empty()) << row;
    EXPECT_EQ(LatencyCell(row, "gmt_time"), SpeedCell(row, "gmt_time")) << row;
    EXPECT_EQ(LatencyCell(row, "agent_id"), "A-17") << row;
  }
  // Attempt 1 was refused: no probe reached a server, no connection existed.
  for (const char* column : {"idle_count", "up_count", "down_count", "up_tcp_connections", "down_tcp_connections"})
    EXPECT_EQ(CellLong(table, 1, column), 0) << column;
  // Attempt 2 measured every phase and both connections.
  for (const char* column : {"idle_count", "up_count", "down_count"}) EXPECT_GT(CellLong(table, 2, column), 0) << column;
  for (const char* side : {"up", "down"}) {
    const std::string s = side;
    EXPECT_EQ(CellLong(table, 2, (s + "_tcp_connections").c_str()), 2) << side;
    EXPECT_GT(CellDouble(table, 2, (s + "_srtt_ms").c_str()), 0) << side;
    EXPECT_GT(CellLong(table, 2, (s + "_cwnd").c_str()), 0) << side;
    EXPECT_NEAR(CellDouble(table, 2, (s + "_increase_ms").c_str()),
                CellDouble(table, 2, (s + "_median_ms").c_str()) - CellDouble(table, 2, "idle_median_ms"), 0.01)
        << side;
  }
  // The standard row keeps its columns.
  EXPECT_EQ(SpeedCell(2, "idle_median_ms"), "");

  // The local history takes the good attempt with its latency, as the module wrote them.
  SpeedSample sample;
  ASSERT_TRUE(SpeedSampleFromResults(ResultsStore(), 1796040000, &sample));
  EXPECT_EQ(sample.downloadKbps, std::llround(std::stod(SpeedCell(2, "avg_bps_down")) / 1000));
  EXPECT_EQ(sample.uploadKbps, std::llround(std::stod(SpeedCell(2, "avg_bps_up")) / 1000));
  EXPECT_GT(sample.downloadKbps, 0);
  EXPECT_DOUBLE_EQ(sample.idleLatencyMs, CellDouble(table, 2, "idle_median_ms"));
  EXPECT_DOUBLE_EQ(sample.loadedLatencyMs,
                   std::max(CellDouble(table, 2, "up_median_ms"), CellDouble(table, 2, "down_median_ms")));
}

}  // namespace

namespace {

using measuretest::NetChain;

// The module through the framework inside a namespace chain's client, with
// the lab server in the chain's server namespace and the server's name in a
// hosts file of the client's thread.
class LineSpeedChain : public measuretest::MeasureFixture {
 protected:
  void SetUp() override {
    MeasureFixture::SetUp();
    CRegHelper().DeleteValue(kAgentKey, CLineSpeedTestModule::kLastSpeedbps);
  }
  // Instance `n` of "Test.Speed", selected as the first module.
  static std::string Instance(int n, const LabServer& server, const std::string& keys) {
    return "[Test.Speed.1." + std::to_string(n) +
           "]\nMaxDuration=60\nSpeedTestType=lab\nTestType=TIMEBOUNDED\nTestSignature=NONE\nSocketType=ASIO\n"
           "NegotiationSocket=" + server.ControlPort() + "\nTestSocket=" + server.TestPort() +
           "\nTestConnections=1\nTestCaptureInterval=1\nTestTimeout=10\nNegotiationTimeout=10\nRetryDelaySec=0\n" +
           keys;
  }
  void RunInClient(const NetChain& chain, const std::string& hosts) {
    CLineSpeedTestModule module;
    std::uint64_t sent = 0, received = 0;
    ASSERT_EQ("", measuretest::RunModuleInClient(chain, root.Join("hosts"), hosts, module, &sent, &received));
  }
  static long long Figure(int row, const char* column) {
    const std::string text = Cell(CLineSpeedTestModule::kName, row, column);
    return text.empty() ? -1 : std::stoll(text);
  }
};

// One shaped dual-stack line (10 Mbit/s, 20 ms each way) and a server name
// with an address of each family, three instances with "AddressFamily" both:
// the best IPv6 speeds up and down are within 2% of the best IPv4 ones. The
// library's speeds are payload rates, so IPv6 may be up to 1.4% lower on the
// same 1500-byte MTU (1428 against 1448 bytes per TCP segment); the best of
// three because the line's delay is a program on a shared machine, whose
// stalls only ever slow a run down.
TEST_F(LineSpeedChain, SpeedOverIpv6IsWithinTwoPercentOfIpv4OnTheSameLine) {
  NetChain chain("q10c29s", {"--net", "10.94", "--family", "dual", "--rate", "10mbit", "--delay", "20"});
  SKIP_WITHOUT_CHAIN(chain);
  LabServer server({"--bind", "::"}, {"ip", "netns", "exec", chain.Namespace("server")});
  ASSERT_TRUE(server.Started()) << server.Output();
  const std::string keys = "NetworkType=TCP\nTestDuration=3\nNumServers=1\nServerAddress1=speed.q10c29s\n"
                           "MaxRetries=1\nAddressFamily=both\n";
  WriteConfig(Instance(1, server, keys) + Instance(2, server, keys) + Instance(3, server, keys));
  RunInClient(chain, chain.Address("server") + " speed.q10c29s\n" + chain.Address6("server") + " speed.q10c29s\n");

  long long best[2][2] = {{0, 0}, {0, 0}};  // [IPv6][down, up]
  for (int row = 1; row <= 6; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    const bool six = row % 2 == 0;
    ASSERT_EQ("0", Cell(CLineSpeedTestModule::kName, row, "status")) << Log();
    EXPECT_EQ(six ? "6" : "4", Cell(CLineSpeedTestModule::kName, row, "ip_family"));
    EXPECT_EQ("speed.q10c29s", Cell(CLineSpeedTestModule::kName, row, "test")) << "the name as configured";
    const long long down = Figure(row, "avg_bps_down"), up = Figure(row, "avg_bps_up");
    std::printf("IPv%c: down %lld bit/s, up %lld bit/s\n", six ? '6' : '4', down, up);
    best[six][0] = std::max(best[six][0], down);
    best[six][1] = std::max(best[six][1], up);
  }
  for (int side : {0, 1}) {
    SCOPED_TRACE(side == 0 ? "down" : "up");
    const double ratio = static_cast<double>(best[1][side]) / static_cast<double>(best[0][side]);
    std::printf("%s: best IPv4 %lld, best IPv6 %lld bit/s, IPv6/IPv4 %.4f\n", side == 0 ? "down" : "up",
                best[0][side], best[1][side], ratio);
    EXPECT_GT(best[0][side], 7000000) << "near the 10 Mbit/s line";
    EXPECT_LT(best[0][side], 10000000);
    EXPECT_NEAR(1.0, ratio, 0.02);
  }
  // The server saw the client over each family (it records an IPv4 client of its dual-stack socket unmapped).
  bool v4 = false, v6 = false;
  for (const std::string& record : server.Records()) {
    v4 = v4 || record.find("\"peer\":\"" + chain.Address("client") + "\"") != std::string::npos;
    v6 = v6 || record.find("\"peer\":\"" + chain.Address6("client") + "\"") != std::string::npos;
  }
  EXPECT_TRUE(v4 && v6) << server.Records().size() << " records";
}

// "AddressFamily" 6 on a line without IPv6: every attempt gives an error row
// (a name with an IPv4 address only, one with an IPv6 address the line cannot
// reach, an IPv4 literal) and none reaches the server over IPv4.
TEST_F(LineSpeedChain, Ipv6OnAnIpv4OnlyLineGivesErrorRows) {
  NetChain chain("q10c29t", {"--net", "10.95"});
  SKIP_WITHOUT_CHAIN(chain);
  LabServer server({"--bind", "0.0.0.0"}, {"ip", "netns", "exec", chain.Namespace("server")});
  ASSERT_TRUE(server.Started()) << server.Output();
  WriteConfig(Instance(1, server,
                       "NetworkType=TCP\nTestDuration=1\nNumServers=3\nServerAddress1=speed.q10c29t\n"
                       "ServerAddress2=both.q10c29t\nServerAddress3=" + chain.Address("server") +
                           "\nMaxRetries=3\nAddressFamily=6\n"));
  RunInClient(chain, chain.Address("server") + " speed.q10c29t\n" + chain.Address("server") + " both.q10c29t\n" +
                         "fd95:1::2 both.q10c29t\n");
  const long long statuses[] = {11001, 10051, 11004};
  for (int row = 1; row <= 3; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_EQ(statuses[row - 1], Figure(row, "status"));
    EXPECT_NE("", Cell(CLineSpeedTestModule::kName, row, "status_message"));
    EXPECT_EQ("6", Cell(CLineSpeedTestModule::kName, row, "ip_family"));
    EXPECT_EQ(0, Figure(row, "bytes_down"));
  }
  EXPECT_EQ("", Cell(CLineSpeedTestModule::kName, 4, "status"));
  EXPECT_TRUE(server.Records().empty()) << "never a fallback to IPv4";
}

// A counter of the kernel's IP statistics in a namespace of the chain: the
// "Ip:" table of /proc/net/snmp, or a line of /proc/net/snmp6.
long long IpCounter(const NetChain& chain, const std::string& role, const std::string& name) {
  const bool six = name.rfind("Ip6", 0) == 0;
  const auto read = testsupport::Run(
      {"ip", "netns", "exec", chain.Namespace(role), "cat", six ? "/proc/net/snmp6" : "/proc/net/snmp"}, {}, 10000);
  std::istringstream lines(read.out);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (six && first == name) return std::stoll(line.substr(first.size()));
    if (six || first != "Ip:") continue;
    std::vector<std::string> row;
    for (std::string field; fields >> field;) row.push_back(field);
    if (names.empty()) {
      names = row;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < row.size(); ++i)
      if (names[i] == name) return std::stoll(row[i]);
  }
  return -1;
}

// The packets a counting rule "-m length --length 1400" on the server's UDP
// test port has seen, for one family.
long long FullPathPackets(const NetChain& chain, bool six) {
  const auto list = testsupport::Run(
      {"ip", "netns", "exec", chain.Namespace("server"), six ? "ip6tables" : "iptables", "-nvxL", "INPUT"}, {}, 10000);
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("length 1400") == std::string::npos) continue;
    std::istringstream fields(line);
    long long packets = -1;
    fields >> packets;
    return packets;
  }
  return -1;
}

// UDP over each family on a path whose links carry 1400 bytes: the client's
// datagrams fill the path without fragments, 1372 bytes of payload over IPv4
// (20 + 8 bytes of headers) and 1352 over IPv6 (40 + 8): the server receives
// packets of exactly 1400 bytes and reassembles none.
TEST_F(LineSpeedChain, UdpDatagramsFitThePathMtuOfEachFamily) {
  NetChain chain("q10c29u", {"--net", "10.96", "--family", "dual", "--rate", "10mbit"});
  SKIP_WITHOUT_CHAIN(chain);
  for (const auto& [role, link] : {std::pair<const char*, const char*>{"client", "l0a"}, {"router1", "l0b"},
                                   {"router1", "l1a"}, {"server", "l1b"}}) {
    ASSERT_TRUE(chain.Exec(role, {"ip", "link", "set", "dev", std::string("q10c29u") + link, "mtu", "1400"})) << link;
  }
  LabServer server({"--bind", "::"}, {"ip", "netns", "exec", chain.Namespace("server")});
  ASSERT_TRUE(server.Started()) << server.Output();
  for (const char* tables : {"iptables", "ip6tables"}) {
    ASSERT_TRUE(chain.Exec("server", {tables, "-A", "INPUT", "-p", "udp", "--dport", server.TestPort(), "-m", "length",
                                      "--length", "1400"}));
  }
  WriteConfig(Instance(1, server,
                       "NetworkType=UDP\nTestDuration=2\nNumServers=1\nServerAddress1=speed.q10c29u\n"
                       "MaxRetries=1\nAddressFamily=both\n"));
  RunInClient(chain, chain.Address("server") + " speed.q10c29u\n" + chain.Address6("server") + " speed.q10c29u\n");
  for (int row : {1, 2}) {
    EXPECT_EQ("0", Cell(CLineSpeedTestModule::kName, row, "status")) << "row " << row << Log();
    EXPECT_GT(Figure(row, "bytes_up"), 0) << "row " << row;
  }
  EXPECT_EQ("4", Cell(CLineSpeedTestModule::kName, 1, "ip_family"));
  EXPECT_EQ("6", Cell(CLineSpeedTestModule::kName, 2, "ip_family"));

  const long long full4 = FullPathPackets(chain, false), full6 = FullPathPackets(chain, true);
  std::printf("UDP packets of 1400 bytes at the server: IPv4 %lld, IPv6 %lld\n", full4, full6);
  EXPECT_GT(full4, 100);
  EXPECT_GT(full6, 100);
  for (const char* counter : {"ReasmReqds", "Ip6ReasmReqds"}) EXPECT_EQ(0, IpCounter(chain, "server", counter)) << counter;
}

}  // namespace
