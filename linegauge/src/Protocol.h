// The control dialogue's texts and parsers, shared by the
// client library and the lab server: the greeting setting, the request line,
// the reply, error-line and results-line tokenisers, the point-in-time texts
// and the Julian-day datagram time encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "LineGauge.h"

namespace linegauge {

// The server greeting: one 45-character line naming the product, its version
// 1.3, a year and the maker. Client and server hold the same text.
inline constexpr char kServerGreeting[] = "LineGauge Speed Tester 1.3 (2009) Coravel Ltd";
static_assert(sizeof(kServerGreeting) - 1 == 45, "the greeting is 45 characters");

// The request line of the control dialogue, including the trailing " \n".
std::string BuildRequestLine(const TestParameters& parameters);
const char* TestKeyword(TestParameters::TestType_T type);  // "TIMEBOUNDED " ...
const char* SignatureName(TestParameters::SignatureType_T type);  // "NONE", "SEQUENCE", "KONTIKI"

// Reply, stop and continue lines: tokens split at every whitespace or
// punctuation character, the separators dropped.
std::vector<std::string> TokenizeReply(const std::string& line);

// "OK buffer N" -> N (0 when the third token is not a number); nullopt when
// the line is not an OK reply naming the buffer.
struct ReplyVerdict {
  bool ok = false;          // first token "OK"
  bool hasBuffer = false;   // second token "buffer"
  long long bufferSize = 0; // third token as a decimal integer, 0 if not a number
};
ReplyVerdict ParseReply(const std::string& line);

// Tokens of a line, one at a time, without copying: characters of `dropped`
// separate tokens and are dropped, each character of `kept` is a token of
// its own. An empty token is the end. A copy continues independently.
class TokenStream {
 public:
  TokenStream(std::string_view text, const char* dropped, const char* kept);
  std::string_view Next();

 private:
  std::string_view text_;
  const char* dropped_;
  const char* kept_;
  std::size_t position_ = 0;
};

// The longest reason kept from a server's error line (a hostile server could
// send megabytes of it); longer reasons are cut.
inline constexpr std::size_t kMaxReason = 512;

// An error line: ':' and ' ' are dropped separators, '-' a kept one.
struct ErrorLine {
  int code = -3008;
  int load = 0;
  std::string reason;  // every other token followed by one space
};
std::vector<std::string> TokenizeErrorLine(const std::string& line);
ErrorLine ParseErrorLine(const std::string& line);

// Results line: '>' dropped, '-', ':', '.' and ' ' kept as one-character tokens.
std::vector<std::string> TokenizeResults(const std::string& line);

// Where a parsed results line goes (the test processor's store steps).
class ResultsSink {
 public:
  virtual ~ResultsSink() = default;
  virtual void StoreServerInterval(unsigned session, std::int64_t bytes, std::int64_t ms) = 0;
  virtual void StoreServerPacketCounts(unsigned session, int written, int read) = 0;
  virtual void StoreServerDatagramRecord(unsigned session, const NetStat& record) = 0;
};

struct ResultsVerdict {
  bool isResults = false;     // first token "Results"
  unsigned sessions = 0;      // N as given
  std::optional<int> load;    // the closing "Load" item, when present
};
// Reads the line token by token. Sessions numbered at or above
// `maxSessions` are read but not stored (their items are skipped). Reading
// stops when the tokens run out. The load item is accepted directly after the
// last value or after one separator token.
ResultsVerdict ParseResultsLine(const std::string& line, unsigned maxSessions, ResultsSink& sink);

// Points in time.
using PTime = boost::posix_time::ptime;
NetStat::Time ToNetTime(const PTime& t);
PTime FromNetTime(const NetStat::Time& t);
// "YYYY-Mon-DD HH:MM:SS", then ".ffffff" when the microseconds are not 0;
// "not-a-date-time" when invalid (the log and dump form).
std::string SimpleTimeText(const PTime& t);
std::string SimpleTimeText(const NetStat::Time& t);
// "YYYY-Mon-DD HH:MM:SS.ffffff" always with six digits (the results-line form:
// 13 tokens); "not-a-date-time" when invalid.
std::string ResultsTimeText(const NetStat::Time& t);
// "YYYY-Mon-DD" (session log file names).
std::string DateText(const boost::gregorian::date& d);

// Datagram time: Julian Day Number of the UTC date x 86,400,000,000 +
// microseconds since UTC midnight.
std::int64_t EncodeJulianMicros(const PTime& utc);
PTime DecodeJulianMicros(std::int64_t value);  // not_a_date_time when out of range
// System file time (100 ns units since 1601-01-01 UTC) to a UTC point.
PTime FromFileTime(std::uint64_t fileTime);
std::uint64_t ToFileTime(const PTime& utc);

// Little-endian field access in datagrams.
void PutU32LE(unsigned char* at, std::uint32_t value);
std::uint32_t GetU32LE(const unsigned char* at);
void PutI64LE(unsigned char* at, std::int64_t value);
std::int64_t GetI64LE(const unsigned char* at);

}  // namespace linegauge
