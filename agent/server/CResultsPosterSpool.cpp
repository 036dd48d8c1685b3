// The spool side of the results poster: failed bodies kept one file each and
// re-posted oldest first, deleted only once the results service took them.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CUpdater.h"
#include "agent/server/CResultsPoster.h"
#include "agent/server/CResultsSpool.h"
#include "agent/server/CWebAccess.h"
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
  std::string body;
  std::uint32_t code = 0;
  if (!platform::ReadWholeFile(queueFile_, &body, &code, kMaxQueueBytes)) {
    if (code == ERROR_FILE_NOT_FOUND) return;
    ReportError("Cannot take queued results '%s' into the spool, error %u (%s)", queueFile_.c_str(), code,
                platform::SystemMessage(code).c_str());
    // A body beyond any post's size is no body this agent wrote.
    if (code == ERROR_FILE_TOO_LARGE) EmptyQueue();
    return;
  }
  if (body.empty()) return;
  // Stamped with the time it was queued, so it keeps its place among the oldest.
  std::error_code error;
  const auto written = std::filesystem::last_write_time(queueFile_, error);
  const std::time_t stamp = error ? platform::ProcessClock().Now()
                                  : std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
  if (!spool.Add(body, stamp)) return;
  Report("Queued results of '%s' taken into the spool", queueFile_.c_str());
  EmptyQueue();
}

bool CResultsPoster::SpoolBody(const std::string& body) {
  CResultsSpool spool(SpoolFolder(), *this);
  AdoptQueueFile(spool);
  const std::time_t now = platform::ProcessClock().Now();
  // Aged bodies go before the new one is written: it may need their room.
  spool.Prune(SpoolDays(), now);
  if (!spool.Add(body, now)) return false;
  spool.Prune(SpoolDays(), now);
  return true;
}

CResultsPoster::RetryOutcome CResultsPoster::RetrySpooledResults(const std::string& resultsUrl, int days) {
  CResultsSpool spool(SpoolFolder(), *this);
  AdoptQueueFile(spool);
  spool.Prune(days, platform::ProcessClock().Now());

  RetryOutcome outcome = RetryOutcome::NothingQueued;
  int posts = 0;
  for (const CResultsSpool::Entry& entry : spool.List()) {
    if (posts == kSpoolPostsPerRun) break;
    std::string body;
    if (!spool.Read(entry, &body)) {
      outcome = RetryOutcome::Unreadable;
      continue;
    }
    if (body.empty()) {
      spool.Remove(entry);
      continue;
    }
    if (posts++ > 0) platform::SleepMs(attemptPauseMs_);

    Report("Found queued results.  Retrying POST");
    CWebAccess web;
    std::string answer;
    const int result = web.PostForm(resultsUrl, body, &answer);
    web.Close();
    if (result == CWebAccess::kSuccess) {
      Report("Successful re-POST of queued results");
      Settings().SetLong("CriticalPOSTFailures", 0, true);
      spool.Remove(entry);
      if (outcome == RetryOutcome::NothingQueued) outcome = RetryOutcome::Reposted;
      continue;
    }
    Settings().Increment("CriticalPOSTFailures", true);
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
