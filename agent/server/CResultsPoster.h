// Posting of a finished test set's results: four attempts, then the body is
// queued in "results.txt" in the data folder and posted once more at the start
// of the next test set.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "agent/foundation/CReporter.h"

class CResultsPoster : public CReporter {
 public:
  enum class PostOutcome { Posted, Queued, TooLong, QueueFailed };
  enum class RetryOutcome { NothingQueued, Reposted, Failed, Unreadable };

  static constexpr const char* kQueueFile = "results.txt";
  static constexpr int kAttempts = 4;
  static constexpr std::uint32_t kAttemptPauseMs = 2000;
  // A set that ran this long probably spanned a standby and is not posted.
  static constexpr std::time_t kMaxRunSeconds = 1800;
  // A queued body beyond this is no body this agent wrote: it is discarded.
  static constexpr std::uint64_t kMaxQueueBytes = 16 * 1024 * 1024;

  // The queue file of every role is the data folder's "results.txt".
  CResultsPoster();
  explicit CResultsPoster(std::string queueFile);
  // Tests shorten the pause between attempts.
  void SetAttemptPauseMs(std::uint32_t ms) { attemptPauseMs_ = ms; }

  // Posts the whole results store to `resultsUrlUser` for a set the user
  // started, else to `resultsUrl`; clears the set's tables afterwards.
  PostOutcome PostResults(const std::string& resultsUrl, const std::string& resultsUrlUser, bool startedByUser,
                          std::time_t testsStart, std::time_t testsEnd);
  // One re-post of a queued body to `resultsUrl`; the queue is emptied either way.
  RetryOutcome RetryQueuedResults(const std::string& resultsUrl);

 private:
  bool WriteQueue(const std::string& body);
  void EmptyQueue();
  void ClearSetTables();

  std::string queueFile_;
  std::uint32_t attemptPauseMs_ = kAttemptPauseMs;
};
