/*
 * Keeps speed test samples in a text file, one line each, and sums them up by day. Append reads
 * the whole file, adds the sample, drops what is too old or too many and writes everything back,
 * under a mutex that Samples takes too. Last and DailyMedians work on the sorted copy from Samples
 * and so hold no lock themselves. SpeedSampleFromResults builds a sample from the result tables;
 * storing it is left to the caller.
 */
#include "agent/measure/SpeedHistory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "agent/server/DatabasePost.h"
#include "platform/file_io.h"
#include "platform/household_files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/types.h"

namespace {

constexpr std::time_t kDaySeconds = 86400;

// A negative value stands for "not measured" and is written as "-", which ParseFigure turns back
// into -1.
std::string Figure(double value) { return value < 0 ? "-" : platform::Format("%.1f", value); }

bool ParseFigure(const std::string& text, double* value) {
  if (text == "-") {
    *value = -1;
    return true;
  }
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  // The end pointer rejects trailing text such as "12ms". The range test also rejects infinity and
  // NaN, which strtod accepts, as comparisons with NaN are false.
  return end && *end == '\0' && !text.empty() && *value >= 0 && *value < 1e9;
}

bool ParseCount(const std::string& text, long long* value) {
  char* end = nullptr;
  *value = std::strtoll(text.c_str(), &end, 10);
  return end && *end == '\0' && !text.empty() && *value >= 0;
}

// "time download upload ping idle loaded"; false for anything else.
bool ParseLine(const std::string& line, SpeedSample* sample) {
  std::istringstream fields(line);
  std::string time, down, up, ping, idle, loaded, extra;
  // Exactly six fields: a seventh makes the line unreadable, just as a missing one does.
  if (!(fields >> time >> down >> up >> ping >> idle >> loaded) || (fields >> extra)) return false;
  long long t = 0, d = 0, u = 0;
  if (!ParseCount(time, &t) || t == 0 || !ParseCount(down, &d) || !ParseCount(up, &u)) return false;
  sample->time = static_cast<std::time_t>(t);
  sample->downloadKbps = d;
  sample->uploadKbps = u;
  // By now the sample is partly filled even if a figure fails, so it may be used only when the
  // result is true.
  return ParseFigure(ping, &sample->pingMs) && ParseFigure(idle, &sample->idleLatencyMs) &&
         ParseFigure(loaded, &sample->loadedLatencyMs);
}

std::string FormatLine(const SpeedSample& s) {
  return platform::Format("%lld %lld %lld %s %s %s\n", static_cast<long long>(s.time),
                          static_cast<long long>(s.downloadKbps), static_cast<long long>(s.uploadKbps),
                          Figure(s.pingMs).c_str(), Figure(s.idleLatencyMs).c_str(), Figure(s.loadedLatencyMs).c_str());
}

// Year, month and day as decimal digits of one number, so that comparing two numbers compares the
// dates.
int UtcDate(std::time_t t) {
  const std::tm day = platform::UtcTime(t);
  return (day.tm_year + 1900) * 10000 + (day.tm_mon + 1) * 100 + day.tm_mday;
}

// Takes its own copy because it sorts. `values` must not be empty, or n / 2 - 1 would wrap. An
// even count gives the mean of the middle two, with halves rounded up: 10 and 13 give 12.
std::int64_t Median(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2] + 1) / 2;
}

std::string Cell(const DatabasePost& results, const std::string& table, int row, const std::string& column) {
  return platform::Utf16ToUtf8(results.GetResult(table, row, column));
}

// An empty or non-numeric cell gives 0, so callers that must tell 0 from "no value" check a count,
// status or text first.
double CellNumber(const DatabasePost& results, const std::string& table, int row, const std::string& column) {
  return std::strtod(Cell(results, table, row, column).c_str(), nullptr);
}

}  // namespace

SpeedHistory::SpeedHistory(std::string path, const platform::Clock* clock) : path_(std::move(path)), clock_(clock) {
  SetName("SpeedHistory");
}

std::string SpeedHistory::Path() const { return path_.empty() ? platform::paths::DataFolder() + kFileName : path_; }

std::time_t SpeedHistory::Now() const { return (clock_ ? *clock_ : platform::ProcessClock()).Now(); }

// Takes no lock itself: Append and Samples hold it around the call. The mutex isn't recursive, so
// locking here, or calling Samples from Append, would deadlock.
std::vector<SpeedSample> SpeedHistory::Read() const {
  std::vector<SpeedSample> samples;
  std::string content;
  std::uint32_t error = 0;
  if (!platform::ReadWholeFile(Path(), &content, &error, kMaxFileBytes)) {
    // A missing file is the normal state before the first sample and isn't reported.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      Report("The speed history %s cannot be read (error %u); it starts again", Path().c_str(),
             static_cast<unsigned>(error));
    return samples;
  }
  std::istringstream lines(content);
  std::string line;
  int skipped = 0;
  while (std::getline(lines, line)) {
    SpeedSample sample;
    if (ParseLine(line, &sample)) {
      samples.push_back(sample);
    } else if (!line.empty()) {
      ++skipped;
    }
  }
  if (skipped > 0) Report("Skipped %d unreadable lines of the speed history %s", skipped, Path().c_str());
  std::stable_sort(samples.begin(), samples.end(),
                   [](const SpeedSample& a, const SpeedSample& b) { return a.time < b.time; });
  return samples;
}

