/*
 * Shows the connection's details and speed history, combining what is read locally with what the
 * service answers. The constructor sends one request and displays the local part at once; a timer
 * then runs Poll until both answers are there or the waiting time is over. Widgets are touched
 * only from the dialog's own thread, because Poll fetches the answers there.
 */
#include "agent/ui/UiCommon.h"
#include "agent/ui/CConnectionDetailsDlg.h"

#include <QDialogButtonBox>
#include <QTextEdit>
#include <QVBoxLayout>

#include "agent/comms/ServiceMessages.h"
#include "agent/ui/SpeedHistoryPlot.h"

namespace {
constexpr int kPollMs = 100;
constexpr unsigned kTextTitle = 1204;
constexpr unsigned kTextHistoryNotConnected = 1227;
constexpr unsigned kTextHistoryEmpty = 1228;
constexpr unsigned kTextHistoryNoAnswer = 1229;
}  // namespace

CConnectionDetailsDlg::CConnectionDetailsDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(ResourceText(kTextTitle));
  UseWhiteBackground(this);
  text_ = new QTextEdit(this);
  text_->setReadOnly(true);
  text_->setMinimumSize(440, 280);
  plot_ = new SpeedHistoryPlot(this);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
  layout->addWidget(plot_);
  layout->addWidget(buttons);

  // The order matters: Ask may write a note into plot_ and set answer_, and when sending fails it
  // leaves it to the Show below to display that state.
  local_ = ReadLocalInterface();
  Ask();
  Show();
}

CConnectionDetailsDlg::~CConnectionDetailsDlg() = default;

void CConnectionDetailsDlg::Ask() {
  request_ = std::make_unique<CServiceRequest>(
      std::vector<std::u16string>{msg::kConnectionDetails, msg::kSpeedHistory});
  if (!request_->Send(msg::kGetConnectionDetails)) {
    answer_ = ServiceAnswer::NotConnected;
    plot_->SetNote(ResourceText(kTextHistoryNotConnected));
    // The timer is not started here, so the "not connected" state remains for the life of the
    // dialog.
    return;
  }
  connect(&poll_, &QTimer::timeout, this, [this] { Poll(); });
  poll_.start(kPollMs);
}

// Answers come on the channel's thread; the dialog looks for them on its own.
void CConnectionDetailsDlg::Poll() {
  // Counts ticks, not clock time, so late timer events lengthen the wait.
  waitedMs_ += kPollMs;
  // Starts anew at each tick: the history counts as present only if this call of Answers()
  // contains it.
  bool haveHistory = false;
  for (const auto& [word, argument] : request_->Answers()) {
    // Details are taken over once; the check on answer_ keeps later ticks from parsing them again
    // while the history is still awaited.
    if (word == msg::kConnectionDetails && answer_ != ServiceAnswer::Answered) {
      answer_ = ServiceAnswer::Answered;
      details_ = ParseConnectionDetails(argument);
      Show();
    } else if (word == msg::kSpeedHistory) {
      haveHistory = true;
      std::vector<DaySpeed> days = ParseSpeedHistory(argument);
      if (days.empty()) plot_->SetNote(ResourceText(kTextHistoryEmpty));
      plot_->SetDays(std::move(days));
    }
  }
  if (answer_ == ServiceAnswer::Answered && haveHistory) {
    poll_.stop();
  } else if (waitedMs_ >= kAnswerWaitMs) {
    poll_.stop();
    // Details that did arrive stay on display when just the history is missing; only the plot gets
    // a note then.
    if (answer_ != ServiceAnswer::Answered) {
      answer_ = ServiceAnswer::NoAnswer;
      Show();
    }
    if (!haveHistory) plot_->SetNote(ResourceText(kTextHistoryNoAnswer));
  }
}

// Rewrites the text box from the current state. It does not open the window; that is
// QWidget::show().
void CConnectionDetailsDlg::Show() { text_->setPlainText(ToQt(DescribeConnection(local_, answer_, details_))); }

std::u16string CConnectionDetailsDlg::Text() const { return text_->toPlainText().toStdU16String(); }
