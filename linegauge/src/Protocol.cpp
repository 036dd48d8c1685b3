/*
 * Translates between the text and byte forms used by the dialogue and the program's own types. It
 * builds the request line and takes reply, error and results lines apart; the latter two go
 * through TokenStream, which drops some separators and returns others as tokens. Parsed results
 * are passed to a sink as they are read rather than collected. The remaining functions convert
 * points in time to and from text and integer forms, and integers to and from little-endian bytes.
 */
#include "Protocol.h"

#include <cctype>
#include <charconv>
#include <cstring>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace linegauge {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

// The trailing space belongs to the keyword, because BuildRequestLine adds none after it; for
// another type the line starts directly with the network type.
const char* TestKeyword(TestParameters::TestType_T type) {
  switch (type) {
    case TestParameters::TIMEBOUNDED: return "TIMEBOUNDED ";
    case TestParameters::BYTEBOUNDED: return "BYTEBOUNDED ";
    case TestParameters::FLOWBOUNDED: return "FLOWBOUNDED ";
    default: return "";
  }
}

const char* SignatureName(TestParameters::SignatureType_T type) {
  switch (type) {
    case TestParameters::SEQUENCE: return "SEQUENCE";
    case TestParameters::KONTIKI: return "KONTIKI";
    default: return "NONE";
  }
}

// The fields carry no names, so their order is their meaning and must not change. Single spaces
// separate them, and one more space stands before the line feed.
std::string BuildRequestLine(const TestParameters& p) {
  const auto flow = p.GetTestFlowData();
  std::string line = TestKeyword(p.GetTestType());
  line += p.GetNetworkTypeAsString();
  line += ' ';
  line += p.GetSocketTypeAsString();
  line += ' ';
  line += SignatureName(p.GetSignatureType());
  line += ' ';
  line += p.GetTestSocket();
  line += ' ' + std::to_string(p.GetTestDuration());
  line += ' ' + std::to_string(flow.packetSize);
  line += ' ' + std::to_string(flow.packetInterval);
  line += ' ' + std::to_string(p.GetResultsCollectionInterval());
  line += ' ' + std::to_string(p.GetNumTestConnections());
  line += ' ' + std::to_string(p.GetEstimatedThruputUsage());
  line += " \n";
  return line;
}

std::vector<std::string> TokenizeReply(const std::string& line) {
  std::vector<std::string> tokens;
  std::size_t start = std::string::npos;
  // Runs one position past the end, which counts as a separator, so that a token reaching the end
  // of the line is stored too. "OK, buffer: 65536" gives "OK", "buffer" and "65536".
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const bool separator =
        i == line.size() || std::isspace(static_cast<unsigned char>(line[i])) || std::ispunct(static_cast<unsigned char>(line[i]));
    if (!separator) {
      if (start == std::string::npos) start = i;
    } else if (start != std::string::npos) {
      tokens.emplace_back(line, start, i - start);
      start = std::string::npos;
    }
  }
  return tokens;
}

// Tokens are views into the text, not copies, so the text must outlive both the stream and the
// tokens taken from it.
TokenStream::TokenStream(std::string_view text, const char* dropped, const char* kept)
    : text_(text), dropped_(dropped), kept_(kept) {}

// Returns the next token, or an empty view at the end. No real token is empty, so callers can use
// emptiness as the end mark. Characters in dropped_ only separate; each one in kept_ is a token by
// itself.
std::string_view TokenStream::Next() {
  // strchr also finds the terminating zero of the set, so a zero byte in the text has to be
  // excluded explicitly.
  auto isDropped = [this](char c) { return std::strchr(dropped_, c) != nullptr && c != '\0'; };
  auto isKept = [this](char c) { return std::strchr(kept_, c) != nullptr && c != '\0'; };
  while (position_ < text_.size() && isDropped(text_[position_])) ++position_;
  if (position_ >= text_.size()) return {};
  const std::size_t start = position_;
  if (isKept(text_[position_])) return text_.substr(start, ++position_ - start);
  while (position_ < text_.size() && !isDropped(text_[position_]) && !isKept(text_[position_])) ++position_;
  return text_.substr(start, position_ - start);
}

