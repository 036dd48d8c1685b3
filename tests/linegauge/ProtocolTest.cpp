// LineGauge (through libLineGauge.so) against the lab speed-test server on
// loopback: every test kind, every failure code, the refusals of parameter
// sets that could hang, and what the server recorded.
// Cases named *_Slow run a time-bounded phase pair (about 4 to 5 s each).
#include <dirent.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "LabServer.h"
#include "LineGauge.h"
#include "support/TempRoot.h"

namespace {

using linegaugetest::LabServer;
using Clock = std::chrono::steady_clock;

// Shared fixture for the cases below: Params builds a parameter set for loopback, Run performs one
// blocking test, and the Expect helpers judge the results. The time-outs are set through static
// calls, so they belong to the whole process and not to one gauge object. That is why SetUp
// shortens them and TearDown puts them back; a case that lowers one further needs no clean-up of
// its own.
class LineGaugeProtocol : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture, and with it root_, before it calls SetUp, so the folder can
  // be created here, ahead of the first DoTest of the case.
  void SetUp() override {
    // The session log goes to the data folder of this test's own root.
    std::filesystem::create_directories(root_.Join("var/lib/Coravel"));
    // Short time-outs so that a fault ends a test quickly (defaults restored below).
    CCoravelLineGauge::SetNegotiationSocketTimeout(10);
    // The values are in seconds: NoGreetingTimesOut sets 1 and expects its failure between 0.9 and
    // 3.0 s. This one guards the test connections, while the negotiation value guards the lines of
    // the control connection.
    CCoravelLineGauge::SetTestSocketTimeout(10);
    CCoravelLineGauge::SetConnectionTimeout(5);
  }
  // GoogleTest calls TearDown even when a fatal assertion ended the test body early, so a lowered
  // time-out cannot leak into the next case.
  void TearDown() override {
    CCoravelLineGauge::SetNegotiationSocketTimeout(120);
    CCoravelLineGauge::SetTestSocketTimeout(60);
    CCoravelLineGauge::SetConnectionTimeout(5);
  }

  // A new fixture object is made for each test, so each gets its own root.
  // TcpTimeBounded_1Connection_Slow depends on that when it expects exactly one session log.
  testsupport::TempRoot root_;

  // The unit of duration and interval follows from the test type: seconds for time-bounded and
  // flow-bounded tests, bytes for byte-bounded ones. So (1, 1) with TIMEBOUNDED is one second in
  // one interval, and (2000000, 500000) with BYTEBOUNDED is about four intervals. The flow pair is
  // datagram size in bytes, then spacing in milliseconds.
  static TestParameters Params(const LabServer& server, TestParameters::NetworkType_T network,
                               TestParameters::TestType_T type, unsigned connections, unsigned duration,
                               unsigned interval, TestParameters::FlowData_T flow = {0, 0},
                               TestParameters::SignatureType_T signature = TestParameters::NONE) {
    // The constructor takes its arguments in another order than this helper: the signature comes
    // before the socket type, and duration and flow come before connections and interval. Several
    // of them are plain unsigned numbers, so a swap would still compile.
    return TestParameters(network, type, signature, TestParameters::ASIO, "127.0.0.1", server.ControlPort(),
                          server.TestPort(), duration, flow, connections, interval, 0);
  }

  // Runs one test; `seconds` receives its wall time.
  static void Run(const TestParameters& parameters, TestResults& results, double* seconds = nullptr) {
    // A steady clock is used so that an adjustment of the system time during a run cannot distort
    // the limits that the callers check.
    const auto start = Clock::now();
    CCoravelLineGauge gauge;
    gauge.DoTest(parameters, results);
    // Read while the gauge still exists, so the figure covers its construction and DoTest but not
    // its destruction.
    if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }

  // The reason is compared as a whole string, so blanks count: reasons taken from a server line
  // end in a blank, as in "Sorry ", while the client's own do not.
  static void ExpectFailure(const TestResults& r, int category, int code, const std::string& reason) {
    EXPECT_TRUE(r.IsInError());
    EXPECT_EQ(r.GetErrorCategory(), category);
    EXPECT_EQ(r.GetErrorCode(), code);
    EXPECT_EQ(r.GetErrorReason(), reason);
  }

  // A successful test leaves the text "NO ERROR" as its reason, not an empty string. On failure
  // the category, code and reason are printed, since the flag alone would not tell what went
  // wrong.
  static void ExpectSuccess(const TestResults& r) {
    EXPECT_FALSE(r.IsInError()) << r.GetErrorCategory() << " " << r.GetErrorCode() << " " << r.GetErrorReason();
    EXPECT_EQ(r.GetErrorReason(), "NO ERROR");
  }

  // Every session has client and server intervals with bytes and times.
  static void ExpectMeasured(const TestResults& r, unsigned sessions) {
    // The fatal assertion in this loop protects the dereferences after it, but it returns from
    // this helper only. The calling test goes on with its next statement.
    for (unsigned s = 0; s < sessions; ++s) {
      const TheResults* t = r.GetResultsAt(s);
      ASSERT_NE(t, nullptr);
      EXPECT_FALSE(t->clientBytes.empty()) << "session " << s;
      EXPECT_EQ(t->clientBytes.size(), t->clientTimes.size());
      EXPECT_FALSE(t->serverBytes.empty()) << "session " << s;
      EXPECT_EQ(t->serverBytes.size(), t->serverTimes.size());
    }
    EXPECT_TRUE(r.IsServerResultsValid());
    EXPECT_TRUE(r.IsClientsResultsValid());
    EXPECT_GT(r.GetAverageUploadSpeed(), 0);
    EXPECT_GT(r.GetAverageDownloadSpeed(), 0);
  }

  // A measured phase of one second: never shorter; longer only by how late
  // a loaded machine runs the end timer (the bytes are counted over the same
  // time, so the speed stays right). The 2-second warm-up must not leak in.
  static void ExpectOneSecondPhase(std::int64_t ms) {
    // The lower limit leaves 5 ms for timer and rounding differences. The upper one catches a
    // warm-up counted by mistake: 2000 ms plus the measured 1000 ms would give about 3000, well
    // above 1900.
    EXPECT_GE(ms, 995);
    EXPECT_LT(ms, 1900);
  }

