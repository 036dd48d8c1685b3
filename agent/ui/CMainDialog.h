// The settings dialog: four message preferences. The settings store belongs
// to the service, so OK asks the service to write them and closes once it has.
#pragma once
#include <QDialog>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;

class CMainDialog : public QDialog {
 public:
  static constexpr int kAnswerWaitMs = 10000;

  explicit CMainDialog(QWidget* parent = nullptr);
  // The settings and their check states, in dialog order.
  std::vector<std::pair<std::string, bool>> Choices() const;
  // What the dialog last told the user when the settings were not saved.
  std::u16string LastProblem() const { return problem_; }
  // Shows problems in message boxes (off for tests, which read LastProblem).
  void SetInteractive(bool interactive) { interactive_ = interactive; }
  QCheckBox* Box(const std::string& setting) const;

  void accept() override;

 private:
  void Tell(const std::u16string& problem);

  std::vector<std::pair<std::string, QCheckBox*>> boxes_;
  std::u16string problem_;
  bool interactive_ = true;
};