namespace {

// A whole decimal integer of type T (an optional sign, then digits), or nullopt.
template <typename T>
std::optional<T> WholeNumber(std::string_view text) {
  // from_chars accepts a leading minus but not a plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Characters left over or a value outside T's range make the whole text invalid: "12x" is not
  // read as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Digits only (the results line keeps '-' as a token of its own).
template <typename T>
T NumberOrZero(std::string_view text) {
  // A malformed or overflowing number becomes 0, which callers cannot tell from a real 0.
  T value{};
  if (text.empty()) return T{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return T{};
  return value;
}

}  // namespace

// The fields build on each other: the buffer word is looked for only behind a leading "OK", and
// the size only behind that word.
ReplyVerdict ParseReply(const std::string& line) {
  ReplyVerdict verdict;
  const auto tokens = TokenizeReply(line);
  verdict.ok = !tokens.empty() && tokens[0] == "OK";
  verdict.hasBuffer = verdict.ok && tokens.size() > 1 && tokens[1] == "buffer";
  if (verdict.hasBuffer && tokens.size() > 2) verdict.bufferSize = NumberOrZero<long long>(tokens[2]);
  return verdict;
}

namespace {
constexpr const char* kErrorDropped = ": ";
constexpr const char* kErrorKept = "-";
constexpr const char* kResultsDropped = ">";
constexpr const char* kResultsKept = "-:. ";

std::vector<std::string> Collect(TokenStream stream) {
  std::vector<std::string> tokens;
  for (auto token = stream.Next(); !token.empty(); token = stream.Next()) tokens.emplace_back(token);
  return tokens;
}
}  // namespace

std::vector<std::string> TokenizeErrorLine(const std::string& line) {
  return Collect(TokenStream(line, kErrorDropped, kErrorKept));
}

// Picks the code and the load out of the line and joins the other words into the reason, each
// followed by a space, the last included. A number that cannot be parsed leaves its field at the
// initial value.
ErrorLine ParseErrorLine(const std::string& line) {
  ErrorLine result;
  TokenStream tokens(line, kErrorDropped, kErrorKept);
  for (auto token = tokens.Next(); !token.empty(); token = tokens.Next()) {
    if (token == "ErrorCode") {
      std::string joined;
      // The minus sign is a token of its own, so the code is joined from two: "ErrorCode: -12"
      // yields "-" and "12", which make -12.
      for (int k = 0; k < 2; ++k) {
        const auto part = tokens.Next();
        if (part.empty()) break;
        if (joined.size() < 64) joined += part;
      }
      if (auto code = WholeNumber<int>(joined)) result.code = *code;
    } else if (token == "Load") {
      const auto value = tokens.Next();
      if (auto load = WholeNumber<int>(value)) result.load = *load;
    } else if (result.reason.size() < kMaxReason) {
      // The text is cut to the room left, so with its closing space the reason never exceeds
      // kMaxReason + 1 characters.
      result.reason.append(token.substr(0, kMaxReason - result.reason.size()));
      result.reason += ' ';
    }
  }
  return result;
}

std::vector<std::string> TokenizeResults(const std::string& line) {
  return Collect(TokenStream(line, kResultsDropped, kResultsKept));
}

namespace {

// Walks the tokens of a results line. Looking ahead works on a copy of the stream, so Exhausted
// and Peek leave the position alone.
class Cursor {
 public:
  explicit Cursor(std::string_view line) : stream_(line, kResultsDropped, kResultsKept) {}
  bool Exhausted() const {
    TokenStream copy = stream_;
    return copy.Next().empty();
  }
  std::string_view Next() { return stream_.Next(); }
  // "next, next: key": skips the separator, then compares the key. A key
  // that does not match is consumed, its value is not.
  bool Key(const char* key) {
    Next();
    return Next() == key;
  }
  // Peek() is the token that Next would return, Peek(1) the one behind it.
  std::string_view Peek(int ahead = 0) const {
    TokenStream copy = stream_;
    std::string_view token = copy.Next();
    for (int i = 0; i < ahead; ++i) token = copy.Next();
    return token;
  }

 private:
  TokenStream stream_;
};

// Matches the exact spelling, case included; 0 means no month.
int MonthNumber(std::string_view abbreviation) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m)
    if (abbreviation == kMonths[m]) return m + 1;
  return 0;
}

// The 13 tokens of a point in time (year - Mon - DD ' ' HH : MM : SS . ffffff).
NetStat::Time ReadTime(Cursor& cursor) {
  std::string_view t[13];
  // All 13 tokens are taken before any check, so that a malformed value of this shape still leaves
  // the cursor at the next key.
  for (auto& token : t) token = cursor.Next();
  if (t[1] != "-" || t[3] != "-" || t[5] != " " || t[7] != ":" || t[9] != ":" || t[11] != ".")
    return std::nullopt;
  const int year = NumberOrZero<int>(t[0]);
  const int month = MonthNumber(t[2]);
  const int day = NumberOrZero<int>(t[4]);
  const int hour = NumberOrZero<int>(t[6]);
  const int minute = NumberOrZero<int>(t[8]);
  const int second = NumberOrZero<int>(t[10]);
  if (t[12].empty() || t[12].size() > 9 || t[12].find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::string fraction(t[12]);
  // Brings the fraction to microseconds by padding or cutting on the right: "5" becomes 500000,
  // and "123456789" becomes 123456.
  fraction.resize(6, '0');
  const int micros = NumberOrZero<int>(fraction);
  if (month == 0 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The date constructor throws for a day the month does not have or a year outside its range; the
  // time then counts as absent.
  try {
    const gr::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                        static_cast<unsigned short>(day));
    return ToNetTime(PTime(date, pt::hours(hour) + pt::minutes(minute) + pt::seconds(second) +
                                     pt::microseconds(micros)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool IsSeparatorToken(std::string_view token) {
  return token.size() == 1 && std::strchr("-:. ", token[0]) != nullptr;
}

}  // namespace

// Reads sessions, each with its intervals and optional datagram records, then the load. In
// "Results>1 Set>2 BytesReceived>1000 TimeRun>500" the ">" vanishes and each space is a token,
// which Key skips before it compares. A missing key leaves its value at 0 or unset. The sink may
// have received values even if the line ends early.
ResultsVerdict ParseResultsLine(const std::string& line, unsigned maxSessions, ResultsSink& sink) {
  ResultsVerdict verdict;
  Cursor cursor(line);
  if (cursor.Next() != "Results") return verdict;
  verdict.isResults = true;
  verdict.sessions = NumberOrZero<unsigned>(cursor.Next());

  // The announced counts are bounded by the text: this loop and the inner ones stop when no token
  // is left, however large the number.
  for (unsigned s = 0; s < verdict.sessions && !cursor.Exhausted(); ++s) {
    // Surplus sessions are still walked, because the load stands behind them, but nothing of
    // theirs is stored.
    const bool store = s < maxSessions;
    unsigned intervals = 0;
    if (cursor.Key("Set")) intervals = NumberOrZero<unsigned>(cursor.Next());
    for (unsigned m = 0; m < intervals && !cursor.Exhausted(); ++m) {
      std::int64_t bytes = 0;
      std::int64_t ms = 0;
      if (cursor.Key("BytesReceived")) bytes = NumberOrZero<std::int64_t>(cursor.Next());
      if (cursor.Key("TimeRun")) ms = NumberOrZero<std::int64_t>(cursor.Next());
      if (store) sink.StoreServerInterval(s, bytes, ms);
    }
    int records = 0;
    if (cursor.Key("NetStats")) records = NumberOrZero<int>(cursor.Next());
    // Packet counts are present only when there are records, so with none their keys must not be
    // looked for.
    if (records > 0) {
      int written = 0;
      int read = 0;
      if (cursor.Key("PktsWritten")) written = NumberOrZero<int>(cursor.Next());
      if (cursor.Key("PktsRead")) read = NumberOrZero<int>(cursor.Next());
      if (store) sink.StoreServerPacketCounts(s, written, read);
      for (int k = 0; k < records && !cursor.Exhausted(); ++k) {
        NetStat record;
        if (cursor.Key("SeqWrite")) record.writeSequence = NumberOrZero<std::uint32_t>(cursor.Next());
        if (cursor.Key("SeqRead")) record.readSequence = NumberOrZero<std::uint32_t>(cursor.Next());
        if (cursor.Key("TimeWrite")) record.writeTime = ReadTime(cursor);
        if (cursor.Key("TimeRead")) record.readTime = ReadTime(cursor);
        if (store) sink.StoreServerDatagramRecord(s, record);
      }
    }
  }

  // The closing load item: directly after the last value, or after one
  // separator token (the form a server writes when it separates every item
  // by a space).
  if (cursor.Peek() == "Load") {
    cursor.Next();
    if (auto load = WholeNumber<int>(cursor.Next())) verdict.load = *load;
  } else if (IsSeparatorToken(cursor.Peek()) && cursor.Peek(1) == "Load") {
    cursor.Next();
    cursor.Next();
    if (auto load = WholeNumber<int>(cursor.Next())) verdict.load = *load;
  }
  return verdict;
}

// Counts microseconds from the start of 1970, negative before it. Special values such as
// not_a_date_time have no count and become nullopt, which FromNetTime turns back into
// not_a_date_time.
NetStat::Time ToNetTime(const PTime& t) {
  if (t.is_special()) return std::nullopt;
  static const PTime epoch(gr::date(1970, 1, 1));
  const auto micros = (t - epoch).total_microseconds();
  return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(micros));
}

PTime FromNetTime(const NetStat::Time& t) {
  if (!t) return PTime(boost::date_time::not_a_date_time);
  static const PTime epoch(gr::date(1970, 1, 1));
  return epoch + pt::microseconds(t->time_since_epoch().count());
}

std::string SimpleTimeText(const PTime& t) { return pt::to_simple_string(t); }
std::string SimpleTimeText(const NetStat::Time& t) { return SimpleTimeText(FromNetTime(t)); }

// Writes the form that ReadTime takes. The fraction has six digits even when it is zero, where
// Boost's own text would omit it; 500 microseconds appear as ".000500".
std::string ResultsTimeText(const NetStat::Time& t) {
  const PTime p = FromNetTime(t);
  if (p.is_special()) return pt::to_simple_string(p);
  std::string text = gr::to_simple_string(p.date());
  const auto tod = p.time_of_day();
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, " %02d:%02d:%02d.%06d", static_cast<int>(tod.hours()),
                static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                static_cast<int>(tod.fractional_seconds()));
  return text + buffer;
}

std::string DateText(const gr::date& d) { return gr::to_simple_string(d); }

namespace {
constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;
}

// The Julian day number times the microseconds of a day, plus the time since midnight: one hour
// into day d is d * 86,400,000,000 + 3,600,000,000. Special values become 0.
std::int64_t EncodeJulianMicros(const PTime& utc) {
  if (utc.is_special()) return 0;
  return static_cast<std::int64_t>(utc.date().julian_day()) * kMicrosPerDay +
         utc.time_of_day().total_microseconds();
}

// Quotient and remainder by the length of a day give back the date and the time of day. The 0 that
// stands for a special value is day 0, below the first valid day, and so decodes to
// not_a_date_time.
PTime DecodeJulianMicros(std::int64_t value) {
  static const std::int64_t first = gr::date(1400, 1, 1).julian_day();
  static const std::int64_t last = gr::date(9999, 12, 31).julian_day();
  if (value < 0) return PTime(boost::date_time::not_a_date_time);
  const std::int64_t day = value / kMicrosPerDay;
  const std::int64_t micros = value % kMicrosPerDay;
  // Checked before the date is computed, since Boost dates cover the years 1400 to 9999 only.
  if (day < first || day > last) return PTime(boost::date_time::not_a_date_time);
  const gr::date date = gr::date(1400, 1, 1) + gr::days(static_cast<long>(day - first));
  return PTime(date, pt::microseconds(micros));
}

// File times count steps of 100 nanoseconds from 1601. Ten make a microsecond and the remainder is
// dropped: 25 becomes 2 microseconds, which ToFileTime returns as 20.
PTime FromFileTime(std::uint64_t fileTime) {
  static const PTime base(gr::date(1601, 1, 1));
  return base + pt::microseconds(static_cast<std::int64_t>(fileTime / 10));
}

std::uint64_t ToFileTime(const PTime& utc) {
  static const PTime base(gr::date(1601, 1, 1));
  if (utc.is_special()) return 0;
  return static_cast<std::uint64_t>((utc - base).total_microseconds()) * 10;
}

// Writes the lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01. Four bytes must be available at the address.
void PutU32LE(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t GetU32LE(const unsigned char* at) {
  std::uint32_t value = 0;
  // Widened before the shift: the byte would otherwise be promoted to a signed int, where a shift
  // by 24 can reach the sign bit.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}

void PutI64LE(unsigned char* at, std::int64_t value) {
  // Shifting the unsigned form keeps the bit pattern of negative values; -2 is stored as FE
  // followed by seven FF.
  const auto u = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(u >> (8 * i));
}

std::int64_t GetI64LE(const unsigned char* at) {
  // Assembled unsigned and converted at the end, so that the sign comes back from the top bit.
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return static_cast<std::int64_t>(value);
}

}  // namespace linegauge