  // A plain text search, not a JSON parse. The text must be spelled as the server prints it, with
  // no blank after the colon, as in "end":true.
  static bool Has(const std::string& record, const std::string& text) {
    return record.find(text) != std::string::npos;
  }
};

// ---- Successful tests of every kind ---------------------------------------------

TEST_F(LineGaugeProtocol, TcpTimeBounded_1Connection_Slow) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  double seconds = 0;
  Run(Params(server, TestParameters::TCP, TestParameters::TIMEBOUNDED, 1, 1, 1), results, &seconds);
  ExpectSuccess(results);
  ExpectMeasured(results, 1);
  // One measured second after the 2-second warm-up: one client interval.
  EXPECT_EQ(results.GetNumberOfDownloadIntervals(), 1);
  ExpectOneSecondPhase(results.GetLongestTimeRunOnClient());
  EXPECT_EQ(results.GetNumberOfUploadIntervals(), 1);
  ExpectOneSecondPhase(results.GetLongestTimeRunOnServer());
  EXPECT_GT(seconds, 3.0);  // 2 s warm-up + 1 s download at least
  // The server writes its record on its own schedule, which may be after DoTest has returned,
  // hence a wait of up to 5000 ms. It is an assertion because the next line indexes the first
  // record.
  ASSERT_TRUE(server.WaitForRecords(1, 5000));
  const std::string record = server.Records()[0];
  // The numbers behind the test port agree with the constructor's order: duration 1, flow 0 0,
  // connections 1, interval 1 and the final 0. The blank before the closing quote is part of the
  // request.
  EXPECT_TRUE(Has(record, "\"request\":\"TIMEBOUNDED TCP ASIO NONE " + server.TestPort() + " 1 0 0 1 1 0 \"")) << record;
  EXPECT_TRUE(Has(record, "\"client_stop\":true")) << record;
  // This flag shows that the client accepted the results and sent its closing "END". When it finds
  // the results invalid it does not send it, as ZeroByteUploadIntervalIsInvalidAndEndIsNotSent
  // checks.
  EXPECT_TRUE(Has(record, "\"end\":true")) << record;
  // The session log lives in the data folder, never beside the executable
  // (the program folder is the program files' alone).
  auto sessionLogs = [](const std::string& folder) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test that does not scan the rest of the name.
      if (name.rfind("Speed_Test_Log_", 0) == 0) found.insert(name);
    }
    return found;
  };
  const auto logs = sessionLogs(root_.Join("var/lib/Coravel"));
  EXPECT_EQ(logs.size(), 1u);
  // The logs are compared by name instead of expecting no logs at all in the program folder, so a
  // log left there by something else does not fail this test.
  for (const std::string& log : logs) EXPECT_EQ(sessionLogs(QUORLANE_BIN_DIR).count(log), 0u) << log;
}

TEST_F(LineGaugeProtocol, TcpTimeBounded_4Connections_Slow) {
  // The load given here travels back to the client at the end of the results line, which is where
  // GetServersLoad gets the 42 expected below.
  LabServer server({"--load", "42"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(4);
  Run(Params(server, TestParameters::TCP, TestParameters::TIMEBOUNDED, 4, 1, 1, {0, 0}, TestParameters::KONTIKI),
      results);
  ExpectSuccess(results);
  ExpectMeasured(results, 4);
  EXPECT_EQ(results.GetServersLoad(), 42);
  // Intervals are counted for the test as a whole, not added up over connections: four connections
  // measured for one second still make one interval.
  EXPECT_EQ(results.GetNumberOfDownloadIntervals(), 1);
  ASSERT_TRUE(server.WaitForRecords(1, 5000));
  // All four test connections belong to one session on the server, so they show up in a single
  // record.
  EXPECT_TRUE(Has(server.Records()[0], "\"attached\":4"));
  EXPECT_TRUE(Has(server.Records()[0], "KONTIKI"));
}

// Four one-second download intervals of two connections against the bytes
// the server sent: the intervals hold each byte once, so they add up to no
// more than the server's count (which also holds the 2-second warm-up and
// what was under way at the end) and, at a steady loopback rate, to most of it.
TEST_F(LineGaugeProtocol, TcpTimeBoundedIntervalsAddUpToTheServersBytes_Slow) {
  LabServer server({"--warm-up-ms", "0"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(2);
  Run(Params(server, TestParameters::TCP, TestParameters::TIMEBOUNDED, 2, 4, 1), results);
  ExpectSuccess(results);
  // Must be fatal: the loop below reads intervals 0 to 3 by index.
  ASSERT_EQ(results.GetNumberOfDownloadIntervals(), 4);
  std::int64_t intervals = 0;
  for (int i = 0; i < 4; ++i) intervals += results.GetDownloadBytesAtInterval(i);
  // Each interval figure therefore covers both connections, since the four together have to equal
  // the client's total over all sessions.
  EXPECT_EQ(intervals, results.GetTotalBytesReceivedByClient());
  ASSERT_TRUE(server.WaitForRecords(1, 5000));
  const std::string record = server.Records()[0];
  const std::string key = "\"download_bytes\":";
  const auto at = record.find(key);
  // Without this check a missing key would leave npos, and adding the key's length to it would
  // wrap round to a small offset and read an unrelated part of the record.
  ASSERT_NE(at, std::string::npos) << record;
  // The conversion stops at the first character that is not a digit, so the rest of the record can
  // stay behind the number.
  const long long sent = std::stoll(record.substr(at + key.size()));
  EXPECT_LE(intervals, sent) << record;
  // At a steady rate, four measured seconds after two of warm-up are about two thirds of what the
  // server sent. Asking for one third leaves room for an uneven rate.
  EXPECT_GE(intervals, sent / 3) << record;
}

TEST_F(LineGaugeProtocol, TcpByteBounded_1Connection) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 2000000, 500000), results);
  ExpectSuccess(results);
  ExpectMeasured(results, 1);
  const TheResults* r = results.GetResultsAt(0);
  // About duration / interval client intervals; the last read reaches the duration.
  EXPECT_GE(r->clientBytes.size(), 3u);
  // Nominally 2,000,000 / 500,000 = 4. Each interval but the last holds at least 500,000 bytes and
  // the total stays below 2,131,072, so at most four full intervals and one shorter rest can
  // occur, which makes five.
  EXPECT_LE(r->clientBytes.size(), 5u);
  std::int64_t total = 0;
  for (auto b : r->clientBytes) total += b;
  EXPECT_GE(total, 2000000);
  // The phase ends with the read that reaches the duration, so the total may pass 2,000,000 by
  // part of a read. The test allows an excess of less than 131,072 bytes.
  EXPECT_LT(total, 2000000 + 131072);
  // The last interval is left out because it holds whatever remained. Writing i + 1 < size()
  // instead of i < size() - 1 keeps the unsigned subtraction from wrapping when the vector is
  // empty.
  for (std::size_t i = 0; i + 1 < r->clientBytes.size(); ++i) EXPECT_GE(r->clientBytes[i], 500000);
  ASSERT_TRUE(server.WaitForRecords(1, 5000));
  EXPECT_TRUE(Has(server.Records()[0], "\"end\":true"));
}

TEST_F(LineGaugeProtocol, TcpByteBounded_4Connections) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(4);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 4, 2000000, 500000), results);
  ExpectSuccess(results);
  ExpectMeasured(results, 4);
  // The byte limit applies to each connection and not to the test as a whole: four connections of
  // 2,000,000 bytes must give at least 8,000,000 in each direction.
  EXPECT_GE(results.GetTotalBytesReceivedByClient(), 4 * 2000000);
  EXPECT_GE(results.GetTotalBytesReceivedByServer(), 4 * 2000000);
}

