#include "agent/server/CResultsPoster.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "agent/foundation/CConfigHandler.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/errors.h"

namespace {

// The tables one test set fills; "env" is left for its own task's post.
constexpr const char* kSetTables[] = {"uptime",   "session",  "Test.Speed", "Test.Speed_Detail",
                                      "Test.HTTP", "Test.DNS", "Test.Ping",  "Test.Traceroute"};

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

}  // namespace

CResultsPoster::CResultsPoster(std::string queueFile) : queueFile_(std::move(queueFile)) {
  // The tests task renames it after itself when it posts its set.
  SetName("ResultsPoster");
}

CResultsPoster::PostOutcome CResultsPoster::PostResults(const std::string& resultsUrl,
                                                        const std::string& resultsUrlUser, bool startedByUser,
                                                        std::time_t testsStart, std::time_t testsEnd) {
  PostOutcome outcome = PostOutcome::Queued;
  if (testsEnd - testsStart >= kMaxRunSeconds) {
    ReportError("Tests took too long to run (possible standby scenario).  Disregarding this test data set");
    ClearSetTables();
    return PostOutcome::TooLong;
  }

  const std::string body = ResultsStore().BuildPostBody();
  platform::DebugOutput(body);
  const std::string& url = startedByUser ? resultsUrlUser : resultsUrl;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    CWebAccess web;
    std::string answer;
    int result = web.PostForm(url, body, &answer);
    web.Close();
    if (result == CWebAccess::kSuccess) {
      Report("Test results successfully posted");
      outcome = PostOutcome::Posted;
      break;
    }
    ReportError("Test results failed to POST, attempt %d of %d", attempt, kAttempts);
    platform::SleepMs(attemptPauseMs_);
  }

  if (outcome != PostOutcome::Posted) {
    if (SpoolDays() > 0 ? SpoolBody(body) : WriteQueue(body)) {
      Report("Test results queued to file for later POST retry");
    } else {
      outcome = PostOutcome::QueueFailed;
    }
  }
  ClearSetTables();
  return outcome;
}

bool CResultsPoster::WriteQueue(const std::string& body) {
  File file(std::fopen(queueFile_.c_str(), "wb"), &std::fclose);
  bool written = file && std::fwrite(body.data(), 1, body.size(), file.get()) == body.size() &&
                 std::fflush(file.get()) == 0;
  if (!written) {
    std::uint32_t code = platform::LastWin32Error();
    ReportError("Cannot write queued results to '%s', error %u (%s)", queueFile_.c_str(), code,
                platform::SystemMessage(code).c_str());
  }
  return written;
}

void CResultsPoster::ClearSetTables() {
  for (const char* table : kSetTables) ResultsStore().ClearTable(table);
}

CResultsPoster::RetryOutcome CResultsPoster::RetryQueuedResults(const std::string& resultsUrl) {
  if (const int days = SpoolDays(); days > 0) return RetrySpooledResults(resultsUrl, days);
  File file(std::fopen(queueFile_.c_str(), "r+b"), &std::fclose);
  if (!file) {
    if (errno == ENOENT) return RetryOutcome::NothingQueued;
    std::uint32_t code = platform::LastWin32Error();
    ReportError("Cannot open queued results '%s', error %u (%s)", queueFile_.c_str(), code,
                platform::SystemMessage(code).c_str());
    return RetryOutcome::Unreadable;
  }

  RetryOutcome outcome = RetryOutcome::NothingQueued;
  std::error_code sizeError;
  const std::uintmax_t length = std::filesystem::file_size(queueFile_, sizeError);
  if (!sizeError && length > 0) {
    Report("Found queued results.  Retrying POST");
    std::string body(static_cast<std::size_t>(length), '\0');
    std::size_t got = std::fread(body.data(), 1, body.size(), file.get());
    if (got == body.size()) {
      CWebAccess web;
      std::string answer;
      int result = web.PostForm(resultsUrl, body, &answer);
      web.Close();
      if (result == CWebAccess::kSuccess) {
        Report("Successful re-POST of queued results");
        Settings().SetLong("CriticalPOSTFailures", 0, true);
        outcome = RetryOutcome::Reposted;
      } else {
        ReportError("Failed to re-POST queued results, giving up");
        Settings().Increment("CriticalPOSTFailures", true);
        outcome = RetryOutcome::Failed;
      }
    } else {
      outcome = RetryOutcome::Unreadable;
    }
  }

  // A queued body gets exactly one retry, whatever its outcome.
  file.reset();
  std::error_code truncateError;
  std::filesystem::resize_file(queueFile_, 0, truncateError);
  return outcome;
}
