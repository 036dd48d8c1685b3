// The test status dialog: one row per registered test with a blinking marker
// on the running one, a progress bar, a status line, and at the end a results
// button and a balloon that lead to the results or registration page. Created
// hidden at tray start-up and driven by the channel's run words.
#pragma once
#include <QDialog>
#include <QTimer>
#include <atomic>
#include <vector>

#include "agent/comms/CServiceCommsNotify.h"
#include "agent/foundation/CReporter.h"
#include "agent/ui/TestStatusModel.h"

class CTrayCommandTarget;
class QLabel;
class QProgressBar;
class QPushButton;

class TestStatus : public QDialog, public CServiceCommsNotify {
 public:
  // `sleepMs` paces the steps of a run (tests pass a shorter one).
  explicit TestStatus(CTrayCommandTarget* owner, std::function<void(std::uint32_t)> sleepMs = {});
  ~TestStatus() override;

  void Reset(bool startedByUser);
  void SetQuiet();
  void OnServiceCommand(std::u16string word, std::u16string argument) override;
  // Shown, enabled and brought to the front.
  void ShowActivated();
  void HideAndDisable();

  TestStatusView View() const { return model_.View(); }
  QPushButton* ResultsButton() { return resultsButton_; }
  // The view last drawn (for tests: what the user sees).
  const TestStatusView& Drawn() const { return drawn_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void Render(const TestStatusView& view);
  void OnTimer();
  void OnResults();
  static ClosingFacts ReadClosingFacts();

  CTrayCommandTarget* owner_;
  CReporter log_;
  TestStatusModel model_;
  TestStatusView drawn_;
  std::atomic<bool> active_{false};
  std::atomic<bool> created_{false};
  bool blinkOn_ = true;
  QTimer timer_;
  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* resultsButton_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  std::vector<QLabel*> markers_;
  std::vector<QLabel*> texts_;
};