TEST_F(LineGaugeProtocol, UdpByteBounded) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::UDP, TestParameters::BYTEBOUNDED, 1, 1000000, 200000), results);
  ExpectSuccess(results);
  ExpectMeasured(results, 1);
  // UDP alone does not make flow results. Only the flow-bounded cases below, with numbered
  // datagrams, report FLOW_RESULTS.
  EXPECT_EQ(results.GetResultsType(), TestResults::DEFAULT_RESULTS);
  EXPECT_GE(results.GetTotalBytesReceivedByClient(), 1000000);
}

// What the sockets moved against what the server counted on its side: TCP
// uploads to the byte (the server reads until the client's writes stop), the
// download no more than the server wrote (the client stops reading first),
// UDP likewise within the datagrams loopback may drop.
TEST_F(LineGaugeProtocol, SocketTrafficAgainstTheServersCounts) {
  for (const auto network : {TestParameters::TCP, TestParameters::UDP}) {
    // Both rounds run through the same assertions, so the trace adds the network's enum value to a
    // failure to tell them apart.
    SCOPED_TRACE(network);
    // A new server for each round keeps the first record the one that belongs to this round.
    LabServer server;
    ASSERT_TRUE(server.Started()) << server.Output();
    TestResults results(1);
    Run(Params(server, network, TestParameters::BYTEBOUNDED, 1, 1000000, 200000), results);
    ExpectSuccess(results);
    ASSERT_TRUE(server.WaitForRecords(1, 5000));
    const std::string record = server.Records()[0];
    const auto field = [&](const char* name) {
      const std::string key = std::string("\"") + name + "\":";
      const auto at = record.find(key);
      // A missing field gives -1, which no real byte count can be, so the equality check for TCP
      // and the upper limit on the download both fail on it.
      return at == std::string::npos ? -1 : std::stoll(record.substr(at + key.size()));
    };
    const SocketTraffic t = results.GetSocketTraffic();
    // The sent and received totals include the control connection. Taking its share away leaves
    // the bytes of the test connections, which is what the server's upload and download figures
    // describe.
    const std::int64_t dataSent = t.sent - t.controlSent, dataReceived = t.received - t.controlReceived;
    // Greeting, answer, "STOP", "CONTINUE" and the results line; request, "STOP", "END".
    EXPECT_GT(t.controlReceived, 30);
    EXPECT_GT(t.controlSent, 20);
    // The control dialogue is a few short lines, so 200 bytes are plenty. If test data were booked
    // as control traffic, about 1,000,000 bytes would break this limit at once.
    EXPECT_LT(t.controlSent, 200);
    if (network == TestParameters::TCP) {
      EXPECT_EQ(dataSent, field("upload_bytes"));
    } else {
      EXPECT_GE(dataSent, field("upload_bytes"));
      // Needed beside the comparison above: there a missing field, read as -1, or a server that
      // received nothing would pass.
      EXPECT_GT(field("upload_bytes"), 0);
    }
    EXPECT_LE(dataReceived, field("download_bytes"));
    // The sockets may have read bytes that fall in no recorded interval, so their count can be
    // above the results' total but not below it.
    EXPECT_GE(dataReceived, results.GetTotalBytesReceivedByClient());
  }
}

TEST_F(LineGaugeProtocol, ResultsWithoutSessionRecords) {
  // TestResults(0): the connections have no record to fill; every figure is 0.
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(0);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 2, 500000, 100000), results);
  ExpectSuccess(results);
  // An index without a record yields a null pointer, so callers that size the results themselves
  // must check before they dereference.
  EXPECT_EQ(results.GetResultsAt(0), nullptr);
  EXPECT_EQ(results.GetTotalBytesReceivedByClient(), 0);
  EXPECT_EQ(results.GetAverageUploadSpeed(), 0);
  // With no records there is no zero-byte interval to object to, so both checks pass. That matters
  // because an invalid upload result would turn the test into a failure with code -3010 and hold
  // back the "END" checked below.
  EXPECT_TRUE(results.IsServerResultsValid());
  EXPECT_TRUE(results.IsClientsResultsValid());
  ASSERT_TRUE(server.WaitForRecords(1, 5000));
  EXPECT_TRUE(Has(server.Records()[0], "\"end\":true"));
}

TEST_F(LineGaugeProtocol, UdpTimeBounded_Slow) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::UDP, TestParameters::TIMEBOUNDED, 1, 1, 1), results);
  ExpectSuccess(results);
  ExpectMeasured(results, 1);
  EXPECT_EQ(results.GetNumberOfDownloadIntervals(), 1);
  ExpectOneSecondPhase(results.GetLongestTimeRunOnClient());
}