bool SpeedHistory::Append(const SpeedSample& sample) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<SpeedSample> samples = Read();
  samples.push_back(sample);
  std::stable_sort(samples.begin(), samples.end(),
                   [](const SpeedSample& a, const SpeedSample& b) { return a.time < b.time; });
  // A sample exactly kKeepDays old stays, as just older ones are removed. The new sample is
  // subject to the same limit.
  const std::time_t oldest = Now() - kKeepDays * kDaySeconds;
  samples.erase(std::remove_if(samples.begin(), samples.end(), [&](const SpeedSample& s) { return s.time < oldest; }),
                samples.end());
  // Relies on the sort above: the surplus at the front is the oldest.
  if (samples.size() > kMaxSamples) samples.erase(samples.begin(), samples.end() - kMaxSamples);
  std::string content;
  for (const SpeedSample& s : samples) content += FormatLine(s);
  std::uint32_t error = 0;
  const std::string path = Path();
  // The folder part keeps its last slash. Without a slash, npos + 1 wraps to 0 and the part is
  // empty.
  platform::paths::CreateFolders(path.substr(0, path.rfind('/') + 1));
  if (!platform::WritePrivateFileAtomically(path, content, &error)) {
    ReportError("Cannot write the speed history %s, error %u", Path().c_str(), static_cast<unsigned>(error));
    return false;
  }
  return true;
}

std::vector<SpeedSample> SpeedHistory::Samples() const {
  std::lock_guard<std::mutex> hold(lock_);
  return Read();
}

bool SpeedHistory::Last(SpeedSample* sample) const {
  const std::vector<SpeedSample> samples = Samples();
  if (samples.empty()) return false;
  *sample = samples.back();
  return true;
}

std::vector<SpeedHistory::DayMedian> SpeedHistory::DailyMedians() const {
  const std::time_t now = Now();
  // Today counts as one of the kKeepDays dates, hence one day less to go back.
  const int first = UtcDate(now - (kKeepDays - 1) * kDaySeconds);
  const int last = UtcDate(now);
  std::vector<DayMedian> medians;
  std::vector<std::int64_t> day;
  int date = 0;
  // Files the collected day under `date`, so it must run before `date` moves on. On the first
  // sample nothing is collected yet and it adds nothing.
  auto close = [&] {
    if (!day.empty()) medians.push_back({date, Median(day)});
    day.clear();
  };
  for (const SpeedSample& s : Samples()) {  // oldest first, so days come in order
    const int d = UtcDate(s.time);
    if (d < first || d > last) continue;
    if (d != date) close();
    date = d;
    day.push_back(s.downloadKbps);
  }
  // No change of date follows the last day, so it is closed here.
  close();
  return medians;
}

SpeedHistory& SpeedHistoryStore() {
  // Created on the first call; C++ makes that initialisation thread-safe, so all callers share one
  // object and its mutex.
  static SpeedHistory history;
  return history;
}

bool SpeedSampleFromResults(const DatabasePost& results, std::time_t now, SpeedSample* sample) {
  const std::string speed = "Test.Speed";
  int row = results.RowCount(speed);
  // Rows count from 1, so this goes back from the newest to the latest successful one with a
  // download rate, and reaches 0 when there is none.
  while (row > 0 && (Cell(results, speed, row, "status") != "0" || Cell(results, speed, row, "avg_bps_down").empty()))
    --row;
  if (row == 0) return false;
  *sample = SpeedSample{};
  sample->time = now;
  // From bits to kilobits per second, rounded: 1499600 becomes 1500.
  sample->downloadKbps = std::llround(CellNumber(results, speed, row, "avg_bps_down") / 1000.0);
  sample->uploadKbps = std::llround(CellNumber(results, speed, row, "avg_bps_up") / 1000.0);

  // The latency row of the same attempt carries the same time stamp.
  const std::string latency = "Test.Speed_Latency";
  const std::string gmt = Cell(results, speed, row, "gmt_time");
  // Without the test for empty, two missing time stamps would count as equal.
  if (!gmt.empty() && Cell(results, latency, row, "gmt_time") == gmt) {
    // A count of 0 means no median was measured; reading the cell anyway could store 0 ms as if it
    // were a real latency.
    if (CellNumber(results, latency, row, "idle_count") > 0)
      sample->idleLatencyMs = CellNumber(results, latency, row, "idle_median_ms");
    for (const char* phase : {"up", "down"}) {
      const std::string name = phase;
      // The larger median of the two directions is kept, as the latency under the worse load.
      if (CellNumber(results, latency, row, name + "_count") > 0)
        sample->loadedLatencyMs =
            std::max(sample->loadedLatencyMs, CellNumber(results, latency, row, name + "_median_ms"));
    }
  }

  sample->pingMs = MeanPingMs(results);
  return true;
}

// Failed rows count neither in the sum nor in the divisor: 10 ms, a failure and 20 ms give 15.
// With no successful row the result is -1, which the history file shows as "-".
double MeanPingMs(const DatabasePost& results) {
  const std::string ping = "Test.Ping";
  double sum = 0;
  int answered = 0;
  for (int r = 1; r <= results.RowCount(ping); ++r) {
    if (Cell(results, ping, r, "status") != "0") continue;
    sum += CellNumber(results, ping, r, "avg_ms");
    ++answered;
  }
  return answered > 0 ? sum / answered : -1;
}
