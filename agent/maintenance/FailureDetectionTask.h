// Failure detection: when the agent has logged too many errors or the service
// had to be restarted too often, packs the last few days' log files into a
// multipart report and posts it to the failure service a few runs later (a
// delay drawn from the agent ID spreads the uploads of many agents).
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "agent/scheduler/CScheduledTask.h"

class FailureDetectionTask : public CScheduledTask {
 public:
  static constexpr const char* kReportFileName = "AGX3YP.lgf";
  static constexpr const char* kBoundary = "ABC123";
  // One log file contributes at most its last kMaxLogBytes; the log files of
  // one report together at most kMaxReportLogBytes, the newest served first.
  static constexpr std::uint64_t kMaxLogBytes = 2ull << 20;
  static constexpr std::uint64_t kMaxReportLogBytes = 8ull << 20;
  // A report file beyond this is none this task wrote.
  static constexpr std::uint64_t kMaxReportFileBytes = kMaxReportLogBytes + (1ull << 20);

  FailureDetectionTask();
  // Reads the upload address and the limits, then the timing keys.
  void OnConfigLoaded() override;
  // Posts a waiting report when its days ran out, else checks the counters.
  // Always true.
  bool Execute(const std::string& ispName, bool* stop) override;

  // The multipart body: the agent ID, then the daily log files of the last
  // MaxLogs local days up to `now`, oldest first, each cut to its bound.
  std::string BuildReport(std::time_t now) const;
  // 1..5, the same for the same agent ID.
  static long DrawDaysToPost(long agentId);
  // The log folder followed by the report file name.
  std::string ReportFilePath() const;
  // "AG yyyy-mm-dd.lgf" of the local date `daysBack` days before `now`.
  static std::string LogFileName(std::time_t now, int daysBack);

  const std::string& ResultsUrl() const { return resultsUrl_; }
  long MaxServiceFailures() const { return maxServiceFailures_; }
  long MaxFailures() const { return maxFailures_; }
  long MaxLogs() const { return maxLogs_; }

 private:
  void PostWaitingReport();
  void WriteReport();
  std::string LogFolder() const;

  std::string logFolder_;
  std::string resultsUrl_;
  long maxServiceFailures_ = 0;
  long maxFailures_ = 0;
  long maxLogs_ = 0;
};