TEST_F(LineGaugeProtocol, UdpFlowBounded_200BytesEvery20ms) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::UDP, TestParameters::FLOWBOUNDED, 1, 1, 1, {200, 20}, TestParameters::SEQUENCE),
      results);
  ExpectSuccess(results);
  EXPECT_EQ(results.GetResultsType(), TestResults::FLOW_RESULTS);
  // One datagram every 20 ms is 1000 / 20 = 50 a second, and 50 * 200 bytes * 8 bits = 80,000
  // bit/s. It follows from the parameters alone, not from what was measured.
  EXPECT_EQ(results.GetExpectedUploadSpeed(), 80000);
  EXPECT_EQ(results.GetExpectedDownloadSpeed(), 80000);
  const TheResults* r = results.GetResultsAt(0);
  // The client's datagrams, as the server logged them: numbered from 1.
  ASSERT_GE(r->serverNetStats.size(), 40u);
  for (std::size_t i = 0; i < r->serverNetStats.size(); ++i) {
    // The index starts at 0 and the numbering at 1, so entry 0 must carry 1. Comparing each
    // position also catches loss, duplicates and reordering, because any of them shifts the
    // numbers behind it.
    EXPECT_EQ(r->serverNetStats[i].writeSequence, i + 1);
    EXPECT_EQ(r->serverNetStats[i].readSequence, i + 1);
    EXPECT_TRUE(r->serverNetStats[i].writeTime.has_value());
    EXPECT_TRUE(r->serverNetStats[i].readTime.has_value());
  }
  // The nominal count is 1000 ms / 20 ms = 50. The lower limit of 40 allows for late timers on a
  // loaded machine, and 55 for a few datagrams around the end of the phase.
  EXPECT_LE(r->serverNetStats.size(), 55u);  // about one per 20 ms for 1 s
  // The server's datagrams, as the client logged them.
  ASSERT_GE(r->clientNetStats.size(), 40u);
  for (std::size_t i = 0; i < r->clientNetStats.size(); ++i) {
    EXPECT_EQ(r->clientNetStats[i].writeSequence, i + 1);
    EXPECT_EQ(r->clientNetStats[i].readSequence, i + 1);
    // Fatal, unlike the same checks on the server's log above, because the two optionals are
    // dereferenced just below and that is undefined when they are empty.
    ASSERT_TRUE(r->clientNetStats[i].writeTime.has_value());
    ASSERT_TRUE(r->clientNetStats[i].readTime.has_value());
    // Both clocks are UTC: stamps within a second of each other.
    EXPECT_LT(std::chrono::abs(*r->clientNetStats[i].readTime - *r->clientNetStats[i].writeTime),
              std::chrono::seconds(1));
  }
  EXPECT_EQ(r->uploadPacketsWritten, r->uploadPacketsRead);
  // The upload figures are checked against the server's log and the download figures against the
  // client's, since each side logs the datagrams it reads.
  EXPECT_EQ(results.GetTotalUploadPacketsWritten(), static_cast<int>(r->serverNetStats.size()));
  EXPECT_EQ(results.GetTotalDownloadPacketsRead(), static_cast<int>(r->clientNetStats.size()));
  EXPECT_EQ(results.GetNumUploadPacketsOutOfSequence(), 0);
  EXPECT_EQ(results.GetNumDownloadPacketsOutOfSequence(), 0);
  EXPECT_EQ(results.GetNumUploadPacketsMissing(), 0);
  ASSERT_EQ(r->clientTimes.size(), 1u);  // one interval covering the whole download
  EXPECT_GE(r->clientTimes[0], 1000);
  // Each byte counted must belong to a logged datagram: 50 entries, for example, mean exactly
  // 10,000 bytes.
  EXPECT_EQ(r->clientBytes[0], static_cast<std::int64_t>(200 * r->clientNetStats.size()));
  // Datagrams in flight when a phase ends are read, not lost.
  EXPECT_EQ(results.GetNumDownloadPacketsMissing(), 0);
  EXPECT_TRUE(results.IsServerResultsValid());
}

TEST_F(LineGaugeProtocol, UdpFlowBounded_ExpectedSpeedWithInterval3) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::UDP, TestParameters::FLOWBOUNDED, 1, 1, 1, {200, 3}, TestParameters::SEQUENCE),
      results);
  ExpectSuccess(results);
  // Integer division drops the rest before the multiplication: 1000 / 3 = 333, then 333 * 200 * 8
  // = 532,800. Multiplying first would give 533,333.
  EXPECT_EQ(results.GetExpectedDownloadSpeed(), 333 * 200 * 8);  // 532,800: the division first
  EXPECT_EQ(results.GetResultsType(), TestResults::FLOW_RESULTS);
  // Nominally 333 datagrams fit into the second. The limit is less than half of that, since timers
  // as short as 3 ms fall behind easily on a busy machine.
  EXPECT_GT(results.GetResultsAt(0)->clientNetStats.size(), 150u);
}

TEST_F(LineGaugeProtocol, UdpFlowBounded_1461BytesAreNotNumbered) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  // This size passes the parameter checks and the test succeeds, but its datagrams are not logged
  // one by one. The results fall back to the default type with packet counts and expected speed at
  // 0, and only bytes are measured.
  Run(Params(server, TestParameters::UDP, TestParameters::FLOWBOUNDED, 1, 1, 1, {1461, 20},
             TestParameters::SEQUENCE),
      results);
  ExpectSuccess(results);
  EXPECT_EQ(results.GetResultsType(), TestResults::DEFAULT_RESULTS);
  EXPECT_EQ(results.GetExpectedDownloadSpeed(), 0);
  const TheResults* r = results.GetResultsAt(0);
  EXPECT_TRUE(r->clientNetStats.empty());
  EXPECT_TRUE(r->serverNetStats.empty());
  EXPECT_EQ(r->uploadPacketsWritten, 0);
  EXPECT_EQ(r->downloadPacketsRead, 0);
  ASSERT_EQ(r->clientBytes.size(), 1u);
  // Zero would also satisfy the remainder check on the next line, so a positive count has to be
  // required separately. The remainder then shows that whole datagrams of 1461 bytes were counted.
  EXPECT_GT(r->clientBytes[0], 0);
  EXPECT_EQ(r->clientBytes[0] % 1461, 0);
}

