// The control dialogue's texts: the request line, every
// tokenizer example, and the decisions for the points the Part leaves open.
#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "Protocol.h"

namespace {

using namespace linegauge;

// Checks the text and number conversions behind the control dialogue without opening a socket: the
// request line going out, then the reply, error and results lines coming back, and the time and
// byte forms used by datagrams. Reply and error lines are tables run through parameterized
// fixtures. Results lines go through ParseResultsLine, which hands values to a recording sink and
// returns a verdict, so a test compares both. Each test builds its own input and sink, so the
// order of the tests does not matter.
TEST(LineGaugeGreeting, Is45Characters) {
  // The length leaves out any line ending: the robustness tests read the same 45 characters from
  // the socket before the line feed.
  EXPECT_EQ(std::string(kServerGreeting).size(), 45u);
  EXPECT_NE(std::string(kServerGreeting).find("1.3"), std::string::npos);
}

// The line does not follow the constructor's order. The constructor takes 4 connections and then
// interval 1, while the line sends "1 4". The control port 5002 is not sent, only the test port
// 5003. The blank before the line feed is part of the expected text.
TEST(LineGaugeRequestLine, SpecExample) {
  TestParameters p(TestParameters::TCP, TestParameters::TIMEBOUNDED, TestParameters::NONE, TestParameters::ASIO,
                   "server", "5002", "5003", 10, {0, 0}, 4, 1, 2048);
  EXPECT_EQ(BuildRequestLine(p), "TIMEBOUNDED TCP ASIO NONE 5003 10 0 0 1 4 2048 \n");
}

// The flow case has 1 for both interval and connections, so it cannot show their order. The byte
// case can: interval 100000 comes out ahead of connections 2.
TEST(LineGaugeRequestLine, FlowAndByteKeywords) {
  TestParameters flow(TestParameters::UDP, TestParameters::FLOWBOUNDED, TestParameters::SEQUENCE,
                      TestParameters::ASIO, "s", "1", "7", 3, {200, 20}, 1, 1, 0);
  EXPECT_EQ(BuildRequestLine(flow), "FLOWBOUNDED UDP ASIO SEQUENCE 7 3 200 20 1 1 0 \n");
  TestParameters bytes(TestParameters::TCP, TestParameters::BYTEBOUNDED, TestParameters::KONTIKI,
                       TestParameters::ASIO, "s", "1", "7", 1000000, {0, 0}, 2, 100000, 5);
  EXPECT_EQ(BuildRequestLine(bytes), "BYTEBOUNDED TCP ASIO KONTIKI 7 1000000 0 0 100000 2 5 \n");
}

// Expected verdict for one reply line. hasBuffer tells whether the buffer keyword was present, not
// whether a number followed it, so buffer may be 0 with hasBuffer true.
struct ReplyCase {
  const char* line;
  bool ok, hasBuffer;
  long long buffer;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReplyCase. Without it a failing case would be shown as raw bytes instead of its line.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.line; }

class ReplyTokenizer : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTokenizer, Verdict) {
  const ReplyCase& c = GetParam();
  const ReplyVerdict v = ParseReply(c.line);
  EXPECT_EQ(v.ok, c.ok);
  EXPECT_EQ(v.hasBuffer, c.hasBuffer);
  EXPECT_EQ(v.bufferSize, c.buffer);
}

// "OK buffer lots" and "OK buffer" keep the verdict ok and report a buffer of 0, so a bad number
// does not turn an accepted test into a refusal. The match on OK is case-sensitive: "ok buffer 5"
// fails and its 5 is not reported.
INSTANTIATE_TEST_SUITE_P(LineGaugePart92, ReplyTokenizer,
                         ::testing::Values(ReplyCase{"OK buffer 65536", true, true, 65536},
                                           ReplyCase{"OK: buffer=65536", true, true, 65536},
                                           ReplyCase{"OK buffer 65536\r", true, true, 65536},
                                           ReplyCase{"OK buffer lots", true, true, 0},
                                           ReplyCase{"OK buffer", true, true, 0},
                                           ReplyCase{"OK ready", true, false, 0},
                                           ReplyCase{"ok buffer 5", false, false, 0},
                                           ReplyCase{"BUSY ErrorCode -4002 Load 97 Server busy", false, false, 0},
                                           ReplyCase{"", false, false, 0}));

