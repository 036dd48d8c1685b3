/*
 * Converts between UTC times and their registry text, and reads or writes that text in the
 * registry. A read passes from the registry query through a type and emptiness filter to the
 * parser, which splits the text, converts the numbers, checks their ranges and then confirms the
 * date by a round trip through the clock functions. The outcomes stay apart as StoredDate values,
 * so that a caller can tell a value it may replace from one it must keep. Calls that bring no
 * reporter share one default reporter.
 */
#include "agent/foundation/RegistryDate.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CReporter.h"
#include "agent/foundation/RegistryKeys.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// Runs of separators give no empty tokens. "5/3/2024 14:07 GMT" becomes "5", "3", "2024", "14",
// "07" and "GMT".
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    if (c == '/' || c == ' ' || c == ':') {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

// Decimal conversion in the manner of atol: leading digits count, garbage reads as 0.
bool ToInt(const std::string& token, int* out) {
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  long value = std::strtol(token.c_str(), nullptr, 10);
  // Where long has 32 bits only ERANGE can reveal an overflow; where it has 64, the INT bounds
  // catch what the cast would cut off.
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return false;
  *out = static_cast<int>(value);
  return true;
}

const CReporter& DefaultLog() {
  // Built at the first call that needs it and kept, so the pointers taken from it stay valid
  // between calls.
  static CReporter log = [] {
    CReporter r;
    r.SetName("RegistryDate");
    return r;
  }();
  return log;
}

}  // namespace

std::string FormatRegistryDate(std::time_t t) {
  std::tm utc = platform::UtcTime(t);
  // tm_mon counts from 0 and tm_year from 1900. Seconds are dropped, so a time that is written and
  // read back can be up to 59 seconds earlier.
  return platform::Format("%d/%d/%04d %02d:%02d GMT", utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900, utc.tm_hour,
                          utc.tm_min);
}

// `out` is written only on success, so a default the caller put there survives a corrupt text.
bool ParseRegistryDateText(const std::string& text, std::time_t* out, std::string* error) {
  std::vector<std::string> tokens = Tokens(text);
  // Five is a minimum: later tokens such as "GMT" are ignored, and the zone is not compared with
  // anything.
  if (tokens.size() < 5) {
    if (error) *error = "Registry date is corrupt (invalid number of tokens)";
    return false;
  }
  int day = 0, month = 0, year = 0, hour = 0, minute = 0;
  // Every token is converted, so the message shows all five values.
  bool converted = ToInt(tokens[0], &day);
  converted &= ToInt(tokens[1], &month);
  converted &= ToInt(tokens[2], &year);
  converted &= ToInt(tokens[3], &hour);
  converted &= ToInt(tokens[4], &minute);
  // Only the upper limits are tested here. "5/0/2024 10:00" passes this test and is refused
  // further down with the other message.
  if (!converted || year > 2036 || month > 12 || day > 31 || hour > 23 || minute > 59) {
    if (error) {
      *error = platform::Format("Registry date is corrupt (invalid data). Date values %d, %d, %d, %d, %d", year, month,
                                day, hour, minute);
    }
    return false;
  }
  // Zeroing leaves the seconds at 0, since the text carries none.
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  std::time_t t = -1;
  // Lower limits matter because strtol accepts a minus sign and garbage reads as 0, so a month of
  // "abc" ends here as 0.
  bool valid = year >= 1900 && month >= 1 && day >= 1 && hour >= 0 && minute >= 0;
  if (valid) {
    // For 31/2/2023 the round trip comes back as 3 March, and day 3 against 31 refuses the date.
    t = platform::FromUtc(fields);
    std::tm back = platform::UtcTime(t);
    // timegm normalises 31 February into March: such a date does not exist.
    valid = back.tm_mday == day && back.tm_mon == month - 1 && back.tm_year == year - 1900;
  }
  if (!valid) {
    if (error) {
      *error = platform::Format("Registry date is corrupt (CTime exception). Date values %d, %d, %d, %d, %d", year,
                                month, day, hour, minute);
    }
    return false;
  }
  *out = t;
  return true;
}

// Absent, Corrupt and StoreError all become false here. A caller that would overwrite the value on
// failure needs ReadRegistryDate to tell them apart.
bool ParseRegistryDate(const std::string& name, const std::string& valueName, std::time_t* out, bool verbose,
                       const CReporter* log) {
  return ReadRegistryDate(name, valueName, out, verbose, log) == StoredDate::Read;
}

StoredDate ReadRegistryDate(const std::string& name, const std::string& valueName, std::time_t* out, bool verbose,
                            const CReporter* log) {
  if (!log) log = &DefaultLog();
  const std::string path = name.empty() ? std::string(kAgentKey) : std::string(kAgentKey) + "\\" + name;
  platform::RegValue value;
  // A missing key or value is an ordinary state here, so that read does not log.
  const std::uint32_t error =
      platform::Registry::Default()->QueryValue(CRegHelper::DefaultRoot(), path, valueName, &value);
  if (error == ERROR_FILE_NOT_FOUND) return StoredDate::Absent;
  // Kept apart from Absent: a default written after such an error could replace a date that is
  // still stored.
  if (error != ERROR_SUCCESS) {
    log->ReportError("Cannot read registry schedule for %s [%s], error %u; the stored date is kept", name.c_str(),
                     valueName.c_str(), static_cast<unsigned>(error));
    return StoredDate::StoreError;
  }
  if (value.type != platform::RegType::Sz && value.type != platform::RegType::ExpandSz) return StoredDate::Absent;
  const std::string text = platform::SzText(value);
  if (text.empty()) return StoredDate::Absent;
  // The raw text is logged before parsing, so a verbose log also shows what a corrupt value
  // contained.
  if (verbose) {
    log->Report("Getting registry schedule for %s [%s]. Date retrieved '%s'", name.c_str(), valueName.c_str(),
                text.c_str());
  }
  std::string corruption;
  if (!ParseRegistryDateText(text, out, &corruption)) {
    log->ReportError("%s", corruption.c_str());
    return StoredDate::Corrupt;
  }
  return StoredDate::Read;
}

// `keyPath` is the full path of the key, unlike the `name` of ReadRegistryDate, which is relative
// to the agent key.
bool WriteRegistryDate(const std::string& keyPath, const std::string& valueName, std::time_t t, bool verbose,
                       const CReporter* log) {
  if (!log) log = &DefaultLog();
  CRegHelper reg;
  reg.CreatePath(keyPath);
  const std::string text = FormatRegistryDate(t);
  if (verbose) {
    log->Report("Setting registry schedule for %s [%s]. Date set to '%s'", keyPath.c_str(), valueName.c_str(),
                text.c_str());
  }
  reg.SetString(keyPath, valueName, text.c_str());
  return true;
}
