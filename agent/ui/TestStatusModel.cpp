/*
 * Turns the channel's run words into the view that the dialog draws. Apply takes the lock, hands
 * the word to one handler and publishes the changed view. PerformingTest and FinishedTest also
 * publish and sleep partway with the lock released, so a timer call or a reset can come in
 * between. Tests have to be registered before they are announced, because PerformingTest looks the
 * key up in the registered list. The flags for a started run and for a user's run last until
 * FinishedTest or TestError clears them.
 */
#include "agent/ui/TestStatusModel.h"

#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/ui/TrayRequests.h"

namespace {
constexpr unsigned kTextAtRest = 1024;
constexpr unsigned kTextNotRun = 1025;
constexpr unsigned kTextPreparing = 1236;
constexpr long kFinishedBalloonSeconds = 30;
constexpr long kErrorBalloonSeconds = 20;
}  // namespace

// The callbacks are called without a check, so each must be set before words arrive.
TestStatusModel::TestStatusModel(Environment environment) : env_(std::move(environment)) {
  view_.status = CResourceLibrary::LoadString(kTextAtRest);
}

bool TestStatusModel::Apply(const std::u16string& word, const std::u16string& argument,
                            const std::function<void(const TestStatusView&)>& publish) {
  // PauseUnlocked gives up one level of this recursive lock. Entering Apply with the lock already
  // held would keep other threads blocked through the pause.
  std::unique_lock<std::recursive_mutex> lock(lock_);
  if (word == msg::kStartingTest) {
    ResetLocked(false, kTextPreparing);
  } else if (word == msg::kRegisterTest) {
    RegisterTest(argument);
  } else if (word == msg::kPerformingTest) {
    PerformingTest(argument, publish, lock);
  } else if (word == msg::kTestStatus) {
    view_.status = argument;
  } else if (word == msg::kFinishedTest) {
    FinishedTest(publish, lock);
  } else if (word == msg::kTestError) {
    TestError(argument);
  } else if (word == msg::kTestResults) {
    TakeFigures(argument);
  } else {
    return false;
  }
  publish(view_);
  return true;
}

// Nothing is published here, so the caller has to draw the cleared view itself.
void TestStatusModel::Reset(bool startedByUser) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The user asked for a run: the status line says it is on its way, not that none runs.
  ResetLocked(startedByUser, startedByUser ? kTextPreparing : kTextAtRest);
}

void TestStatusModel::ResetLocked(bool startedByUser, unsigned statusText) {
  // Raised but never lowered here: the starting word resets with false after a user's own reset,
  // and the run must still count as the user's when it ends.
  if (startedByUser) startedByUser_ = true;
  resultsPending_ = false;
  quiet_ = false;
  view_.resultsEnabled = false;
  view_.status = CResourceLibrary::LoadString(statusText);
  view_.figures.clear();
  view_.showFigures = false;
  view_.progressMax = 100;
  view_.progressValue = 0;
  view_.rows.clear();
  view_.runningRow = -1;
  keys_.clear();
}

void TestStatusModel::SetQuiet() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  quiet_ = true;
}

// FinishedTest sets the flag before its pause, so the button can be enabled while the last step is
// still showing. A reset before the next timer call withdraws it.
bool TestStatusModel::TakeResultsPending() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!resultsPending_) return false;
  resultsPending_ = false;
  view_.resultsEnabled = true;
  return true;
}

TestStatusView TestStatusModel::View() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return view_;
}

std::vector<std::u16string> TestStatusModel::Keys() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return keys_;
}

bool TestStatusModel::StartedByUser() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return startedByUser_;
}

void TestStatusModel::RegisterTest(const std::u16string& argument) {
  std::u16string key, text;
  msg::SplitRegisterTest(argument, &key, &text);
  if (key.empty() || text.empty()) return;
  keys_.push_back(key);
  if (keys_.size() > kMaxRows) return;  // listed, but there is no row to show it in
  StatusRow row;
  row.text = text;
  // The first row is marked before any test runs, as the one that comes next.
  if (keys_.size() == 1) {
    row.bold = true;
    row.marker = true;
  }
  view_.rows.push_back(row);
}

