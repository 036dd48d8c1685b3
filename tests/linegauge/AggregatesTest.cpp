// TestParameters and TestResults through the public interface of
// libLineGauge.so: every aggregate rule, and the choices made where the
// arithmetic would break (zero times, overflow).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "LineGauge.h"

namespace {

// One session's interval entries.
struct Session {
  // Byte counts and durations in milliseconds, paired by index: entry i of both vectors describes
  // interval i. The lengths may differ, which is itself a case under test.
  std::vector<std::int64_t> bytes;
  std::vector<std::int64_t> times;
};

// Server vectors feed the upload figures and client vectors the download figures. The vectors of
// the other direction stay empty, which lets a test check that one direction does not leak into
// the other.
TestResults MakeResults(const std::vector<Session>& sessions, bool server) {
  TestResults results(static_cast<int>(sessions.size()));
  for (std::size_t s = 0; s < sessions.size(); ++s) {
    TheResults* r = results.GetResultsAt(static_cast<unsigned>(s));
    (server ? r->serverBytes : r->clientBytes) = sessions[s].bytes;
    (server ? r->serverTimes : r->clientTimes) = sessions[s].times;
  }
  return results;
}

// With 8,000 ms per interval a byte count b gives the speed b bit/s, so
// sessions can be written directly as interval speed sums.
Session Speeds(std::vector<std::int64_t> speeds) {
  Session s;
  s.bytes = speeds;
  // Same length as the byte counts, since a session whose vectors differ in length yields no
  // speeds. Speed is bytes * 8 * 1000 / ms, so 5 bytes in 8,000 ms are 5 bit/s.
  s.times.assign(speeds.size(), 8000);
  return s;
}

// A set of sessions and the figures expected from them in either direction. The name becomes part
// of the test's name, so it has to be unique within the suite and made of letters, digits and
// underscores.
struct AggregateCase {
  const char* name;
  std::vector<Session> sessions;
  std::int64_t min, max, average;
  // False once an interval sum is zero or negative; having no intervals at all counts as valid.
  bool valid;
  // Number of interval sums, which is the length of the longest session that has speeds: sessions
  // of two and one intervals give 2.
  int intervals;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages; without it the parameter would appear as a raw byte dump.
void PrintTo(const AggregateCase& c, std::ostream* os) { *os << c.name; }

class Aggregates : public ::testing::TestWithParam<AggregateCase> {};

TEST_P(Aggregates, UploadAndDownloadAgree) {
  const AggregateCase& c = GetParam();
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "upload (server vectors)" : "download (client vectors)");
    TestResults results = MakeResults(c.sessions, server);
    if (server) {
      EXPECT_EQ(results.GetMinUploadSpeed(), c.min);
      EXPECT_EQ(results.GetMaxUploadSpeed(), c.max);
      // The actual speed is the maximum interval sum, not the average: sums of 10 and 20 give 20
      // here and 15 below.
      EXPECT_EQ(results.GetActualUploadSpeed(), c.max);
      EXPECT_EQ(results.GetAverageUploadSpeed(), c.average);
      EXPECT_EQ(results.IsServerResultsValid(), c.valid);
      EXPECT_EQ(results.GetNumberOfUploadIntervals(), c.intervals);
      EXPECT_EQ(results.GetMinDownloadSpeed(), 0);
      EXPECT_TRUE(results.IsClientsResultsValid());
    } else {
      EXPECT_EQ(results.GetMinDownloadSpeed(), c.min);
      EXPECT_EQ(results.GetMaxDownloadSpeed(), c.max);
      EXPECT_EQ(results.GetActualDownloadSpeed(), c.max);
      EXPECT_EQ(results.GetAverageDownloadSpeed(), c.average);
      EXPECT_EQ(results.IsClientsResultsValid(), c.valid);
      EXPECT_EQ(results.GetNumberOfDownloadIntervals(), c.intervals);
      EXPECT_EQ(results.GetMaxUploadSpeed(), 0);
      EXPECT_TRUE(results.IsServerResultsValid());
    }
  }
}

// Two byte counts against one time. The whole session is left out of the speeds, even its complete
// first pair: 1,000 bytes in 1,000 ms would be 8,000 bit/s and turn the first sum of the case with
// speeds 4 and 6 from 4 into 8,004.
Session Mismatched() {
  Session s;
  s.bytes = {1000, 2000};
  s.times = {1000};
  return s;
}

