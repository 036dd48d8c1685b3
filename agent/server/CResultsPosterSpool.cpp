// The spool side of the results poster: bodies kept one file each before their
// first attempt and posted oldest first, deleted only once the service took them.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CUpdater.h"
#include "agent/server/CResultsPoster.h"
#include "agent/server/CResultsSpool.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/QueuedBody.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace {

// A client error other than time-out (408) and too many requests (429) will be
// refused again however often the body is sent.
bool RefusedForGood(int result) { return result >= 400 && result <= 499 && result != 408 && result != 429; }

}  // namespace

int CResultsPoster::SpoolDays() const {
  const CUpdater& config = config_ ? *config_ : Updater();
  return std::max(0, config.GetInt("Scheduler", "ResultsSpoolDays"));
}

std::string CResultsPoster::SpoolFolder() { return platform::paths::DataFolder() + CResultsSpool::kFolderName + "/"; }

void CResultsPoster::AdoptQueueFile(CResultsSpool& spool) {
  if (!platform::paths::FileExists(queueFile_)) return;
  if (platform::paths::FileSize(queueFile_) > kMaxQueueBytes) {
    SetQueueFileAside("are larger than any results body");
    return;
  }
  std::string stored;
  std::uint32_t code = 0;
  if (!platform::ReadWholeFile(queueFile_, &stored, &code, kMaxQueueBytes)) {
    if (code == ERROR_FILE_NOT_FOUND) return;
    ReportError("Cannot take queued results '%s' into the spool, error %u (%s)", queueFile_.c_str(), code,
                platform::SystemMessage(code).c_str());
    return;
  }
  if (stored.empty()) return;
  // Stamped with the time it was queued, so it keeps its place among the oldest.
  std::error_code error;
  const auto written = std::filesystem::last_write_time(queueFile_, error);
  const std::time_t stamp = error ? platform::ProcessClock().Now()
                                  : std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
  if (!spool.Add(stored, stamp)) return;
  Report("Queued results of '%s' taken into the spool", queueFile_.c_str());
  EmptyQueue();
}

CResultsPoster::PostOutcome CResultsPoster::PostThroughSpool(const std::string& url, const std::string& body,
                                                             const char* postedText) {
  CResultsSpool spool(SpoolFolder(), *this);
  AdoptQueueFile(spool);
  const std::time_t now = platform::ProcessClock().Now();
  // Aged bodies go before the new one is written: it may need their room.
  spool.Prune(SpoolDays(), now);
  std::string name;
  if (!spool.Add(queued_body::Compose(url, body), now, &name)) {
    // Not kept on disk, but still posted: only a failed post loses it now.
    return PostWithRetries(url, body, postedText) ? PostOutcome::Posted : PostOutcome::QueueFailed;
  }
  spool.Prune(SpoolDays(), now);
  // The new set joins the end of the backlog: older bodies arrive first.
  bool posted = false;
  PostSpooled(spool, url, kAttempts, name, postedText, &posted);
  if (posted) return PostOutcome::Posted;
  Report("Test results queued to file for later POST retry");
  return PostOutcome::Queued;
}

CResultsPoster::RetryOutcome CResultsPoster::PostSpooled(CResultsSpool& spool, const std::string& fallbackUrl,
                                                         int attempts, const std::string& newName,
                                                         const char* postedText, bool* newPosted) {
  RetryOutcome outcome = RetryOutcome::NothingQueued;
  *newPosted = false;
  int posts = 0;
  for (const CResultsSpool::Entry& entry : spool.List()) {
    if (posts == kSpoolPostsPerRun) break;
    std::string stored;
    std::string url;
    std::string body;
    // Sized before it is read: a huge file is no body this agent wrote.
    if (entry.bytes > kMaxQueueBytes) {
      spool.SetAside(entry, "are larger than any results body");
      outcome = RetryOutcome::Unreadable;
      continue;
    }
    if (!spool.Read(entry, &stored, kMaxQueueBytes)) {
      outcome = RetryOutcome::Unreadable;
      continue;
    }
    if (stored.empty()) {
      spool.Remove(entry);
      continue;
    }
    queued_body::Split(stored, &url, &body);
    if (!queued_body::HasResultsShape(body)) {
      spool.SetAside(entry, "hold no results body");
      outcome = RetryOutcome::Unreadable;
      continue;
    }
    if (url.empty()) url = fallbackUrl;
    if (posts++ > 0) platform::SleepMs(attemptPauseMs_);

    const bool isNew = entry.name == newName;
    if (!isNew) Report("Found queued results.  Retrying POST");
    const int result = PostAttempts(url, body, attempts);
    if (result == CWebAccess::kSuccess) {
      if (isNew) {
        Report("%s", postedText);
        *newPosted = true;
      } else {
        Report("Successful re-POST of queued results");
        Settings().SetLong("CriticalPOSTFailures", 0, true);
        if (outcome == RetryOutcome::NothingQueued) outcome = RetryOutcome::Reposted;
      }
      spool.Remove(entry);
      continue;
    }
    // Counted for the re-posts at the start of a set, as for the single queue file.
    if (newName.empty()) Settings().Increment("CriticalPOSTFailures", true);
    outcome = RetryOutcome::Failed;
    if (RefusedForGood(result)) {
      std::string movedTo;
      spool.Reject(entry, &movedTo);
      ReportError("Queued results refused by the results service (%d), moved to '%s'", result, movedTo.c_str());
      continue;
    }
    // The service is away: the rest waits for the next test set, in order.
    ReportError("Failed to re-POST queued results (%d), kept for the next test set", result);
    break;
  }
  return outcome;
}