void TestStatusModel::SettleRunningRow() {
  // No row is running before the first test, after a reset during the pause, or when the running
  // test has no row.
  if (view_.runningRow < 0 || view_.runningRow >= static_cast<int>(view_.rows.size())) return;
  view_.rows[view_.runningRow].bold = false;
  view_.rows[view_.runningRow].marker = true;
  view_.rows[view_.runningRow].done = true;
}

void TestStatusModel::TakeFigures(const std::u16string& argument) {
  // Several test sets in one run: each adds its figures, a later one's replace an earlier one's.
  for (auto& [name, value] : ParseConnectionDetails(argument)) view_.figures[name] = value;
}

// The pause lets the user see the step end; the lock is not held meanwhile so
// the timer and the buttons stay responsive.
void TestStatusModel::PauseUnlocked(std::unique_lock<std::recursive_mutex>& lock,
                                    const std::function<void(const TestStatusView&)>& publish) {
  // Copied while the lock is held, because publish runs without it.
  const TestStatusView before = view_;
  lock.unlock();
  publish(before);
  env_.sleepMs(kStepPauseMs);
  lock.lock();
}

void TestStatusModel::PerformingTest(const std::u16string& key,
                                     const std::function<void(const TestStatusView&)>& publish,
                                     std::unique_lock<std::recursive_mutex>& lock) {
  if (!runStarted_) {
    // Three keys give a maximum of 4 and the values 1, 2 and 3, so the bar stays short of full
    // until FinishedTest fills it. Keys without a row count too.
    view_.progressMax = static_cast<int>(keys_.size()) + 1;
    view_.progressValue = 0;
    runStarted_ = true;
  }
  int index = -1;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // Passing over the running row lets a key registered twice move on: with keys A, A the first
    // word picks 0 and the second picks 1.
    if (keys_[i] == key && static_cast<int>(i) != view_.runningRow) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (index < 0) return;
  // The first test has no earlier step to show, so it starts without a pause.
  if (index > 0) {
    PauseUnlocked(lock, publish);
    SettleRunningRow();
  }
  view_.progressValue = index + 1;
  // Compared with the rows as they are now: a test past the 14th has none, and a reset during the
  // pause may have emptied them.
  if (index < static_cast<int>(view_.rows.size())) {
    view_.rows[index].bold = true;
    view_.rows[index].marker = true;
  }
  view_.runningRow = index < static_cast<int>(view_.rows.size()) ? index : -1;
}

void TestStatusModel::FinishedTest(const std::function<void(const TestStatusView&)>& publish,
                                   std::unique_lock<std::recursive_mutex>& lock) {
  resultsPending_ = true;
  PauseUnlocked(lock, publish);
  SettleRunningRow();
  view_.runningRow = -1;
  view_.progressMax = 100;
  view_.progressValue = 100;
  // The lock is held again here, so these callbacks must not wait for a thread that needs the
  // model.
  const ClosingTexts closing = ChooseClosingTexts(env_.closingFacts());
  view_.status = CResourceLibrary::LoadString(closing.statusText);
  view_.showFigures = true;
  // quiet_ is read after the pause, so a pause command given meanwhile still silences the ending.
  if (!env_.dialogActive() && startedByUser_ && !quiet_) {
    env_.postLocal(msg::ShowBalloon(kFinishedBalloonSeconds, msg::kIconInformation, closing.balloonText,
                                    closing.balloonUrl));
    env_.flash();
  }
  runStarted_ = false;
  startedByUser_ = false;
}

// Ends the run at once, without a pause and without settling the running row. The status line
// carries the received text, while the balloon shows a fixed one.
void TestStatusModel::TestError(const std::u16string& text) {
  view_.status = text;
  view_.progressMax = 100;
  view_.progressValue = 100;
  if (!env_.dialogActive()) {
    env_.flash();
    env_.postLocal(msg::ShowBalloon(kErrorBalloonSeconds, msg::kIconInformation,
                                    CResourceLibrary::LoadString(kTextNotRun)));
  }
  runStarted_ = false;
  startedByUser_ = false;
  view_.runningRow = -1;
}
