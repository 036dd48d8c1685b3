#include "agent/server/CResultsPoster.h"

#include <unistd.h>

#include <cerrno>

#include "agent/foundation/CConfigHandler.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/household_files.h"
#include "platform/log_priority.h"
#include "platform/paths.h"

namespace {

// The tables one test set fills; "env" is left for its own task's post.
constexpr const char* kSetTables[] = {"uptime",    "session",  "Test.Speed", "Test.Speed_Detail", "Test.Speed_Latency",
                                      "Test.HTTP", "Test.DNS", "Test.Ping",  "Test.Traceroute"};


}  // namespace

CResultsPoster::CResultsPoster() : CResultsPoster(platform::paths::DataFolder() + kQueueFile) {}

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
  // The body names the household's host and addresses: a trace for debugging only.
  platform::DebugOutputAt(body, platform::LogPriority::Debug);
  const std::string& url = startedByUser ? resultsUrlUser : resultsUrl;
  if (PostWithRetries(url, body, "Test results successfully posted")) {
    outcome = PostOutcome::Posted;
  } else if (!QueueBody(body)) {
    outcome = PostOutcome::QueueFailed;
  }
  ClearSetTables();
  return outcome;
}

bool CResultsPoster::PostWithRetries(const std::string& url, const std::string& body, const char* postedText) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    CWebAccess web;
    std::string answer;
    int result = web.PostForm(url, body, &answer);
    web.Close();
    if (result == CWebAccess::kSuccess) {
      Report("%s", postedText);
      return true;
    }
    ReportError("Test results failed to POST, attempt %d of %d", attempt, kAttempts);
    platform::SleepMs(attemptPauseMs_);
  }
  return false;
}

bool CResultsPoster::QueueBody(const std::string& body) {
  if (!(SpoolDays() > 0 ? SpoolBody(body) : WriteQueue(body))) return false;
  Report("Test results queued to file for later POST retry");
  return true;
}

// Written beside the queue, synced and renamed over it: a full disk or a crash
// leaves the earlier queue whole, never a part of a body.
bool CResultsPoster::WriteQueue(const std::string& body) {
  std::uint32_t code = 0;
  const bool written = platform::WritePrivateFileAtomically(queueFile_, body, &code);
  if (!written) {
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
  std::string body;
  std::uint32_t code = 0;
  if (!platform::ReadWholeFile(queueFile_, &body, &code, kMaxQueueBytes)) {
    if (code == ERROR_FILE_NOT_FOUND) return RetryOutcome::NothingQueued;
    if (code == ERROR_FILE_TOO_LARGE) {
      ReportError("Queued results '%s' hold %llu bytes, more than any post; they are discarded", queueFile_.c_str(),
                  static_cast<unsigned long long>(platform::paths::FileSize(queueFile_)));
      EmptyQueue();
      return RetryOutcome::Unreadable;
    }
    ReportError("Cannot open queued results '%s', error %u (%s)", queueFile_.c_str(), code,
                platform::SystemMessage(code).c_str());
    return RetryOutcome::Unreadable;
  }

  RetryOutcome outcome = RetryOutcome::NothingQueued;
  if (!body.empty()) {
    Report("Found queued results.  Retrying POST");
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
  }
  // A queued body gets exactly one retry, whatever its outcome.
  EmptyQueue();
  return outcome;
}

void CResultsPoster::EmptyQueue() {
  if (::truncate(queueFile_.c_str(), 0) != 0 && errno != ENOENT) {
    std::uint32_t code = platform::LastWin32Error();
    ReportError("Cannot empty queued results '%s', error %u (%s)", queueFile_.c_str(), code,
                platform::SystemMessage(code).c_str());
  }
}