TEST(LineGaugeReplyTokenizer, DropsWhitespaceAndPunctuation) {
  EXPECT_EQ(TokenizeReply("  STOP\r"), (std::vector<std::string>{"STOP"}));
  // A run of separators yields no empty token: the two blanks between e and f give nothing. The
  // minus sign is dropped here, whereas ParseErrorLine keeps it because error codes are negative.
  EXPECT_EQ(TokenizeReply("a.b-c:d>e  f"), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

// Expected parts of one error line. Code -3008 and load 0 are what remains when the line supplies
// no readable value for them.
struct ErrorCase {
  const char* line;
  int code, load;
  const char* reason;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.line; }

class ErrorLineTokenizer : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorLineTokenizer, CodeLoadReason) {
  const ErrorCase& c = GetParam();
  const ErrorLine e = ParseErrorLine(c.line);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.load, c.load);
  // The reason holds the words left over after the code and load are taken out, each followed by a
  // blank, which is why the expected texts end in one.
  EXPECT_EQ(e.reason, c.reason);
}

// In the first case "ErrorCode - 4002" and "Load 97" are taken out wherever they stand, leaving
// "BUSY", "Server" and "busy". A keyword also uses up an unreadable value: "Load high" leaves load
// 0 and an empty reason, not "high ".
INSTANTIATE_TEST_SUITE_P(
    LineGaugePart92, ErrorLineTokenizer,
    ::testing::Values(ErrorCase{"BUSY ErrorCode -4002 Load 97 Server busy", -4002, 97, "BUSY Server busy "},
                      ErrorCase{"Sorry", -3008, 0, "Sorry "},
                      ErrorCase{"ErrorCode: -4001", -4001, 0, ""},
                      // A code without a minus sign takes the next token in: the code stays.
                      ErrorCase{"ErrorCode 17 Load 5", -3008, 0, "5 "},
                      ErrorCase{"Load: 12 ErrorCode: -4003 Too many tests", -4003, 12, "Too many tests "},
                      ErrorCase{"Load high", -3008, 0, ""},
                      ErrorCase{"well-known", -3008, 0, "well - known "},
                      ErrorCase{"ErrorCode", -3008, 0, ""},
                      ErrorCase{"OK ready", -3008, 0, "OK ready "},
                      ErrorCase{"", -3008, 0, ""}));

// Records what the parser stores.
struct Sink : ResultsSink {
  // One stored pair of byte count and duration. The 64-bit fields matter for the test with counts
  // above 4294967295.
  struct Interval {
    unsigned session;
    std::int64_t bytes;
    std::int64_t ms;
  };
  std::vector<Interval> intervals;
  // Session index, packets written, packets read; the datagram test reads the last two by
  // position.
  std::vector<std::tuple<unsigned, int, int>> counts;
  std::vector<std::pair<unsigned, NetStat>> records;
  // Interval is a plain aggregate, so it is built with braces; emplace_back with three arguments
  // would need C++20.
  void StoreServerInterval(unsigned s, std::int64_t b, std::int64_t ms) override { intervals.push_back({s, b, ms}); }
  void StoreServerPacketCounts(unsigned s, int w, int r) override { counts.emplace_back(s, w, r); }
  // The record is copied, so it stays readable after the parser has moved on.
  void StoreServerDatagramRecord(unsigned s, const NetStat& n) override { records.emplace_back(s, n); }
};

// A ">" only splits tokens, while a blank is a token itself. In "0>Load" the keyword therefore
// directly follows the 0, with no separator token between them.
TEST(LineGaugeResultsLine, SpecExampleWithLoadRightBehindTheLastValue) {
  Sink sink;
  const auto v = ParseResultsLine(
      "Results>1 Set>2 BytesReceived>1250000 TimeRun>1000 BytesReceived>1310000 TimeRun>1000 NetStats>0>Load>12", 4,
      sink);
  EXPECT_TRUE(v.isResults);
  EXPECT_EQ(v.sessions, 1u);
  // Stops the test here if the size is wrong, since the next lines index into the vector.
  ASSERT_EQ(sink.intervals.size(), 2u);
  EXPECT_EQ(sink.intervals[0].bytes, 1250000u);
  EXPECT_EQ(sink.intervals[1].bytes, 1310000u);
  EXPECT_EQ(sink.intervals[1].ms, 1000);
  EXPECT_EQ(v.load, 12);
  EXPECT_TRUE(sink.records.empty());
}

