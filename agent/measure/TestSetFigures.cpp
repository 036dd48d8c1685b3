/*
 * Builds one text of name=value pairs joined by '|' from the rows that a test set left in the
 * results store. The speed sample is taken first, then the ping, DNS and page rows are averaged,
 * and a figure that comes out negative is dropped on the way into the text. The finished text is
 * composed into a message; no state is kept between calls.
 */
#include "agent/measure/TestSetFigures.h"

#include <cstdlib>
#include <vector>

#include "agent/comms/ServiceMessages.h"
#include "agent/measure/SpeedHistory.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

// The mean of a column over the rows whose status says they succeeded; negative when none did.
double MeanOfSucceeded(const DatabasePost& results, const std::string& table, const std::string& column,
                       const char* success) {
  double sum = 0;
  int count = 0;
  for (int row = 1; row <= results.RowCount(table); ++row) {
    if (platform::Utf16ToUtf8(results.GetResult(table, row, "status")) != success) continue;
    const std::string cell = platform::Utf16ToUtf8(results.GetResult(table, row, column));
    // A succeeded row without a figure stays out of the count as well: 20, empty and 40 give a
    // mean of 30, not 20.
    if (cell.empty()) continue;
    sum += std::strtod(cell.c_str(), nullptr);
    ++count;
  }
  return count > 0 ? sum / count : -1;
}

void Add(std::u16string& argument, const char16_t* name, const std::string& value) {
  // The separator goes in front of a pair and only when something precedes it, so a figure left
  // out leaves no stray '|'.
  argument += (argument.empty() ? u"" : u"|") + std::u16string(name) + u"=" + platform::Utf8ToUtf16(value);
}

void AddMs(std::u16string& argument, const char16_t* name, double ms) {
  if (ms >= 0) Add(argument, name, platform::Format("%.1f", ms));
}

}  // namespace

std::u16string TestResultsMessage(const DatabasePost& results, std::time_t now) {
  std::u16string argument;
  SpeedSample speed;
  const bool haveSpeed = SpeedSampleFromResults(results, now, &speed);
  if (haveSpeed) {
    Add(argument, msg::detail::kLastDownload, std::to_string(speed.downloadKbps));
    Add(argument, msg::detail::kLastUpload, std::to_string(speed.uploadKbps));
  }
  AddMs(argument, msg::detail::kLastPing, MeanPingMs(results));
  // Success is compared as text and differs per table: "0" for DNS rows, "200" for page rows.
  AddMs(argument, msg::detail::kDnsTime, MeanOfSucceeded(results, "Test.DNS", "ms", "0"));
  AddMs(argument, msg::detail::kPageTime, MeanOfSucceeded(results, "Test.HTTP", "ms", "200"));
  if (haveSpeed) {
    AddMs(argument, msg::detail::kIdleLatency, speed.idleLatencyMs);
    AddMs(argument, msg::detail::kLoadedLatency, speed.loadedLatencyMs);
  }
  char when[32];
  const std::tm utc = platform::UtcTime(now);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
  Add(argument, msg::detail::kLastTestTime, when);
  return msg::Compose(msg::kTestResults, argument);
}
