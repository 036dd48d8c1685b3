// A small local history of line speed results, so the tray can show the last
// result and the download speeds of the last 30 days. One text line per
// result in the data folder, replaced whole on every write.
#pragma once
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"
#include "platform/clock.h"

class DatabasePost;

struct SpeedSample {
  std::time_t time = 0;  // seconds since 1970, UTC
  std::int64_t downloadKbps = 0;
  std::int64_t uploadKbps = 0;
  // Negative when not measured.
  double pingMs = -1;
  double idleLatencyMs = -1;
  double loadedLatencyMs = -1;
};

class SpeedHistory : public CReporter {
 public:
  static constexpr int kKeepDays = 30;
  static constexpr std::size_t kMaxSamples = 2000;
  // A longer file is not ours to trust: it is set aside and the history starts again.
  static constexpr std::uint64_t kMaxFileBytes = 256 * 1024;
  static constexpr const char* kFileName = "SpeedHistory.txt";

  struct DayMedian {
    int date;  // YYYYMMDD, UTC
    std::int64_t downloadKbps;
  };

  // An empty path means the data folder's file, resolved at each use.
  explicit SpeedHistory(std::string path = {}, const platform::Clock* clock = nullptr);

  // Adds the sample, drops those older than kKeepDays and the oldest beyond
  // kMaxSamples, and replaces the file. False when it cannot be written.
  bool Append(const SpeedSample& sample);
  // The samples of the file, oldest first; unreadable lines are skipped.
  std::vector<SpeedSample> Samples() const;
  // The newest sample; false when there is none.
  bool Last(SpeedSample* sample) const;
  // The median download of each UTC day of the last kKeepDays that has samples, oldest first.
  std::vector<DayMedian> DailyMedians() const;

  std::string Path() const;

 private:
  std::vector<SpeedSample> Read() const;
  std::time_t Now() const;

  std::string path_;
  const platform::Clock* clock_;
  mutable std::mutex lock_;
};

// The process's history in the data folder.
SpeedHistory& SpeedHistoryStore();

// The sample of the test set whose results are in the store: the last
// successful "Test.Speed" attempt, the mean of the successful pings and the
// attempt's latency medians when it measured them. False when no speed
// attempt succeeded.
bool SpeedSampleFromResults(const DatabasePost& results, std::time_t now, SpeedSample* sample);
// The mean of the successful pings of the store; negative when none answered.
double MeanPingMs(const DatabasePost& results);