// Here "0 Load" gives the tokens "0", " " and "Load", so the reader must step over one separator
// before it finds the keyword.
TEST(LineGaugeResultsLine, LoadAfterOneSeparatorIsAccepted) {
  Sink sink;
  const auto v = ParseResultsLine("Results>1 Set>1 BytesReceived>5 TimeRun>1000 NetStats>0 Load>12", 1, sink);
  EXPECT_EQ(v.load, 12);
  EXPECT_EQ(sink.intervals.size(), 1u);
}

TEST(LineGaugeResultsLine, WithoutLoad) {
  Sink sink;
  const auto v = ParseResultsLine("Results>1 Set>1 BytesReceived>5 TimeRun>1000 NetStats>0", 1, sink);
  // A missing load is an empty optional, which a caller can tell apart from a reported load of 0.
  EXPECT_FALSE(v.load.has_value());
  EXPECT_EQ(sink.intervals.size(), 1u);
}

// The keyword decides whether this is a results line, not the count behind it.
TEST(LineGaugeResultsLine, ZeroSessionsStoreNothing) {
  Sink sink;
  const auto v = ParseResultsLine("Results>0", 4, sink);
  EXPECT_TRUE(v.isResults);
  EXPECT_TRUE(sink.intervals.empty());
  EXPECT_FALSE(v.load.has_value());
}

// In 32 bits 6000000000 would wrap to 1705032704 and 4294967296 to 0, so both values reveal a
// narrow step anywhere on the way to the sink.
TEST(LineGaugeResultsLine, ByteCountsBeyond32BitsAreExact) {
  Sink sink;
  ParseResultsLine("Results>1 Set>2 BytesReceived>6000000000 TimeRun>1000 BytesReceived>4294967296 TimeRun>1000 "
                   "NetStats>0",
                   1, sink);
  ASSERT_EQ(sink.intervals.size(), 2u);
  EXPECT_EQ(sink.intervals[0].bytes, 6000000000);
  EXPECT_EQ(sink.intervals[1].bytes, 4294967296);
}

// Hostile lines: a reason is cut, and megabytes of separators are read
// token by token without a string for each.
TEST(LineGaugeHostileLines, ReasonIsCutAndSeparatorsCostNothing) {
  const std::string longWord(3 * kMaxReason, 'x');
  // One oversized word stands before the code and one after the load, so cutting the reason must
  // not stop the search for either value.
  const ErrorLine e = ParseErrorLine("BUSY " + longWord + " ErrorCode -4002 Load 5 " + longWord);
  EXPECT_EQ(e.code, -4002);
  EXPECT_EQ(e.load, 5);
  // The extra character leaves room for the blank that follows a word.
  EXPECT_LE(e.reason.size(), kMaxReason + 1);
  // The cut takes the end of the reason and keeps its beginning.
  EXPECT_EQ(e.reason.rfind("BUSY ", 0), 0u);

  Sink sink;
  const std::string blanks(8 * 1024 * 1024, ' ');
  const auto v = ParseResultsLine("Results>1" + blanks + "Set>1 BytesReceived>5 TimeRun>1000 NetStats>0", 1, sink);
  EXPECT_TRUE(v.isResults);
  EXPECT_TRUE(sink.intervals.empty());  // the blanks are separator tokens: nothing matches
  // Each minus is a word of its own in an error line, so uncut the reason would be twice as long
  // as the input.
  const ErrorLine dashes = ParseErrorLine(std::string(4 * 1024 * 1024, '-'));
  EXPECT_LE(dashes.reason.size(), kMaxReason + 1);
}

TEST(LineGaugeResultsLine, NotAResultsLine) {
  Sink sink;
  EXPECT_FALSE(ParseResultsLine("BUSY ErrorCode -4002", 1, sink).isResults);
  EXPECT_FALSE(ParseResultsLine("", 1, sink).isResults);
}

