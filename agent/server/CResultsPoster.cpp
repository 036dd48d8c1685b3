#include "agent/server/CResultsPoster.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "agent/foundation/CConfigHandler.h"
#include "agent/server/CResultsSpool.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "agent/server/InternetErrors.h"
#include "agent/server/QueuedBody.h"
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
  if (testsEnd - testsStart >= kMaxRunSeconds) {
    ReportError("Tests took too long to run (possible standby scenario).  Disregarding this test data set");
    ClearSetTables();
    return PostOutcome::TooLong;
  }

  const std::string body = ResultsStore().BuildPostBody();
  // The body names the household's host and addresses: a trace for debugging only.
  platform::DebugOutputAt(body, platform::LogPriority::Debug);
  const std::string& url = startedByUser ? resultsUrlUser : resultsUrl;
  const PostOutcome outcome = PostDurably(url, body, "Test results successfully posted");
  ClearSetTables();
  return outcome;
}

CResultsPoster::PostOutcome CResultsPoster::PostDurably(const std::string& url, const std::string& body,
                                                        const char* postedText) {
  if (SpoolDays() > 0) return PostThroughSpool(url, body, postedText);
  // Kept before the first attempt: a crash during the post leaves it for the next set.
  const bool kept = WriteQueue(queued_body::Compose(url, body));
  if (PostWithRetries(url, body, postedText)) {
    if (kept) EmptyQueue();
    return PostOutcome::Posted;
  }
  if (!kept) return PostOutcome::QueueFailed;
  Report("Test results queued to file for later POST retry");
  return PostOutcome::Queued;
}

int CResultsPoster::PostAttempts(const std::string& url, const std::string& body, int attempts) {
  int result = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    CWebAccess web;
    std::string answer;
    result = web.PostForm(url, body, &answer);
    web.Close();
    if (result == CWebAccess::kSuccess) return result;
    // A cancelled post is the agent stopping: the body stays kept for the next start.
    if (attempts == 1 || result == static_cast<int>(inet::kOperationCancelled)) break;
    ReportError("Test results failed to POST, attempt %d of %d", attempt, attempts);
    platform::SleepMs(attemptPauseMs_);
  }
  return result;
}

bool CResultsPoster::PostWithRetries(const std::string& url, const std::string& body, const char* postedText) {
  if (PostAttempts(url, body, kAttempts) != CWebAccess::kSuccess) return false;
  Report("%s", postedText);
  return true;
}

// Written beside the queue, synced and renamed over it: a full disk or a crash
// leaves the earlier queue whole, never a part of a body.
bool CResultsPoster::WriteQueue(const std::string& stored) {
  std::uint32_t code = 0;
  const bool written = platform::WritePrivateFileAtomically(queueFile_, stored, &code);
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
  if (SpoolDays() > 0) {
    CResultsSpool spool(SpoolFolder(), *this);
    AdoptQueueFile(spool);
    spool.Prune(SpoolDays(), platform::ProcessClock().Now());
    bool ignored = false;
    return PostSpooled(spool, resultsUrl, 1, "", "", &ignored);
  }
  std::error_code missing;
  if (!std::filesystem::exists(queueFile_, missing)) return RetryOutcome::NothingQueued;
  // Looked at before it is read: a huge file is no body this agent wrote.
  if (platform::paths::FileSize(queueFile_) > kMaxQueueBytes) {
    SetQueueFileAside("are larger than any results body");
    return RetryOutcome::Unreadable;
  }
  std::string stored;
  std::uint32_t code = 0;
  if (!platform::ReadWholeFile(queueFile_, &stored, &code, kMaxQueueBytes)) {
    if (code == ERROR_FILE_NOT_FOUND) return RetryOutcome::NothingQueued;
    ReportError("Cannot open queued results '%s', error %u (%s)", queueFile_.c_str(), code,
                platform::SystemMessage(code).c_str());
    return RetryOutcome::Unreadable;
  }
  if (stored.empty()) return RetryOutcome::NothingQueued;
  std::string url;
  std::string body;
  queued_body::Split(stored, &url, &body);
  if (!queued_body::HasResultsShape(body)) {
    SetQueueFileAside("hold no results body");
    return RetryOutcome::Unreadable;
  }

  RetryOutcome outcome = RetryOutcome::NothingQueued;
  Report("Found queued results.  Retrying POST");
  if (PostAttempts(url.empty() ? resultsUrl : url, body, 1) == CWebAccess::kSuccess) {
    Report("Successful re-POST of queued results");
    Settings().SetLong("CriticalPOSTFailures", 0, true);
    outcome = RetryOutcome::Reposted;
  } else {
    ReportError("Failed to re-POST queued results, giving up");
    Settings().Increment("CriticalPOSTFailures", true);
    outcome = RetryOutcome::Failed;
  }
  // A queued body gets exactly one retry, whatever its outcome; emptied only
  // now, so a crash during the re-post leaves it for the next set.
  EmptyQueue();
  return outcome;
}

void CResultsPoster::SetQueueFileAside(const char* why) {
  const std::string aside = queueFile_ + ".rejected";
  if (::rename(queueFile_.c_str(), aside.c_str()) != 0) {
    std::uint32_t code = platform::LastWin32Error();
    ReportError("Queued results '%s' %s and cannot be set aside, error %u (%s); they are emptied",
                queueFile_.c_str(), why, code, platform::SystemMessage(code).c_str());
    EmptyQueue();
    return;
  }
  ReportError("Queued results '%s' %s: set aside as '%s', not posted", queueFile_.c_str(), why, aside.c_str());
}

void CResultsPoster::EmptyQueue() {
  if (::truncate(queueFile_.c_str(), 0) != 0 && errno != ENOENT) {
    std::uint32_t code = platform::LastWin32Error();
    ReportError("Cannot empty queued results '%s', error %u (%s)", queueFile_.c_str(), code,
                platform::SystemMessage(code).c_str());
  }
}
