/*
 * Gives the test modules their settings, time arithmetic and result cells. RoundTrips gathers the
 * answers of a series one at a time; RowWriter then turns those figures, the loss counts and the
 * status into cells of one fixed row. It holds a reference to the store, which must outlive it.
 */
#include "agent/measure/ModuleColumns.h"

#include <algorithm>

#include "agent/foundation/CUpdater.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace measure {

int ConfigInt(const std::string& section, const char* key) { return Updater().GetInt(section.c_str(), key); }

std::string ConfigText(const std::string& section, const char* key) {
  return Updater().GetString(section.c_str(), key);
}

std::uint32_t WholeMs(std::uint64_t microseconds) {
  // Adding 500 rounds to the nearest: 1500 us gives 2 ms, while 499 us would give 0 and is raised
  // to 1.
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>((microseconds + 500) / 1000));
}

std::uint32_t RemainingMs(std::uint64_t deadlineUs) {
  const std::uint64_t now = platform::MonotonicUs();
  // Rounded up so that a wait doesn't end early: with 1 us left the result is 1, not 0. The
  // comparison first keeps the unsigned subtraction from wrapping.
  return now >= deadlineUs ? 0 : static_cast<std::uint32_t>((deadlineUs - now + 999) / 1000);
}

std::string StatusMessage(std::uint32_t code) {
  std::string text = platform::SystemMessage(code);
  auto end = text.find('\r');
  if (end != std::string::npos) text.resize(end);
  return text;
}

void RoundTrips::Add(std::uint32_t ms) {
  // The minimum starts at 0, which no later time could undercut, so the first time replaces it.
  minimum = accepted == 0 ? ms : std::min(minimum, ms);
  maximum = std::max(maximum, ms);
  sum += ms;
  ++accepted;
}

std::uint32_t RoundTrips::Average() const {
  return accepted == 0 ? 0 : static_cast<std::uint32_t>(sum / static_cast<std::uint64_t>(accepted));
}

void RowWriter::Text(const std::string& column, const std::string& utf8) const {
  store_.SetResult(table_, row_, column, platform::Utf8ToUtf16(utf8), false);
}

void RowWriter::Long(const std::string& column, std::int32_t value) const {
  store_.SetResultLong(table_, row_, column, value, false);
}

void RowWriter::Int64(const std::string& column, std::int64_t value) const {
  store_.SetResultInt64(table_, row_, column, value, false);
}

void RowWriter::Double(const std::string& column, double value) const {
  store_.SetResultDouble(table_, row_, column, value, false);
}

void RowWriter::Status(std::uint32_t code) const {
  Long("status", static_cast<std::int32_t>(code));
  Text("status_message", code == 0 ? "OK" : StatusMessage(code));
}

}  // namespace measure

namespace measure {

void RowWriter::Loss(int accepted, int total) const {
  const int lost = total - accepted;
  Long("request_count", accepted);
  Long("total_request_count", total);
  Long("packet_loss", lost);
  // Integer division drops the fraction: 1 lost of 3 gives 33. A total of 0 gives 0 instead of a
  // division by zero.
  Long("packet_loss_pct", total == 0 ? 0 : lost * 100 / total);
}

void RowWriter::Trips(const RoundTrips& trips, const char* minColumn, const char* maxColumn,
                      const char* avgColumn) const {
  const bool answered = trips.Answered();
  Long(minColumn, answered ? static_cast<std::int32_t>(trips.minimum) : 0);
  Long(maxColumn, answered ? static_cast<std::int32_t>(trips.maximum) : 0);
  Long(avgColumn, answered ? static_cast<std::int32_t>(trips.Average()) : 0);
}

}  // namespace measure