// The second argument limits how many sessions are stored, here 1 of 3. The verdict still reports
// the line's own count, and the tokens of skipped sessions are consumed so that the load behind
// them can be found.
TEST(LineGaugeResultsLine, MoreSessionsThanConnectionsAreSkipped) {
  Sink sink;
  const auto v = ParseResultsLine(
      "Results>3 Set>1 BytesReceived>100 TimeRun>1000 NetStats>0 Set>1 BytesReceived>200 TimeRun>1000 NetStats>0 "
      "Set>1 BytesReceived>300 TimeRun>1000 NetStats>0 Load>7",
      1, sink);
  EXPECT_EQ(v.sessions, 3u);
  ASSERT_EQ(sink.intervals.size(), 1u);
  EXPECT_EQ(sink.intervals[0].session, 0u);
  EXPECT_EQ(sink.intervals[0].bytes, 100u);
  EXPECT_EQ(v.load, 7);  // still read behind the skipped sessions
}

// The counts in a line are only claims. Both loops must end with the tokens, or four billion
// rounds would follow, each able to append an entry.
TEST(LineGaugeResultsLine, HugeSessionCountStopsAtTheEndOfTheTokens) {
  Sink sink;
  const auto v = ParseResultsLine("Results>4000000000 Set>1 BytesReceived>1 TimeRun>1 NetStats>0", 4, sink);
  EXPECT_TRUE(v.isResults);
  EXPECT_EQ(sink.intervals.size(), 1u);
  Sink sink2;
  ParseResultsLine("Results>1 Set>4000000000 BytesReceived>1", 4, sink2);
  EXPECT_EQ(sink2.intervals.size(), 1u);  // the pair with the truncated time, then the end
}

TEST(LineGaugeResultsLine, KeyMismatchLeavesValuesAtZeroWithoutConsumingThem) {
  Sink sink;
  // "Sets" is not "Set": M = 0 and "2" is not consumed; reading then goes on
  // with "2" as the separator step, so NetStats is not found either.
  const auto v = ParseResultsLine("Results>1 Sets>2 NetStats>0", 1, sink);
  EXPECT_TRUE(v.isResults);
  EXPECT_TRUE(sink.intervals.empty());
  Sink sink2;
  // A wrong interval key: the pair is appended with that value at 0.
  ParseResultsLine("Results>1 Set>1 Bytes>5 TimeRun>1000 NetStats>0", 1, sink2);
  ASSERT_EQ(sink2.intervals.size(), 1u);
  EXPECT_EQ(sink2.intervals[0].bytes, 0u);
  // Here the key matches, so "x" is consumed as its value and the reader stays in step: TimeRun is
  // still found and gives 1000.
  Sink sink3;
  ParseResultsLine("Results>1 Set>1 BytesReceived>x TimeRun>1000 NetStats>0", 1, sink3);
  ASSERT_EQ(sink3.intervals.size(), 1u);
  EXPECT_EQ(sink3.intervals[0].bytes, 0u);  // not a number
  EXPECT_EQ(sink3.intervals[0].ms, 1000);
}

TEST(LineGaugeResultsLine, DatagramRecordsWithTimes) {
  Sink sink;
  // A time such as 2009-Mar-07 12:00:00.000001 spans 13 tokens, separators included. "bad" is a
  // single token, so the reader loses its place, yet the second record is still stored with its
  // sequences 3 and 2.
  ParseResultsLine(
      "Results>1 Set>1 BytesReceived>400 TimeRun>2000 NetStats>2 PktsWritten>10 PktsRead>2 "
      "SeqWrite>1 SeqRead>1 TimeWrite>2009-Mar-07 12:00:00.000001 TimeRead>2009-Mar-07 12:00:00.020000 "
      "SeqWrite>3 SeqRead>2 TimeWrite>bad TimeRead>2009-Dec-31 23:59:59.999999 Load>5",
      1, sink);
  ASSERT_EQ(sink.counts.size(), 1u);
  EXPECT_EQ(std::get<1>(sink.counts[0]), 10);
  EXPECT_EQ(std::get<2>(sink.counts[0]), 2);
  ASSERT_EQ(sink.records.size(), 2u);
  const NetStat& a = sink.records[0].second;
  EXPECT_EQ(a.writeSequence, 1u);
  EXPECT_EQ(a.readSequence, 1u);
  EXPECT_EQ(SimpleTimeText(a.writeTime), "2009-Mar-07 12:00:00.000001");
  EXPECT_EQ(SimpleTimeText(a.readTime), "2009-Mar-07 12:00:00.020000");
  const NetStat& b = sink.records[1].second;
  EXPECT_EQ(b.writeSequence, 3u);
  EXPECT_FALSE(b.writeTime.has_value());  // not 13 tokens of a time: invalid
  EXPECT_FALSE(b.readTime.has_value());   // reading is out of step after the bad time
}