// ---- Negotiation failures ------------------------------------------------------

TEST_F(LineGaugeProtocol, GreetingMismatch) {
  LabServer server({"--greeting", "Some Other Speed Tester 2.0"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::TIMEBOUNDED, 1, 1, 1), results);
  ExpectFailure(results, -3000, -3001, "Incompatible Client/Server versions");
  // The client gives up at the greeting, before any line that carries a load, so the load stays at
  // 0.
  EXPECT_EQ(results.GetServersLoad(), 0);
  ASSERT_TRUE(server.WaitForRecords(1, 5000));
  EXPECT_TRUE(Has(server.Records()[0], "\"request\":\"\""));  // no request was sent
}

TEST_F(LineGaugeProtocol, GreetingWithTrailingCarriageReturnDoesNotMatch) {
  // The greeting is compared in full, so extra text at its end is enough to refuse the server even
  // though everything before it may agree.
  LabServer server({"--greeting", "LineGauge Speed Tester 1.3 (2009) Coravel Ltd\\r"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::TIMEBOUNDED, 1, 1, 1), results);
  ExpectFailure(results, -3000, -3001, "Incompatible Client/Server versions");
}

TEST_F(LineGaugeProtocol, NoGreetingTimesOut) {
  LabServer server({"--fault", "no-greeting"});
  ASSERT_TRUE(server.Started()) << server.Output();
  // Must come before Run and overrides the 10 s from SetUp. The upper limit of 3.0 s below shows
  // that this value was used and not the fixture's.
  CCoravelLineGauge::SetNegotiationSocketTimeout(1);
  TestResults results(1);
  double seconds = 0;
  Run(Params(server, TestParameters::TCP, TestParameters::TIMEBOUNDED, 1, 1, 1), results, &seconds);
  ExpectFailure(results, -3000, -3002, "Client Negotiation Timeout");
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 3.0);
}

TEST_F(LineGaugeProtocol, MissingStopTimesOut) {
  LabServer server({"--fault", "no-stop"});
  ASSERT_TRUE(server.Started()) << server.Output();
  // The same time-out covers later control lines too: here the greeting and the reply arrive, and
  // it is the "STOP" line that is waited for in vain. The small byte limits bring the test to that
  // point quickly.
  CCoravelLineGauge::SetNegotiationSocketTimeout(1);
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 100000, 10000), results);
  ExpectFailure(results, -3000, -3002, "Client Negotiation Timeout");
}

TEST_F(LineGaugeProtocol, ControlConnectionRefused) {
  // Built directly because there is no server to take ports from. The test port "1" is never
  // connected to, since the control connection fails first, but it has to be a valid number or the
  // parameter check would refuse the set with -3006.
  TestParameters p(TestParameters::TCP, TestParameters::TIMEBOUNDED, TestParameters::NONE, TestParameters::ASIO,
                   "127.0.0.1", linegaugetest::ClosedPort(), "1", 1, {0, 0}, 1, 1, 0);
  TestResults results(1);
  Run(p, results);
  EXPECT_TRUE(results.IsInError());
  EXPECT_EQ(results.GetErrorCategory(), -1000);
  // Linux itself numbers this error 111. The results carry the Windows number and message instead,
  // so code that reads them must not compare with errno values.
  EXPECT_EQ(results.GetErrorCode(), 10061);  // WSAECONNREFUSED
  EXPECT_EQ(results.GetErrorReason(),
            "No connection could be made because the target machine actively refused it.");
  // A connection never made moved nothing (its SYN's sequence number is no byte).
  const SocketTraffic t = results.GetSocketTraffic();
  EXPECT_EQ(t.sent + t.received + t.controlSent + t.controlReceived, 0);
}

TEST_F(LineGaugeProtocol, DroppedControlConnection) {
  LabServer server({"--fault", "drop-after-request"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 100000, 10000), results);
  EXPECT_EQ(results.GetErrorCategory(), -1000);
  // This 2 belongs to Asio's own error category and has nothing to do with errno 2. Category -1000
  // marks errors of the connection, while -3000 is used for what the client decides itself, such
  // as its time-outs.
  EXPECT_EQ(results.GetErrorCode(), 2);  // Asio's end of file
  EXPECT_EQ(results.GetErrorReason(), "End of file");
}

TEST_F(LineGaugeProtocol, DroppedInDownload) {
  LabServer server({"--fault", "drop-in-download"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(2);
  // Time-bounded: the client's 2-second warm-up is still running when the server drops.
  Run(Params(server, TestParameters::TCP, TestParameters::TIMEBOUNDED, 2, 1, 1), results);
  // The code is left open because a dropped TCP connection can show up as an end of file or as a
  // reset, depending on what was under way at that moment.
  EXPECT_EQ(results.GetErrorCategory(), -1000);
  EXPECT_TRUE(results.IsInError());
}

// ---- Refusal and error lines (category -4000) -------------------------------------

struct RefusalCase {
  // Also used as the generated test's name, which GoogleTest limits to letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> options;
  // The number from the line's ErrorCode field, or -3008 when the line has none. In the same way
  // the load is 0 when the line names none.
  int code;
  int load;
  // The line's words without the ErrorCode and Load pairs, each followed by a blank: "BUSY
  // ErrorCode -4002 Load 97 Server busy" becomes "BUSY Server busy ".
  const char* reason;
};
// GoogleTest finds this overload by argument type and prints the name; otherwise it would show a
// failing parameter as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public LineGaugeProtocol, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, FailsWithCodeLoadAndReason) {
  const RefusalCase& c = GetParam();
  LabServer server(c.options);
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  // Byte-bounded and small on purpose: the cases that replace the stop, continue or results line
  // must first get through one or both data phases, and this avoids the 2-second warm-up of a
  // time-bounded test.
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 200000, 50000), results);
  ExpectFailure(results, -4000, c.code, c.reason);
  EXPECT_EQ(results.GetServersLoad(), c.load);
}

