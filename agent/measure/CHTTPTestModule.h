// How fast a web page loads: the page of a configured address, timed, then
// the objects it refers to, one after another within a time budget; one row
// per instance with bytes, times and speeds of page, objects and both.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"
#include "agent/measure/CTestModule.h"
#include "agent/measure/ModuleColumns.h"

class CHTTPTestModule : public CTestModule, public CReporter {
 public:
  static constexpr const char* kName = "Test.HTTP";
  static constexpr std::uint32_t kTimeoutMs = 60000;
  static constexpr std::uint64_t kRequestBytes = 512;  // counted as sent per request
  // The share of the page kept for the object search; the rest is only counted.
  static constexpr std::size_t kPageKeptBytes = 4 * 1024 * 1024;

  CHTTPTestModule();
  bool Run(int instance, std::uint64_t* bytesSent, std::uint64_t* bytesReceived, TestRecord* record) override;
  // Ends the running download and the instance (a stop or "CANCEL_TEST").
  void Cancel() override;

  // Kilobytes per second; 0 when no time passed.
  static double Speed(std::uint64_t bytes, std::uint64_t ms);

 private:
  struct Config {
    std::string server;
    std::uint32_t maxDuration = 0;
    bool binary = false;
    bool noCache = false;
    int maxThreads = 0;
    int maxThreadsDomain = 0;
  };
  struct ObjectPhase {
    int attempted = 0;
    int succeeded = 0;
    std::uint64_t bytes = 0;
    std::uint64_t ms = 0;
  };
  ObjectPhase DownloadObjects(class CWebAccess& web, const Config& config);
  // 0 when the page's host has an address of Family() the line can reach, else why not.
  std::uint32_t CheckFamily(const std::string& url, std::uint32_t timeoutMs) const;
  // A row of zeros with the status `result`.
  static void WriteFailure(const measure::RowWriter& row, int result, TestRecord* record);

  std::vector<std::string> objects_;
  std::atomic<bool> cancelled_{false};
};