// The minimum treats 0 as no value yet: for 5, 0, 7 it goes 5, then 0, then 7, and the average is
// 12 / 3 = 4. The maximum starts at 0, so a lone sum of 100 * 8000 / -1000 = -800 leaves it at 0
// while minimum and average are -800. Sessions 10, 20 and 5 sum to 15 and 20, average 35 / 2 = 17.
// In the last case one session reaches 9,223,372,036,854,768,000, just below the 64-bit limit, and
// adding the second saturates.
INSTANTIATE_TEST_SUITE_P(
    LineGaugePart91, Aggregates,
    ::testing::Values(
        AggregateCase{"NoSessions", {}, 0, 0, 0, true, 0},
        AggregateCase{"SessionWithoutIntervals", {Session{}}, 0, 0, 0, true, 0},
        AggregateCase{"ZeroIntervalReplacedByNext_5_0_7", {Speeds({5, 0, 7})}, 7, 7, 4, false, 3},
        AggregateCase{"Minimum_5_3_7", {Speeds({5, 3, 7})}, 3, 7, 5, true, 3},
        AggregateCase{"Average_10_20", {Speeds({10, 20})}, 10, 20, 15, true, 2},
        AggregateCase{"AverageIsIntegerDivision_1_2", {Speeds({1, 2})}, 1, 2, 1, true, 2},
        AggregateCase{"SumsOverSessions", {Speeds({10, 20}), Speeds({5})}, 15, 20, 17, true, 2},
        AggregateCase{"MismatchedVectorsHaveNoSpeeds", {Mismatched(), Speeds({4, 6})}, 4, 6, 5, true, 2},
        AggregateCase{"OnlyMismatchedSession", {Mismatched()}, 0, 0, 0, true, 0},
        AggregateCase{"AllZero", {Speeds({0, 0})}, 0, 0, 0, false, 2},
        // A negative time (a server's nonsense) gives a negative speed: S <= 0 is returned as S.
        AggregateCase{"NegativeSum", {Session{{100}, {-1000}}}, -800, 0, -800, false, 1},
        // Decision: a zero-time interval counts as 1 ms: 1,000 bytes -> 8,000,000 bit/s.
        AggregateCase{"ZeroTimeCountsAsOneMillisecond", {Session{{1000}, {0}}}, 8000000, 8000000, 8000000, true, 1},
        // 64-bit figures: exact far beyond 32 bits (multi-gigabit lines).
        AggregateCase{"TerabitIntervalIsExact", {Session{{400000000}, {1}}}, 3200000000000, 3200000000000,
                      3200000000000, true, 1},
        AggregateCase{"SumsBeyond32BitsAreExact",
                      {Session{{200000000}, {1000}}, Session{{200000000}, {1000}}},
                      3200000000, 3200000000, 3200000000, true, 1},
        AggregateCase{"TwoToThe29BytesPerSecond", {Session{{536870912}, {1000}}}, 4294967296, 4294967296,
                      4294967296, true, 1},
        AggregateCase{"TenGigabitLineOverTenSeconds",
                      {Session{{1250000000, 1250000001}, {1000, 1000}}}, 10000000000, 10000000008, 10000000004,
                      true, 2},
        // Decision: a quotient beyond 64 bits saturates, and so do sums.
        AggregateCase{"SpeedSaturatesAt64Bits", {Session{{INT64_MAX}, {1}}}, INT64_MAX, INT64_MAX, INT64_MAX, true, 1},
        AggregateCase{"SumSaturatesAt64Bits",
                      {Session{{INT64_MAX / 8000}, {1}}, Session{{INT64_MAX / 8000}, {1}}},
                      INT64_MAX, INT64_MAX, INT64_MAX, true, 1}),
    [](const ::testing::TestParamInfo<AggregateCase>& info) { return std::string(info.param.name); });