// The options replace the server's line at different steps: the reply to the request, "STOP" after
// the upload, "CONTINUE", and the results line. The expected values show that an unexpected line
// is read the same way at each step, and that the field names may end in a colon, as in
// "ErrorCode: -4005".
INSTANTIATE_TEST_SUITE_P(
    LineGaugePart92, Refusal,
    ::testing::Values(
        RefusalCase{"Busy", {"--reply", "BUSY ErrorCode -4002 Load 97 Server busy"}, -4002, 97, "BUSY Server busy "},
        RefusalCase{"Sorry", {"--reply", "Sorry"}, -3008, 0, "Sorry "},
        // Decisions: an "OK" reply without a usable "buffer N" fails like an error line.
        RefusalCase{"OkWithoutBuffer", {"--reply", "OK ready"}, -3008, 0, "OK ready "},
        RefusalCase{"OkWithBufferZero", {"--reply", "OK buffer 0"}, -3008, 0, "OK buffer 0 "},
        RefusalCase{"ErrorInsteadOfStop", {"--stop-line", "ABORT ErrorCode: -4005 Load: 3 Shutting down"}, -4005, 3,
                    "ABORT Shutting down "},
        RefusalCase{"ErrorInsteadOfContinue", {"--continue-line", "WAIT"}, -3008, 0, "WAIT "},
        RefusalCase{"ErrorInsteadOfResults", {"--results-line", "ERROR ErrorCode -4006 Load 50 No results"}, -4006,
                    50, "ERROR No results "}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- Results checks ------------------------------------------------------------

TEST_F(LineGaugeProtocol, ZeroByteUploadIntervalIsInvalidAndEndIsNotSent) {
  LabServer server({"--fault", "zero-interval", "--load", "9"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 1000000, 250000), results);
  // Category -3000 and not -4000, because the server sent a well-formed results line and it is the
  // client's own check that rejects it. The line is read to its end first, so the load of 9 is
  // still available.
  ExpectFailure(results, -3000, -3010, "Invalid Upload Result Detected");
  EXPECT_EQ(results.GetServersLoad(), 9);
  // The measurements stay readable.
  EXPECT_EQ(results.GetResultsAt(0)->serverBytes.front(), 0);
  EXPECT_GT(results.GetTotalBytesReceivedByClient(), 0);
  EXPECT_FALSE(results.IsServerResultsValid());
  ASSERT_TRUE(server.WaitForRecords(1, 5000));
  EXPECT_TRUE(Has(server.Records()[0], "\"end\":false")) << server.Records()[0];
}

TEST_F(LineGaugeProtocol, ResultsNamingMoreSessionsThanConnections) {
  LabServer server({"--results-line",
                    "Results>3 Set>1 BytesReceived>100000 TimeRun>1000 NetStats>0 Set>1 BytesReceived>200000 "
                    "TimeRun>1000 NetStats>0 Set>1 BytesReceived>300000 TimeRun>1000 NetStats>0 Load>7"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 200000, 50000), results);
  ExpectSuccess(results);
  // There is a record for one session only, so the figures of sets two and three are read past and
  // not stored.
  EXPECT_EQ(results.GetResultsAt(0)->serverBytes, std::vector<std::int64_t>{100000});
  // 100,000 bytes * 8 / 1 s = 800,000 bit/s. Had the surplus sessions been counted, the maximum
  // would be 2,400,000. The load expected below stands behind them, so they must be skipped
  // without losing the place in the line.
  EXPECT_EQ(results.GetMaxUploadSpeed(), 800000);
  EXPECT_EQ(results.GetServersLoad(), 7);
}

TEST_F(LineGaugeProtocol, LoadRightBehindTheLastValue) {
  // The last number is followed directly by the word Load, with nothing between them, so reading
  // the number must stop at the first character that is not a digit and leave the word intact.
  LabServer server({"--load", "12", "--load-no-separator"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 200000, 50000), results);
  ExpectSuccess(results);
  EXPECT_EQ(results.GetServersLoad(), 12);
}

TEST_F(LineGaugeProtocol, LoadAfterOneSeparator) {
  LabServer server({"--load", "33"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 200000, 50000), results);
  ExpectSuccess(results);
  EXPECT_EQ(results.GetServersLoad(), 33);
}

// ---- Hostile servers ----------------------------------------------------------------

// A reply or results line far longer than the protocol needs ends the test
// at once; the client never holds it (it used to take gigabytes).
class HostileLine : public LineGaugeProtocol, public ::testing::WithParamInterface<const char*> {};

// The peak memory use of this process so far, in KiB on Linux. It is a high-water mark that does
// not fall again, so a large buffer counts even if it was freed before the second reading.
long MaxResidentKb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_P(HostileLine, IsRefusedWithoutHoldingIt) {
  LabServer server({"--fault", GetParam()});
  ASSERT_TRUE(server.Started()) << server.Output();
  // Read after the server has started, so the difference covers the test itself. The limit of 8 *
  // 1024 KiB is half of the 16 MiB line, so holding the whole line would exceed it.
  const long before = MaxResidentKb();
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 200000, 50000), results);
  ExpectFailure(results, -4000, -3008, "Control Line Too Long");
  EXPECT_LT(MaxResidentKb() - before, 8 * 1024);  // KiB: far below the 16 MiB line
}

