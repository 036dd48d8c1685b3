// Posting of a finished test set's results. The body is kept on disk before
// the first attempt and deleted only once the service took it, so a crash at
// any moment loses no set: in "results.txt" of the data folder (a newer set
// replaces an older one; posted once more at the start of the next set) or,
// with "ResultsSpoolDays" of section "Scheduler" above 0, in a spool folder of
// the data folder, one file each, posted oldest first until the service takes
// them. Each kept body remembers the address it goes to; one that is not a
// results body, or is too large to be one, is set aside and never posted.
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
  // Spooled bodies posted in one pass (the start of a set, or its own post), at most.
  static constexpr int kSpoolPostsPerRun = 10;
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
  // Keeps `body` for `url` on disk, then posts it with up to four attempts
  // (behind older spooled bodies, which go first) and deletes it once the
  // service took it; logs `postedText` then. Queued when it stays kept.
  PostOutcome PostDurably(const std::string& url, const std::string& body, const char* postedText);
  // Up to four PostForm attempts of `body` to `url`, a pause after each failed
  // one; logs `postedText` when one succeeds. True when posted.
  bool PostWithRetries(const std::string& url, const std::string& body, const char* postedText);
  // One re-post of each queued body to the address it was kept for (bodies of
  // an older agent, kept without one, go to `resultsUrl`). The single queue
  // file is emptied either way; spooled bodies stay until taken.
  RetryOutcome RetryQueuedResults(const std::string& resultsUrl);

  // Days a spooled body is kept; 0 (the default) keeps the single queue file.
  int SpoolDays() const;
  // The configuration the spool setting is read from (default: the process's).
  void SetConfigSource(const class CUpdater* config) { config_ = config; }
  // "results_spool/" in the data folder.
  static std::string SpoolFolder();

 private:
  bool WriteQueue(const std::string& stored);
  void EmptyQueue();
  // Moves the queue file out of the way of the re-posts, as "results.txt.rejected".
  void SetQueueFileAside(const char* why);
  void ClearSetTables();
  // The last PostForm result of up to `attempts` attempts.
  int PostAttempts(const std::string& url, const std::string& body, int attempts);
  PostOutcome PostThroughSpool(const std::string& url, const std::string& body, const char* postedText);
  // Posts spooled bodies oldest first, `attempts` tries each, until one fails;
  // `newName` is the entry of the set being posted now (logged as `postedText`).
  RetryOutcome PostSpooled(class CResultsSpool& spool, const std::string& fallbackUrl, int attempts,
                           const std::string& newName, const char* postedText, bool* newPosted);
  // Moves a body left in the single queue file into the spool.
  void AdoptQueueFile(class CResultsSpool& spool);

  std::string queueFile_;
  std::uint32_t attemptPauseMs_ = kAttemptPauseMs;
  const CUpdater* config_ = nullptr;
};
