// The test status dialog's state, driven by the run words of the channel: the
// registered rows, the running one, the progress, the status line and the
// closing texts. The dialog renders the view this produces; the pauses between
// steps happen on the caller's thread (the channel's delivery thread).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ui/ClosingTexts.h"

struct StatusRow {
  std::u16string text;
  bool bold = false;
  bool marker = false;  // marker shown (it blinks on the running row)
  bool done = false;    // the test has run: its marker says so, unlike the running one's
};

struct TestStatusView {
  std::vector<StatusRow> rows;  // at most kMaxRows
  int runningRow = -1;          // index into rows, -1 for none
  int progressMax = 100;
  int progressValue = 0;
  std::u16string status;
  bool resultsEnabled = false;
  // The figures of the run ("TEST_RESULTS" fields, the later set's winning),
  // shown once the run has finished.
  std::map<std::u16string, std::u16string> figures;
  bool showFigures = false;
};

class TestStatusModel {
 public:
  static constexpr std::size_t kMaxRows = 14;
  static constexpr std::uint32_t kStepPauseMs = 1000;

  struct Environment {
    std::function<void(std::uint32_t)> sleepMs;
    std::function<ClosingFacts()> closingFacts;
    std::function<bool()> dialogActive;
    std::function<void(const std::u16string&)> postLocal;  // a message into the own queue
    std::function<void()> flash;
  };

  explicit TestStatusModel(Environment environment);

  // One channel word. `publish` receives the view after the change and before
  // each pause, so the pause shows the state it separates. False when the word
  // is not one of the dialog's.
  bool Apply(const std::u16string& word, const std::u16string& argument,
             const std::function<void(const TestStatusView&)>& publish);
  // Clears the rows for a new run; started by the user or by the service.
  void Reset(bool startedByUser);
  // Set by the pause commands: the cancelled run ends without balloon or flashing.
  void SetQuiet();
  // The one-second timer: true once when the results button is to be enabled.
  bool TakeResultsPending();
  TestStatusView View() const;
  std::vector<std::u16string> Keys() const;
  bool StartedByUser() const;

 private:
  void ResetLocked(bool startedByUser, unsigned statusText);
  void TakeFigures(const std::u16string& argument);
  void RegisterTest(const std::u16string& argument);
  void PerformingTest(const std::u16string& key, const std::function<void(const TestStatusView&)>& publish,
                      std::unique_lock<std::recursive_mutex>& lock);
  void FinishedTest(const std::function<void(const TestStatusView&)>& publish,
                    std::unique_lock<std::recursive_mutex>& lock);
  void TestError(const std::u16string& text);
  void SettleRunningRow();
  void PauseUnlocked(std::unique_lock<std::recursive_mutex>& lock,
                     const std::function<void(const TestStatusView&)>& publish);

  Environment env_;
  mutable std::recursive_mutex lock_;
  TestStatusView view_;
  std::vector<std::u16string> keys_;
  bool runStarted_ = false;
  bool startedByUser_ = false;
  bool quiet_ = false;
  bool resultsPending_ = false;
};