INSTANTIATE_TEST_SUITE_P(LineGauge, HostileLine, ::testing::Values("huge-reply", "huge-results"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           // Hyphens are not allowed in GoogleTest names, so "huge-reply" becomes
                           // "hugereply".
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// ---- Exact figures ---------------------------------------------------------------------

TEST_F(LineGaugeProtocol, ServerFiguresBeyond32BitsAreExact) {
  // 6,000,000,000 bytes in one second: 48 Gbit/s, which 32-bit figures wrapped.
  LabServer server({"--results-line", "Results>1 Set>2 BytesReceived>6000000000 TimeRun>1000 "
                                      "BytesReceived>5000000001 TimeRun>1000 NetStats>0"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 200000, 50000), results);
  ExpectSuccess(results);
  // 6,000,000,000 + 5,000,000,001 bytes, each more than 32 bits can hold. The odd final byte makes
  // rounding visible: a float would lose it.
  EXPECT_EQ(results.GetTotalBytesReceivedByServer(), 11000000001);
  EXPECT_EQ(results.GetMaxUploadSpeed(), 48000000000);
  // 5,000,000,001 * 8 = 40,000,000,008 bit/s for the second interval. With 48,000,000,000 for the
  // first, the average is 44,000,000,004.
  EXPECT_EQ(results.GetMinUploadSpeed(), 40000000008);
  EXPECT_EQ(results.GetAverageUploadSpeed(), 44000000004);
  // The session speeds are stored when the test ends.
  EXPECT_EQ(results.GetResultsAt(0)->serverSpeeds, (std::vector<std::int64_t>{48000000000, 40000000008}));
}

// ---- Several tests of one process -----------------------------------------------------

TEST_F(LineGaugeProtocol, OverlappingCallsRunOneAfterAnother) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  constexpr int kThreads = 3;
  std::vector<TestResults> results;
  // All elements are made before a thread starts, because growing the vector may move them while a
  // thread writes through a reference. Afterwards each thread touches its own element only.
  for (int i = 0; i < kThreads; ++i) results.emplace_back(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value since the loop goes on changing it. The server and the
    // results are captured by reference and stay alive until the threads are joined.
    threads.emplace_back([&, i] {
      Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 2, 400000, 100000), results[i]);
    });
  }
  // The joins come before any result is read, so the checks below need no lock.
  for (auto& thread : threads) thread.join();
  for (const auto& r : results) {
    ExpectSuccess(r);
    ExpectMeasured(r, 2);
  }
  ASSERT_TRUE(server.WaitForRecords(kThreads, 5000));
  // The order of the records need not match the thread numbers, so they are all held to the same
  // condition instead of being paired with results.
  for (const auto& record : server.Records()) EXPECT_TRUE(Has(record, "\"end\":true")) << record;
}

// ---- Test connection failures ------------------------------------------------------

TEST_F(LineGaugeProtocol, TestPortConnectTimesOut) {
  LabServer server({"--fault", "no-accept"});
  ASSERT_TRUE(server.Started()) << server.Output();
  CCoravelLineGauge::SetConnectionTimeout(1);
  TestResults results(2);
  double seconds = 0;
  Run(Params(server, TestParameters::TCP, TestParameters::TIMEBOUNDED, 2, 1, 1), results, &seconds);
  // The control connection works here and only the test port fails, so this is the client's own
  // code -3004 and not a connection error of category -1000.
  ExpectFailure(results, -3000, -3004, "Client Could not Connect to Test Server");
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 4.0);
}

TEST_F(LineGaugeProtocol, StalledUploadIsAWriteTimeout) {
  LabServer server({"--fault", "stall-upload"});
  ASSERT_TRUE(server.Started()) << server.Output();
  // Only the test connections' limit is lowered. Negotiation keeps the fixture's 10 s, so a
  // failure after about one second comes from the stalled data connection.
  CCoravelLineGauge::SetTestSocketTimeout(1);
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 1000000, 100000), results);
  ExpectFailure(results, -3000, -3003, "Client Write Timeout");
}

TEST_F(LineGaugeProtocol, StalledDownloadIsAReadTimeout) {
  LabServer server({"--fault", "stall-download"});
  ASSERT_TRUE(server.Started()) << server.Output();
  CCoravelLineGauge::SetTestSocketTimeout(1);
  TestResults results(1);
  Run(Params(server, TestParameters::TCP, TestParameters::BYTEBOUNDED, 1, 1000000, 100000), results);
  // Both directions share code -3003, so the reason text is the one thing that separates a stalled
  // download from a stalled upload.
  ExpectFailure(results, -3000, -3003, "Client Read Timeout");
}

// ---- Parameter checks (category -3000, code -3006): refused before anything is sent

struct RefusedCase {
  const char* name;
  TestParameters::NetworkType_T network;
  TestParameters::TestType_T type;
  TestParameters::SignatureType_T signature;
  TestParameters::SocketType_T socket;
  unsigned connections;
  TestParameters::FlowData_T flow;
  const char* reason;
  // Placed last with a default so that most rows can leave it out. The real port is not known
  // until the server runs, so it cannot be written into the table.
  const char* testPort = nullptr;  // the server's test port when null
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ParameterCheck : public LineGaugeProtocol, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ParameterCheck, RefusedWithoutConnecting) {
  const RefusedCase& c = GetParam();
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  // Built directly instead of through Params, which fixes the socket type and the test port that
  // several rows need to vary. Duration and interval are 1 throughout.
  TestParameters p(c.network, c.type, c.signature, c.socket, "127.0.0.1", server.ControlPort(),
                   c.testPort ? std::string(c.testPort) : server.TestPort(), 1, c.flow, c.connections, 1, 0);
  // The row without connections gives TestResults(0), so this also checks that a failure is
  // reported when there are no session records.
  TestResults results(static_cast<int>(c.connections));
  double seconds = 0;
  Run(p, results, &seconds);
  ExpectFailure(results, -3000, -3006, c.reason);
  EXPECT_LT(seconds, 0.5);
  // That something does not happen cannot be waited for, so a connection made by mistake gets 100
  // ms to show up. Both the records and the server's output are then searched for traces of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(server.Records().empty());
  EXPECT_EQ(server.Output().find("test 1"), std::string::npos);
}