TEST(LineGaugeResults, EmptyResultsGiveZeroEverywhere) {
  TestResults results(0);
  // Null is the answer for a session that does not exist, so a caller with an unchecked index has
  // to test the pointer before using it.
  EXPECT_EQ(results.GetResultsAt(0), nullptr);
  EXPECT_EQ(results.GetNumTestSessions(), 0);
  EXPECT_EQ(results.GetTotalBytesReceivedByServer(), 0);
  EXPECT_EQ(results.GetTotalBytesReceivedByClient(), 0);
  EXPECT_EQ(results.GetTotalTimeRunOnServer(), 0);
  EXPECT_EQ(results.GetTotalTimeRunOnClient(), 0);
  EXPECT_EQ(results.GetLongestTimeRunOnServer(), 0);
  EXPECT_EQ(results.GetLongestTimeRunOnClient(), 0);
  EXPECT_EQ(results.GetNumberOfUploadIntervals(), 0);
  EXPECT_EQ(results.GetNumberOfDownloadIntervals(), 0);
  EXPECT_EQ(results.GetUploadBytesAtInterval(0), 0);
  EXPECT_EQ(results.GetDownloadTimeAtInterval(0), 0);
  EXPECT_EQ(results.GetUploadSpeedAtInterval(0), 0);
  EXPECT_EQ(results.GetDownloadBytesAtSessionInterval(0, 0), 0);
  EXPECT_EQ(results.GetMinUploadSpeed(), 0);
  EXPECT_EQ(results.GetMaxDownloadSpeed(), 0);
  EXPECT_EQ(results.GetAverageUploadSpeed(), 0);
  EXPECT_TRUE(results.IsServerResultsValid());
  EXPECT_TRUE(results.IsClientsResultsValid());
  EXPECT_EQ(results.GetTotalUploadPacketsWritten(), 0);
  EXPECT_EQ(results.GetNumDownloadPacketsMissing(), 0);
  EXPECT_EQ(results.GetNumUploadPacketsOutOfSequence(), 0);
  EXPECT_EQ(results.GetMaxNumDownloadPacketsLostInBlock(), 0);
  EXPECT_FALSE(results.IsInError());
  // The reason is a fixed text and not an empty string while no error is set, so failure is tested
  // with IsInError, not by looking at the text.
  EXPECT_EQ(results.GetErrorReason(), "NO ERROR");
  EXPECT_EQ(results.GetErrorCode(), 0);
  EXPECT_EQ(results.GetErrorCategory(), 0);
  EXPECT_EQ(results.GetResultsType(), TestResults::DEFAULT_RESULTS);
  EXPECT_EQ(results.GetServersLoad(), 0);
}

TEST(LineGaugeResults, OneMegabyteInEightSecondsIsOneMegabitPerSecond) {
  TestResults results = MakeResults({Session{{1000000}, {8000}}}, true);
  // 1,000,000 bytes * 8 bits over 8 seconds are 1,000,000 bit/s. With one session, the interval
  // sum and the session's own speed are the same figure, so the three getters agree.
  EXPECT_EQ(results.GetMaxUploadSpeed(), 1000000);
  EXPECT_EQ(results.GetUploadSpeedAtInterval(0), 1000000);  // as last computed
  EXPECT_EQ(results.GetUploadSpeedAtSessionInterval(0, 0), 1000000);
}

