/*
 * Fills the columns that result rows have in common: the times, the session and agent ids, and
 * extra cells listed in a configuration section. StampResultRow builds on WriteResultTimes, while
 * WriteDbEntries is called separately.
 */
#include "agent/measure/ResultTime.h"

#include "agent/foundation/CUpdater.h"
#include "agent/foundation/CorrectedClock.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/text.h"

std::string FormatResultTime(const std::tm& fields) {
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return std::string(text, length);
}

void WriteResultTimes(DatabasePost& store, const std::string& table, int row) {
  // Read once for both columns, so they show the same instant.
  const std::time_t now = ProcessCorrectedClock().Now();
  store.SetResult(table, row, "gmt_time", platform::Utf8ToUtf16(FormatResultTime(platform::UtcTime(now))), false);
  store.SetResult(table, row, "local_time", platform::Utf8ToUtf16(FormatResultTime(platform::LocalTime(now))),
                  false);
}

void StampResultRow(DatabasePost& store, const std::string& table, int row) {
  WriteResultTimes(store, table, row);
  store.SetResult(table, row, "agent_session_id", u"", true);
  store.SetResult(table, row, "agent_id", u"", true);
}

void WriteDbEntries(DatabasePost& store, const std::string& table, const std::string& section, int row) {
  constexpr int kMaxDbEntries = 100;
  for (int k = 1; k <= kMaxDbEntries; ++k) {
    const std::string entry = Updater().GetString(section.c_str(), ("DBEntry" + std::to_string(k)).c_str());
    // The first missing number ends the list, so entries after a gap in the numbering aren't read.
    if (entry.empty()) break;
    const auto colon = entry.find(':');
    if (colon == std::string::npos) continue;
    // Split at the first colon, so "note:12:30" puts "12:30" in the column "note".
    store.SetResult(table, row, entry.substr(0, colon), platform::Utf8ToUtf16(entry.substr(colon + 1)), false);
  }
}