// ResultsTimeText keeps six fraction digits even at a whole second, where SimpleTimeText drops
// them. Without the fraction the text would have 11 tokens instead of 13 and would not read back.
TEST(LineGaugeResultsLine, RoundTripOfTheTimeForm) {
  const boost::posix_time::ptime t(boost::gregorian::date(2009, 3, 7), boost::posix_time::hours(1));
  const std::string text = ResultsTimeText(ToNetTime(t));
  EXPECT_EQ(text, "2009-Mar-07 01:00:00.000000");
  EXPECT_EQ(SimpleTimeText(ToNetTime(t)), "2009-Mar-07 01:00:00");
  Sink sink;
  // Set>0 announces no intervals, so the reader goes straight on to the datagram records.
  ParseResultsLine("Results>1 Set>0 NetStats>1 PktsWritten>1 PktsRead>1 SeqWrite>1 SeqRead>1 TimeWrite>" + text +
                       " TimeRead>" + text,
                   1, sink);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(FromNetTime(sink.records[0].second.readTime), t);
}

// Blanks, minus signs, colons and points stay because the parser counts positions; only ">"
// disappears.
TEST(LineGaugeTokenizeResults, KeepsSeparatorsAsTokens) {
  EXPECT_EQ(TokenizeResults("A>1 B>2009-Mar-07 12:00:00.5"),
            (std::vector<std::string>{"A", "1", " ", "B", "2009", "-", "Mar", "-", "07", " ", "12", ":", "00", ":",
                                      "00", ".", "5"}));
}

TEST(LineGaugeDatagramTime, JulianDayEncoding) {
  namespace pt = boost::posix_time;
  const pt::ptime noon(boost::gregorian::date(2000, 1, 1), pt::hours(12) + pt::microseconds(7));
  // Day 2451545 is 2000-01-01. The encoded day starts at midnight, so noon adds 12 hours, unlike
  // the astronomical Julian day, which starts at noon.
  EXPECT_EQ(EncodeJulianMicros(noon), 2451545LL * 86400000000LL + 12LL * 3600000000LL + 7);
  EXPECT_EQ(DecodeJulianMicros(EncodeJulianMicros(noon)), noon);
  // Values outside the calendar come back as a special time rather than as an exception, so
  // callers have to test for it.
  EXPECT_TRUE(DecodeJulianMicros(-5).is_special());
  EXPECT_TRUE(DecodeJulianMicros(1).is_special());  // far before the calendar's range
}

// File time counts steps of 100 ns from 1601-01-01. A microsecond is 10 steps, so the round trip
// below loses nothing.
TEST(LineGaugeDatagramTime, FileTime) {
  namespace pt = boost::posix_time;
  // 1970-01-01 is 116,444,736,000,000,000 in file time.
  EXPECT_EQ(FromFileTime(116444736000000000ULL), pt::ptime(boost::gregorian::date(1970, 1, 1)));
  const pt::ptime t(boost::gregorian::date(2009, 3, 12), pt::seconds(30) + pt::microseconds(1));
  EXPECT_EQ(FromFileTime(ToFileTime(t)), t);
}

TEST(LineGaugeDatagramFields, LittleEndian) {
  unsigned char b[12] = {};
  PutU32LE(b, 0x01020304u);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(GetU32LE(b), 0x01020304u);
  // The eight bytes fill b[4] to b[11], the end of the array. In two's complement -2 is FE
  // followed by seven FF bytes, lowest byte first.
  PutI64LE(b + 4, -2);
  EXPECT_EQ(b[4], 0xFE);
  EXPECT_EQ(b[11], 0xFF);
  EXPECT_EQ(GetI64LE(b + 4), -2);
}

}  // namespace
