#include "agent/measure/ResultTime.h"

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
  const std::time_t now = ProcessCorrectedClock().Now();
  store.SetResult(table, row, "gmt_time", platform::Utf8ToUtf16(FormatResultTime(platform::UtcTime(now))), false);
  store.SetResult(table, row, "local_time", platform::Utf8ToUtf16(FormatResultTime(platform::LocalTime(now))),
                  false);
}
