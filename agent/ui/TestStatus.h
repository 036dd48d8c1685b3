// The test status dialog: one row per registered test with a blinking arrow
// on the running one and a tick on those that ran, a progress bar, a status
// line, and at the end the figures of the run (as the service sent them) beside
// a results button, and a balloon that lead to the results or registration page. Created
// hidden at tray start-up and driven by the channel's run words.
#pragma once
#include <QDialog>
#include <QStringList>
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
  // The figures shown beside the results button, one "Label: value" each; empty while hidden.
  QStringList FiguresShown() const;
  // The marker drawn on a row: 0 none, 1 the arrow (running or next), 2 the tick (ran).
  int MarkerKind(std::size_t row) const;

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
  QLabel* figures_ = nullptr;
  QStringList figureLines_;
  std::vector<QLabel*> markers_;
  std::vector<int> markerKinds_;
  std::vector<QLabel*> texts_;
};
