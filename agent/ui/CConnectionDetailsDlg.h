// The connection details dialog: the internet interface as the adapter
// library sees it, and what the service last detected and measured, with the
// download speeds of the last 30 days.
#pragma once
#include <QDialog>
#include <QTimer>
#include <memory>

#include "agent/ui/ConnectionSummary.h"
#include "agent/ui/TrayRequests.h"

class QTextEdit;
class SpeedHistoryPlot;

class CConnectionDetailsDlg : public QDialog {
 public:
  static constexpr int kAnswerWaitMs = 10000;

  explicit CConnectionDetailsDlg(QWidget* parent = nullptr);
  ~CConnectionDetailsDlg() override;

  std::u16string Text() const;
  SpeedHistoryPlot* Plot() { return plot_; }

 private:
  void Ask();
  void Poll();
  void Show();

  LocalInterface local_;
  ServiceAnswer answer_ = ServiceAnswer::Waiting;
  std::map<std::u16string, std::u16string> details_;
  std::unique_ptr<CServiceRequest> request_;
  QTimer poll_;
  int waitedMs_ = 0;
  QTextEdit* text_ = nullptr;
  SpeedHistoryPlot* plot_ = nullptr;
};