// The getters derive their figures without touching the object: threads
// that read one finished result all see the same figures (the speeds used to
// be rebuilt in place on every call).
TEST(LineGaugeResults, ConcurrentReadersOfOneResultAgree) {
  std::vector<Session> sessions;
  for (int s = 0; s < 4; ++s) {
    Session session;
    for (int i = 0; i < 10; ++i) {
      // Interval i of session s carries 1,000,000 + 1,000 * i + s bytes in one second. The i term
      // makes the interval sums rise steadily, from 32,000,048 bit/s in interval 0 to 32,288,048
      // in interval 9, so minimum, maximum and average are different numbers.
      session.bytes.push_back(1000000 + 1000 * i + s);
      session.times.push_back(1000);
    }
    sessions.push_back(session);
  }
  const TestResults results = MakeResults(sessions, false);
  const std::int64_t min = results.GetMinDownloadSpeed();
  const std::int64_t max = results.GetMaxDownloadSpeed();
  const std::int64_t average = results.GetAverageDownloadSpeed();
  const std::int64_t at3 = results.GetDownloadSpeedAtInterval(3);
  EXPECT_EQ(min, 4 * 8000000 + 8 * (0 + 1 + 2 + 3));
  EXPECT_TRUE(results.GetResultsAt(0)->clientSpeeds.empty());  // a getter changes nothing
  // The readers write to this variable together, hence atomic. Mismatches are counted and checked
  // once after the join, so a broken getter gives one failure instead of thousands.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int n = 0; n < 5000; ++n) {
        if (results.GetMinDownloadSpeed() != min || results.GetMaxDownloadSpeed() != max ||
            results.GetAverageDownloadSpeed() != average || results.GetDownloadSpeedAtInterval(3) != at3 ||
            results.GetNumberOfDownloadIntervals() != 10 || !results.IsClientsResultsValid())
          ++wrong;
      }
    });
  }
  // Joining has to come before the check, so that the count is final, and before the vector is
  // destroyed, because destroying a joinable std::thread ends the program.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LineGaugeResults, TotalsLongestAndIntervalTimes) {
  TestResults results(3);
  results.GetResultsAt(0)->clientBytes = {100, 200, 300};
  results.GetResultsAt(0)->clientTimes = {1000, 1000, 500};
  results.GetResultsAt(1)->clientBytes = {4000000000, 1000000000};  // beyond 32 bits
  results.GetResultsAt(1)->clientTimes = {900, 1200};
  // Counts towards the total time, the longest time and the time of interval 0, although it adds
  // nothing to the number of intervals.
  results.GetResultsAt(2)->clientTimes = {3000};  // no bytes: no speeds
  EXPECT_EQ(results.GetTotalBytesReceivedByClient(), 5000000600);
  EXPECT_EQ(results.GetTotalTimeRunOnClient(), 2500 + 2100 + 3000);
  EXPECT_EQ(results.GetLongestTimeRunOnClient(), 3000);
  // An interval's time is the longest among the sessions, not their sum: here the largest of 1000,
  // 900 and 3000.
  EXPECT_EQ(results.GetDownloadTimeAtInterval(0), 3000);
  EXPECT_EQ(results.GetDownloadTimeAtInterval(1), 1200);
  EXPECT_EQ(results.GetDownloadTimeAtInterval(2), 500);
  EXPECT_EQ(results.GetDownloadTimeAtInterval(3), 0);
  EXPECT_EQ(results.GetDownloadTimeAtInterval(-1), 0);  // taken as unsigned: no entry
  // Bytes are added across sessions where times take the maximum: 100 + 4,000,000,000, with
  // nothing from the third session.
  EXPECT_EQ(results.GetDownloadBytesAtInterval(0), 4000000100);
  EXPECT_EQ(results.GetDownloadBytesAtInterval(2), 300);
  EXPECT_EQ(results.GetDownloadBytesAtInterval(-1), 0);
  EXPECT_EQ(results.GetDownloadBytesAtSessionInterval(0, 2), 300);
  EXPECT_EQ(results.GetDownloadTimeAtSessionInterval(1, 1), 1200);
  EXPECT_EQ(results.GetDownloadBytesAtSessionInterval(9, 0), 0);  // no such session
  EXPECT_EQ(results.GetDownloadTimeAtSessionInterval(0, 9), 0);
  EXPECT_EQ(results.GetNumberOfDownloadIntervals(), 3);
  EXPECT_EQ(results.GetUploadBytesAtSessionInterval(0, 0), 0);
}

struct DatagramCase {
  const char* name;
  std::vector<std::vector<std::uint32_t>> sequences;  // write sequence numbers per session
  // Records whose write and read numbers differ, added over the sessions, then the shortest and
  // longest closed run of such records.
  std::int32_t outOfSequence, minLost, maxLost;
};
void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.name; }

class DatagramStatistics : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DatagramStatistics, ServerAndClientRecords) {
  const DatagramCase& c = GetParam();
  TestResults results(static_cast<int>(c.sequences.size()));
  for (std::size_t s = 0; s < c.sequences.size(); ++s) {
    // Restarts for each session and is incremented before use, so the first record gets 1 and an
    // undisturbed stream 1, 2, 3 has equal write and read numbers.
    std::uint32_t read = 0;
    for (std::uint32_t w : c.sequences[s]) {
      NetStat record;
      record.writeSequence = w;
      record.readSequence = ++read;
      results.GetResultsAt(static_cast<unsigned>(s))->serverNetStats.push_back(record);
      results.GetResultsAt(static_cast<unsigned>(s))->clientNetStats.push_back(record);
    }
  }
  EXPECT_EQ(results.GetNumUploadPacketsOutOfSequence(), c.outOfSequence);
  EXPECT_EQ(results.GetNumDownloadPacketsOutOfSequence(), c.outOfSequence);
  EXPECT_EQ(results.GetMinNumUploadPacketsLostInBlock(), c.minLost);
  EXPECT_EQ(results.GetMinNumDownloadPacketsLostInBlock(), c.minLost);
  EXPECT_EQ(results.GetMaxNumUploadPacketsLostInBlock(), c.maxLost);
  EXPECT_EQ(results.GetMaxNumDownloadPacketsLostInBlock(), c.maxLost);
}