using P = TestParameters;
// Several rows sit right at a limit: 65508 is one byte more than a UDP datagram can carry over
// IPv4 (65535 - 20 - 8 = 65507), and 65536 is one above the highest port. The rows with a cast
// pass values that are no enumerator, which the client must refuse rather than treat as a default.
INSTANTIATE_TEST_SUITE_P(
    LineGaugePart91, ParameterCheck,
    ::testing::Values(
        RefusedCase{"FlowOverTcp", P::TCP, P::FLOWBOUNDED, P::SEQUENCE, P::ASIO, 1, {200, 20},
                    "Only UDP sockets are supported for FlowBounded tests"},
        RefusedCase{"UdpWithThreeConnections", P::UDP, P::BYTEBOUNDED, P::NONE, P::ASIO, 3, {0, 0},
                    "UDP Sockets can have maximum of 1 connection"},
        RefusedCase{"FlowWithTwoConnections", P::UDP, P::FLOWBOUNDED, P::SEQUENCE, P::ASIO, 2, {200, 20},
                    "UDP Sockets can have maximum of 1 connection"},
        RefusedCase{"SequenceForByteBounded", P::UDP, P::BYTEBOUNDED, P::SEQUENCE, P::ASIO, 1, {200, 20},
                    "Unsupported Signature Type"},
        RefusedCase{"KontikiForFlow", P::UDP, P::FLOWBOUNDED, P::KONTIKI, P::ASIO, 1, {200, 20},
                    "Unsupported Signature Type"},
        // Decisions: what would make no connection, do nothing or break the datagram layout.
        RefusedCase{"DirectSockets", P::TCP, P::TIMEBOUNDED, P::NONE, P::DIRECT, 1, {0, 0}, "Unsupported Socket Type"},
        RefusedCase{"DirectUdp", P::UDP, P::BYTEBOUNDED, P::NONE, P::DIRECT, 1, {0, 0}, "Unsupported Socket Type"},
        RefusedCase{"TcpWithSocketType0", P::TCP, P::BYTEBOUNDED, P::NONE, static_cast<P::SocketType_T>(0), 1,
                    {0, 0}, "Unsupported Socket Type"},
        RefusedCase{"NoConnections", P::TCP, P::TIMEBOUNDED, P::NONE, P::ASIO, 0, {0, 0},
                    "Invalid Number of Test Connections"},
        RefusedCase{"NetworkType0", static_cast<P::NetworkType_T>(0), P::TIMEBOUNDED, P::NONE, P::ASIO, 1, {0, 0},
                    "Unsupported Network Type"},
        RefusedCase{"TestType0", P::TCP, static_cast<P::TestType_T>(0), P::NONE, P::ASIO, 1, {0, 0},
                    "Unsupported Test Type"},
        RefusedCase{"SignatureType5", P::TCP, P::TIMEBOUNDED, static_cast<P::SignatureType_T>(5), P::ASIO, 1, {0, 0},
                    "Unsupported Signature Type"},
        RefusedCase{"FlowPacketTooShort", P::UDP, P::FLOWBOUNDED, P::SEQUENCE, P::ASIO, 1, {11, 20},
                    "Invalid Flow Packet Size"},
        RefusedCase{"FlowPacketTooLong", P::UDP, P::FLOWBOUNDED, P::SEQUENCE, P::ASIO, 1, {65508, 20},
                    "Invalid Flow Packet Size"},
        RefusedCase{"FlowIntervalZero", P::UDP, P::FLOWBOUNDED, P::SEQUENCE, P::ASIO, 1, {200, 0},
                    "Invalid Flow Packet Interval"},
        // The test port goes into the request line: text there could forge it.
        RefusedCase{"ForgedRequestInTestPort", P::TCP, P::BYTEBOUNDED, P::NONE, P::ASIO, 1, {0, 0},
                    "Invalid Test Port", "5003 0 0 0 1 1 0 \nEND"},
        RefusedCase{"TestPortName", P::TCP, P::BYTEBOUNDED, P::NONE, P::ASIO, 1, {0, 0}, "Invalid Test Port", "http"},
        RefusedCase{"TestPortZero", P::TCP, P::BYTEBOUNDED, P::NONE, P::ASIO, 1, {0, 0}, "Invalid Test Port", "0"},
        RefusedCase{"TestPortTooLarge", P::UDP, P::BYTEBOUNDED, P::NONE, P::ASIO, 1, {0, 0}, "Invalid Test Port",
                    "65536"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// ---- Repeated tests in one process -------------------------------------------------

std::size_t CountEntries(const char* folder) {
  std::size_t n = 0;
  // The count includes "." and "..", and for /proc/self/fd the descriptor that opendir itself
  // holds. They are the same in each call, so they cancel out when two counts are compared.
  if (DIR* d = ::opendir(folder)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST_F(LineGaugeProtocol, RepeatedTestsLeaveNoThreadsOrSockets) {
  LabServer good;
  LabServer wrongGreeting({"--greeting", "nope"});
  ASSERT_TRUE(good.Started() && wrongGreeting.Started());
  const std::string closed = linegaugetest::ClosedPort();
  // The baselines are taken once both servers are running and the closed port has been looked up,
  // so whatever those keep open is part of both counts.
  const std::size_t threads = CountEntries("/proc/self/task");
  const std::size_t fds = CountEntries("/proc/self/fd");
  // Five rounds of five runs make 25 tests, ending in different ways: two successes, a wrong
  // greeting, a refused connection and a refused parameter set. A thread or socket left behind by
  // any of these paths adds up and shows in the totals.
  for (int round = 0; round < 5; ++round) {
    {
      TestResults r(2);
      Run(Params(good, TestParameters::TCP, TestParameters::BYTEBOUNDED, 2, 300000, 100000), r);
      ExpectSuccess(r);
    }
    {
      TestResults r(1);
      Run(Params(good, TestParameters::UDP, TestParameters::BYTEBOUNDED, 1, 300000, 100000), r);
      ExpectSuccess(r);
    }
    {
      TestResults r(1);
      Run(Params(wrongGreeting, TestParameters::TCP, TestParameters::TIMEBOUNDED, 1, 1, 1), r);
      EXPECT_EQ(r.GetErrorCode(), -3001);
    }
    {
      // Three connections are asked for, but the control connection is refused first, so the test
      // ends before they are needed.
      TestParameters p(TestParameters::TCP, TestParameters::TIMEBOUNDED, TestParameters::NONE, TestParameters::ASIO,
                       "127.0.0.1", closed, closed, 1, {0, 0}, 3, 1, 0);
      TestResults r(3);
      Run(p, r);
      EXPECT_EQ(r.GetErrorCode(), 10061);
    }
    {
      TestResults r(1);
      // Flow-bounded over TCP is refused by the parameter check, which covers the path that ends
      // before a connection is made.
      Run(Params(good, TestParameters::TCP, TestParameters::FLOWBOUNDED, 1, 1, 1), r);
      EXPECT_EQ(r.GetErrorCode(), -3006);
    }
  }
  // There is no waiting before these counts and they must match exactly: worker threads have to be
  // finished and sockets closed by the time Run returns.
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

}  // namespace
