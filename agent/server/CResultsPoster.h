// Posting of a finished test set's results: four attempts, then the body is
// queued in "results.txt" in the data folder and posted once more at the start
// of the next test set. With "ResultsSpoolDays" of section "Scheduler" above 0,
// failed bodies are kept instead in a spool folder of the data folder, one file
// each, and re-posted oldest first until the service takes them.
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
  // Spooled bodies re-posted at the start of one test set, at most.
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
  // Up to four PostForm attempts of `body` to `url`, a pause after each failed
  // one; logs `postedText` when one succeeds. True when posted.
  bool PostWithRetries(const std::string& url, const std::string& body, const char* postedText);
  // Keeps a body that could not be posted for a later re-post (the spool or the
  // queue file, replacing what it held). True when kept.
  bool QueueBody(const std::string& body);
  // One re-post of a queued body to `resultsUrl`; the queue is emptied either way.
  RetryOutcome RetryQueuedResults(const std::string& resultsUrl);

  // Days a spooled body is kept; 0 (the default) keeps the single queue file.
  int SpoolDays() const;
  // The configuration the spool setting is read from (default: the process's).
  void SetConfigSource(const class CUpdater* config) { config_ = config; }
  // "results_spool/" in the data folder.
  static std::string SpoolFolder();

 private:
  bool WriteQueue(const std::string& body);
  void EmptyQueue();
  void ClearSetTables();
  bool SpoolBody(const std::string& body);
  RetryOutcome RetrySpooledResults(const std::string& resultsUrl, int days);
  // Moves a body left in the single queue file into the spool.
  void AdoptQueueFile(class CResultsSpool& spool);

  std::string queueFile_;
  std::uint32_t attemptPauseMs_ = kAttemptPauseMs;
  const CUpdater* config_ = nullptr;
};