// A record is out of sequence when its write number differs from its read number, so one gap
// shifts the ones after it: 1, 2, 4, 5, 6 read as 1 to 5 gives three. A run of such records counts
// as a lost block once a matching record ends it: in 1, 3, 4, 5, 5 the fifth record matches and
// closes a run of three, while 1, 5, 6 ends inside its run and reports 0. Across sessions, runs of
// 3 and 1 give minimum 1, maximum 3 and a total of 4.
INSTANTIATE_TEST_SUITE_P(
    LineGaugePart91, DatagramStatistics,
    ::testing::Values(DatagramCase{"InOrder", {{1, 2, 3}}, 0, 0, 0},
                      DatagramCase{"Gap_1_2_4_5_6", {{1, 2, 4, 5, 6}}, 3, 0, 0},
                      DatagramCase{"RunOfThree_1_3_4_5_5", {{1, 3, 4, 5, 5}}, 3, 3, 3},
                      DatagramCase{"TrailingRunNotCounted", {{1, 5, 6}}, 2, 0, 0},
                      DatagramCase{"NoRecords", {{}}, 0, 0, 0},
                      // Sessions combine: minimum rule (0 = no value yet), maximum, sum.
                      DatagramCase{"Sessions", {{1, 3, 4, 5, 5}, {1, 3, 3}}, 4, 1, 3},
                      // A session without records contributes 0, which the minimum rule takes.
                      DatagramCase{"SessionsWithAnEmptyOne", {{1, 3, 4, 5, 5}, {1, 3, 3}, {}}, 4, 0, 3}),
    [](const ::testing::TestParamInfo<DatagramCase>& info) { return std::string(info.param.name); });

TEST(LineGaugeResults, PacketCountsAndMissing) {
  TestResults results(2);
  TheResults* a = results.GetResultsAt(0);
  TheResults* b = results.GetResultsAt(1);
  a->uploadPacketsWritten = 100;
  a->uploadPacketsRead = 97;
  a->downloadPacketsWritten = 50;
  a->downloadPacketsRead = 49;
  b->uploadPacketsWritten = 10;
  b->uploadPacketsRead = 10;
  b->downloadPacketsWritten = 5;
  b->downloadPacketsRead = 1;
  EXPECT_EQ(results.GetTotalUploadPacketsWritten(), 110);
  EXPECT_EQ(results.GetTotalUploadPacketsRead(), 107);
  EXPECT_EQ(results.GetTotalDownloadPacketsWritten(), 55);
  EXPECT_EQ(results.GetTotalDownloadPacketsRead(), 50);
  // Missing packets are written minus read, over both sessions: 110 - 107 = 3 for the upload and
  // 55 - 50 = 5 for the download.
  EXPECT_EQ(results.GetNumUploadPacketsMissing(), 3);
  EXPECT_EQ(results.GetNumDownloadPacketsMissing(), 5);
}

TEST(LineGaugeResults, JitterAndDeltaAreZero) {
  TestResults results = MakeResults({Speeds({5, 9})}, true);
  // The braced list needs one deduced type, so these getters must keep an identical signature;
  // changing the return type or constness of one stops this from compiling.
  for (auto getter : {&TestResults::GetMinUploadJitter, &TestResults::GetMaxUploadJitter,
                      &TestResults::GetAvgUploadJitter, &TestResults::GetFinalUploadJitter,
                      &TestResults::GetMinUploadDelta, &TestResults::GetMaxUploadDelta,
                      &TestResults::GetAvgUploadDelta, &TestResults::GetMinDownloadJitter,
                      &TestResults::GetMaxDownloadJitter, &TestResults::GetAvgDownloadJitter,
                      &TestResults::GetFinalDownloadJitter, &TestResults::GetMinDownloadDelta,
                      &TestResults::GetMaxDownloadDelta, &TestResults::GetAvgDownloadDelta}) {
    EXPECT_EQ((results.*getter)(), 0);
  }
}

