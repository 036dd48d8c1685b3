// One help message of the configuration ("Task.Bubble.1" to "Task.Bubble.5"):
// shown by the tray as a balloon at a number of due runs, then retired for
// good; a click on it retires it at once.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/comms/CServiceCommsNotify.h"
#include "agent/scheduler/CScheduledTask.h"

class BubbleHelpTask : public CScheduledTask, public CServiceCommsNotify {
 public:
  static constexpr long kDefaultIterations = 5;
  static constexpr long kMaxIterations = 100;
  static constexpr long kDefaultDuration = 20;
  static constexpr long kMinDuration = 5;
  static constexpr long kMaxDuration = 120;

  // `number` 1 to 5 names the task and its section. Subscribes to the channel.
  explicit BubbleHelpTask(int number);
  ~BubbleHelpTask() override;

  // Reads the message keys and the timing keys; a message retired before stays so.
  void OnConfigLoaded() override;
  // A message clicked since the last run is retired here, on the scheduler's thread.
  int Prepare(bool forced, CScheduler* scheduler, bool first) override;
  // Sends the balloon when the ISP matches and the message has shows left.
  bool Execute(const std::string& ispName, bool* stop) override;
  // "BALLOON_CLICKED" with this message's address retires it.
  void OnServiceCommand(std::u16string word, std::u16string argument) override;

  // MD5 text of the UTF-16LE bytes of the text followed by the click address.
  static std::string MessageDigest(const std::string& text, const std::string& clickUrl);

  std::string Text() const;
  std::string ClickUrl() const;
  long Iterations() const { return iterations_; }
  long Duration() const { return duration_; }
  const std::string& Context() const { return context_; }
  long Shown() const { return shown_; }
  // The digest of the message as configured now.
  std::string Digest() const;

 private:
  // Records the message as retired in the registry ("Unscheduled", "nShows" 0).
  void RecordRetired();
  void Retire();

  mutable std::mutex messageLock_;  // the channel's thread reads the message
  std::string text_;
  std::string clickUrl_;
  long iterations_ = kDefaultIterations;
  long duration_ = kDefaultDuration;
  std::string context_;
  std::atomic<long> shown_{0};
  std::atomic<bool> clicked_{false};
};
