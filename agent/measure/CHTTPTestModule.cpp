#include "agent/measure/CHTTPTestModule.h"

#include <cstdint>

#include "agent/foundation/CResourceLibrary.h"
#include "agent/measure/AddressFamily.h"
#include "agent/measure/HtmlObjects.h"
#include "agent/measure/ModuleColumns.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "agent/server/UrlSplit.h"
#include "platform/clock.h"
#include "platform/text.h"

CHTTPTestModule::CHTTPTestModule()
    : CTestModule(kName, CResourceLibrary::LoadString(1032), CResourceLibrary::LoadString(1043)) {
  SetName("HTTPTest");
}

double CHTTPTestModule::Speed(std::uint64_t bytes, std::uint64_t ms) {
  return ms == 0 ? 0.0 : static_cast<double>(bytes) / 1024.0 / (static_cast<double>(ms) / 1000.0);
}

bool CHTTPTestModule::Run(int instance, std::uint64_t* bytesSent, std::uint64_t* bytesReceived, TestRecord* record) {
  const std::string section = Section(instance);
  Config config;
  config.server = measure::ConfigText(section, "Server");
  config.maxDuration = static_cast<std::uint32_t>(measure::ConfigInt(section, "MaxDuration"));
  config.binary = measure::ConfigInt(section, "Binary") == 1;
  config.noCache = measure::ConfigInt(section, "NoCache") == 1;
  config.maxThreads = measure::ConfigInt(section, "MaxThreads");
  config.maxThreadsDomain = measure::ConfigInt(section, "MaxThreadsDomain");
  objects_.clear();
  cancelled_ = false;

  CWebAccess web;
  Report("Web site %s", config.server.c_str());
  web.SetTimeouts(kTimeoutMs, kTimeoutMs, kTimeoutMs, config.noCache);

  measure::RowWriter row(ResultsStore(), kName, ResultRow(instance));
  row.Text("test", config.server);
  record->flags = config.noCache ? 1 : 0;

  // The page ends by "MaxDuration" like the objects (a budget of 0 leaves the
  // objects no time, the page its time-out); a file is counted, a page kept
  // only as far as the object search needs.
  std::string page;
  std::uint64_t mainBytes = 0;
  const std::uint32_t pageBudgetMs = config.maxDuration > 0 ? config.maxDuration : kTimeoutMs;
  if (FamilyAsked()) {
    // Only over the family asked: a line or a name without it gives an error
    // row, never a download over the other family.
    web.SetFamily(Family());
    if (const std::uint32_t failure = CheckFamily(config.server, pageBudgetMs); failure != 0) {
      WriteFailure(row, static_cast<int>(failure), record);
      return false;
    }
  }
  web.SetStop(platform::MonotonicMs() + pageBudgetMs, &cancelled_);
  web.KeepWhileCounting(config.binary ? 0 : kPageKeptBytes);
  const std::uint64_t startUs = platform::MonotonicUs();
  // Counted, with a bounded share kept for the object search: the deadline ends it, not a size.
  const int result = web.GetPage(config.server, &page, &mainBytes, CWebAccess::kUncapped);
  // Microseconds, at least one millisecond: a page within the first
  // millisecond still has a finite, nonzero speed.
  const std::uint64_t mainMs = measure::WholeMs(platform::MonotonicUs() - startUs);

  if (result != CWebAccess::kSuccess) {
    WriteFailure(row, result, record);
    return false;
  }

  const double mainSpeed = Speed(mainBytes, mainMs);
  row.Long("connection_limit", 2);
  row.Int64("main_bytes", static_cast<std::int64_t>(mainBytes));
  row.Int64("main_ms", static_cast<std::int64_t>(mainMs));
  row.Double("main_speed", mainSpeed);

  ObjectPhase objects;
  if (!config.binary) {
    objects_ = html::FindObjects(page, config.server);
    for (const std::string& object : objects_) Report("Object for download: %s", object.c_str());
    Report("Images for download %ld", static_cast<long>(objects_.size()));
    objects = DownloadObjects(web, config);
  }

  const std::uint64_t bytes = mainBytes + objects.bytes;
  const std::uint64_t ms = mainMs + objects.ms;
  const double speed = Speed(bytes, ms);
  row.Long("object_count", objects.attempted);
  row.Long("object_Success", objects.succeeded);
  row.Int64("object_bytes", static_cast<std::int64_t>(objects.bytes));
  row.Int64("object_ms", static_cast<std::int64_t>(objects.ms));
  row.Double("object_speed", Speed(objects.bytes, objects.ms));
  row.Int64("bytes", static_cast<std::int64_t>(bytes));
  row.Int64("ms", static_cast<std::int64_t>(ms));
  row.Double("speed", speed);
  row.Long("nocache", config.noCache ? 1 : 0);
  row.Long("status", 200);

  *bytesSent = (objects_.size() + 1) * kRequestBytes;
  *bytesReceived = bytes;
  record->result[0] = {speed, speed, speed};
  record->errorCode = 0;
  return true;
}

void CHTTPTestModule::Cancel() { cancelled_ = true; }

void CHTTPTestModule::WriteFailure(const measure::RowWriter& row, int result, TestRecord* record) {
  for (const char* column : {"connection_limit", "main_bytes", "main_ms", "object_count", "object_Success",
                             "object_bytes", "object_ms", "bytes", "ms", "nocache"}) {
    row.Long(column, 0);
  }
  for (const char* column : {"main_speed", "object_speed", "speed"}) row.Double(column, 0);
  row.Long("status", result);
  record->errorCode = result;
}

std::uint32_t CHTTPTestModule::CheckFamily(const std::string& url, std::uint32_t timeoutMs) const {
  // Other schemes are the download's to refuse.
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos || !(platform::EqualsNoCase(url.substr(0, scheme), "http") ||
                                       platform::EqualsNoCase(url.substr(0, scheme), "https"))) {
    return 0;
  }
  platform::IpAddress address;
  const std::uint32_t failure = measure::AddressForFamily(HostOfUrl(url), Family(), &address, timeoutMs);
  if (failure != 0) {
    Report("No IPv%d path to %s: %s", static_cast<int>(Family()), url.c_str(), measure::StatusMessage(failure).c_str());
  }
  return failure;
}

CHTTPTestModule::ObjectPhase CHTTPTestModule::DownloadObjects(CWebAccess& web, const Config& config) {
  ObjectPhase phase;
  const std::uint64_t startUs = platform::MonotonicUs();
  // An object still coming in when the budget is spent ends there, as a failure.
  web.SetStop(startUs / 1000 + config.maxDuration, &cancelled_);
  web.KeepWhileCounting(0);
  for (const std::string& object : objects_) {
    if (cancelled_) break;
    // Elapsed time rounded up: less than a millisecond left is no time for a download.
    if ((platform::MonotonicUs() - startUs + 999) / 1000 >= config.maxDuration) {
      Report("Out of time for object download");
      break;
    }
    ++phase.attempted;
    std::string ignored;
    std::uint64_t counted = 0;
    // Objects are only counted, never kept: their deadline bounds them, not a size.
    if (web.GetPage(object, &ignored, &counted, CWebAccess::kUncapped) == CWebAccess::kSuccess) {
      ++phase.succeeded;
      phase.bytes += counted;
    }
  }
  // Rounded; an object phase that fetched anything took at least 1 ms.
  const std::uint64_t elapsedUs = platform::MonotonicUs() - startUs;
  phase.ms = phase.attempted == 0 ? (elapsedUs + 500) / 1000 : measure::WholeMs(elapsedUs);
  return phase;
}