TEST(LineGaugeResults, SessionsAreCreatedOnce) {
  TestResults results(2);
  // The count takes effect only while there are no sessions yet. Two exist here, so it stays at 2;
  // the default-constructed object below accepts 3 and then ignores the smaller 1.
  results.SetNumTestSessions(4);
  EXPECT_EQ(results.GetNumTestSessions(), 2);
  EXPECT_NE(results.GetResultsAt(1), nullptr);
  EXPECT_EQ(results.GetResultsAt(2), nullptr);
  TestResults later;
  later.SetNumTestSessions(3);
  EXPECT_EQ(later.GetNumTestSessions(), 3);
  later.SetNumTestSessions(1);
  EXPECT_EQ(later.GetNumTestSessions(), 3);
}

TEST(LineGaugeResults, ErrorStateAndExpectedSpeed) {
  TestResults results;
  results.SetErrorCode(-3002);
  results.SetErrorCategory(-3000);
  EXPECT_FALSE(results.IsInError());  // code and category do not set the flag
  // Setting the reason is what raises the error flag; a failure recorded by code and category
  // alone would go unnoticed by IsInError.
  results.SetErrorReason("Client Negotiation Timeout");
  EXPECT_TRUE(results.IsInError());
  EXPECT_EQ(results.GetErrorReason(), "Client Negotiation Timeout");
  results.SetExpectedSpeedResult(532800);
  EXPECT_EQ(results.GetExpectedUploadSpeed(), 532800);
  EXPECT_EQ(results.GetExpectedDownloadSpeed(), 532800);
  results.SetServersLoad(97);
  EXPECT_EQ(results.GetServersLoad(), 97);
  results.SetResultsType(TestResults::FLOW_RESULTS);
  EXPECT_EQ(results.GetResultsType(), 1);
}

TEST(LineGaugeResults, CopiesOwnTheirRecords) {
  TestResults original(1);
  original.GetResultsAt(0)->serverBytes = {1, 2};
  original.SetErrorReason("x");
  TestResults copy(original);
  // The change goes through the copy's own record; if both objects shared records, the original
  // would now hold three entries.
  copy.GetResultsAt(0)->serverBytes.push_back(3);
  EXPECT_EQ(original.GetResultsAt(0)->serverBytes.size(), 2u);
  EXPECT_NE(copy.GetResultsAt(0), original.GetResultsAt(0));
  EXPECT_TRUE(copy.IsInError());
  // Starts with more sessions than the source, so assignment has to drop the surplus: one session
  // is left and index 1 gives null.
  TestResults assigned(5);
  assigned = original;
  EXPECT_EQ(assigned.GetNumTestSessions(), 1);
  EXPECT_EQ(assigned.GetResultsAt(0)->serverBytes.size(), 2u);
  EXPECT_EQ(assigned.GetResultsAt(1), nullptr);
}

TEST(LineGaugeResults, NetStatisticsDumpFormat) {
  const std::string path = (std::filesystem::temp_directory_path() / "linegauge-dump-test.txt").string();
  CCoravelLineGauge::StartDebugOut(path);
  TestResults results(2);
  NetStat a;
  a.writeSequence = 1;
  a.readSequence = 1;
  // 2009-03-07 12:00:00.000001 UTC and an exact second.
  using namespace std::chrono;
  const sys_days day = year(2009) / March / 7;
  // A time with a fraction is printed with six digits after the second, while the exact second
  // below is printed without a fraction.
  a.writeTime = time_point_cast<microseconds>(day + hours(12)) + microseconds(1);
  a.readTime = time_point_cast<microseconds>(day + hours(12) + seconds(2));
  NetStat b;
  b.writeSequence = 3;
  b.readSequence = 2;
  results.GetResultsAt(0)->serverNetStats = {a, b};
  // Writes a block for each session, even one without records: a header, a line per record, then
  // an empty line. Hence the two server and two client headers in the expected text.
  results.DumpNetStatsFromServer();
  results.GetResultsAt(1)->clientNetStats = {b};
  results.DumpNetStatsFromClient();
  CCoravelLineGauge::StopDebugOut();
  results.DumpNetStatsFromServer();  // the trace is off: nothing more is written

  // Binary mode keeps the line ends as written: record lines end in CR LF, headers and the closing
  // empty lines in LF alone.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "Server Side Network Data :\n"
            " Write Seq : 1 Read Seq : 1 Write Time : 2009-Mar-07 12:00:00.000001 Read Time : 2009-Mar-07 12:00:02\r\n"
            " Write Seq : 3 Read Seq : 2 Write Time : not-a-date-time Read Time : not-a-date-time\r\n"
            "\n"
            "Server Side Network Data :\n"
            "\n"
            "Client Side Network Data :\n"
            "\n"
            "Client Side Network Data :\n"
            " Write Seq : 3 Read Seq : 2 Write Time : not-a-date-time Read Time : not-a-date-time\r\n"
            "\n");
  std::filesystem::remove(path);
}

TEST(LineGaugeParameters, DefaultsAndTextForms) {
  TestParameters p;
  EXPECT_EQ(p.GetNetworkType(), 0);
  EXPECT_EQ(p.GetTestType(), 0);
  EXPECT_EQ(p.GetSignatureType(), 0);
  EXPECT_EQ(p.GetSocketType(), 0);
  EXPECT_EQ(p.GetServer(), "");
  EXPECT_EQ(p.GetTestDuration(), 0u);
  EXPECT_EQ(p.GetTestFlowData().packetSize, 0u);
  EXPECT_EQ(p.GetNetworkTypeAsString(), "NONE");
  EXPECT_EQ(p.GetSocketTypeAsString(), "NONE");
  p.SetNetworkType(TestParameters::TCP);
  p.SetSocketType(TestParameters::ASIO);
  EXPECT_EQ(p.GetNetworkTypeAsString(), "TCP");
  EXPECT_EQ(p.GetSocketTypeAsString(), "ASIO");
  p.SetNetworkType(TestParameters::UDP);
  p.SetSocketType(TestParameters::DIRECT);
  EXPECT_EQ(p.GetNetworkTypeAsString(), "UDP");
  EXPECT_EQ(p.GetSocketTypeAsString(), "DIRECT");
  // A value outside the enumeration falls back to the text for none, so the conversion has a
  // defined answer for a number cast in.
  p.SetNetworkType(static_cast<TestParameters::NetworkType_T>(9));
  EXPECT_EQ(p.GetNetworkTypeAsString(), "NONE");
}

TEST(LineGaugeParameters, ConstructorAndSettersStoreAsGiven) {
  TestParameters::FlowData_T flow{200, 20};
  TestParameters p(TestParameters::UDP, TestParameters::FLOWBOUNDED, TestParameters::SEQUENCE, TestParameters::ASIO,
                   "speed.example", "5002", "5003", 10, flow, 1, 2, 2048);
  EXPECT_EQ(p.GetServer(), "speed.example");
  EXPECT_EQ(p.GetNegotiationSocket(), "5002");
  EXPECT_EQ(p.GetTestSocket(), "5003");
  EXPECT_EQ(p.GetTestDuration(), 10u);
  EXPECT_EQ(p.GetTestFlowData().packetInterval, 20u);
  EXPECT_EQ(p.GetNumTestConnections(), 1u);
  EXPECT_EQ(p.GetResultsCollectionInterval(), 2u);
  EXPECT_EQ(p.GetEstimatedThruputUsage(), 2048u);
  // A copy carries its own flow data, so the packet size of 1461 set on it must not show in the
  // object it came from.
  TestParameters copy = p;
  copy.SetTestFlowRate({1461, 3});
  copy.SetEstimatedThruputUsage(1);
  EXPECT_EQ(copy.GetTestFlowData().packetSize, 1461u);
  EXPECT_EQ(p.GetTestFlowData().packetSize, 200u);
}

TEST(LineGaugeStatics, StaticTimeoutsKeepTheirValues) {
  EXPECT_EQ(CCoravelLineGauge::GetNegotiationSocketTimeout(), 120);
  EXPECT_EQ(CCoravelLineGauge::GetTestSocketTimeout(), 60);
  EXPECT_EQ(CCoravelLineGauge::GetConnectionTimeout(), 5);
  CCoravelLineGauge::SetConnectionTimeout(-1);
  EXPECT_EQ(CCoravelLineGauge::GetConnectionTimeout(), -1);
  // The timeouts are static and shared by the whole process, so the value expected at the top of
  // the test is put back; otherwise a repeat of this test in the same process would find -1.
  CCoravelLineGauge::SetConnectionTimeout(5);
}

}  // namespace
