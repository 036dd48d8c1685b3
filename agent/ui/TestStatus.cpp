/*
 * Shows a test run in a dialog that draws views handed out by a model. Service commands enter
 * through OnServiceCommand, the model applies them, and each resulting view is queued to Render,
 * so the widgets are updated on the dialog's own thread. Render keeps the last view in drawn_, and
 * a one second timer uses it to blink the running row's arrow; the same timer picks up pending
 * results. The close button hides and disables the dialog without destroying it, so it can be
 * reset and shown again.
 */
#include "agent/ui/UiCommon.h"
#include "agent/ui/TestStatus.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/ui/AgentValues.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/server/SignedLink.h"
#include "agent/ui/CTrayUi.h"
#include "agent/ui/ResourceIcons.h"
#include "agent/ui/ShownFigures.h"
#include "agent/ui/TrayMenuRules.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

constexpr unsigned kTextTitle = 1021;
constexpr unsigned kTextClose = 1022;
constexpr unsigned kTextResults = 1023;
constexpr unsigned kTextNoResultsAddress = 1029;
constexpr unsigned kTextFiguresHeading = 1230;

// The figures beside the results button, in this order: label, field, kind.
enum class FigureKind { Speed, Time };
struct FigureRow {
  unsigned label;
  const char16_t* field;
  FigureKind kind;
};
// One entry is all that a further figure needs: FigureLines looks up its field and picks the
// formatter by its kind.
const FigureRow kFigureRows[] = {
    {1231, msg::detail::kLastDownload, FigureKind::Speed}, {1232, msg::detail::kLastUpload, FigureKind::Speed},
    {1233, msg::detail::kLastPing, FigureKind::Time},      {1234, msg::detail::kDnsTime, FigureKind::Time},
    {1235, msg::detail::kPageTime, FigureKind::Time},      {1222, msg::detail::kIdleLatency, FigureKind::Time},
    {1223, msg::detail::kLoadedLatency, FigureKind::Time},
};

QStringList FigureLines(const std::map<std::u16string, std::u16string>& figures) {
  QStringList lines;
  for (const FigureRow& row : kFigureRows) {
    double value = 0;
    // A figure that is missing or unreadable gives no line, and the ones after it move up.
    if (!shown::Figure(figures, row.field, &value)) continue;
    lines << shown::LabelLine(row.label, row.kind == FigureKind::Speed ? shown::Speed(value) : shown::Milliseconds(value));
  }
  return lines;
}


// The marker of a row that ran: a tick.
QPixmap DonePixmap() {
  QPixmap pixmap(12, 12);
  // A new QPixmap has undefined content, so it is cleared before anything is painted on it.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(0x70, 0x70, 0x70), 2));
  painter.drawPolyline(QPolygon({QPoint(2, 6), QPoint(5, 9), QPoint(10, 2)}));
  return pixmap;
}

// The row marker: a small arrow pointing at the row.
QPixmap MarkerPixmap() {
  QPixmap pixmap(12, 12);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x1b, 0x8a, 0x3c));
  painter.setPen(Qt::NoPen);
  painter.drawPolygon(QPolygon({QPoint(2, 1), QPoint(11, 6), QPoint(2, 11)}));
  return pixmap;
}

}  // namespace

// The model reaches its surroundings through these callbacks; the caller may supply its own sleep.
// The alert is queued and so runs on the dialog's thread whichever thread asks for it, and the
// window's activity comes from active_, not from the widget.
TestStatus::TestStatus(CTrayCommandTarget* owner, std::function<void(std::uint32_t)> sleepMs)
    : owner_(owner),
      model_(TestStatusModel::Environment{
          sleepMs ? std::move(sleepMs) : [](std::uint32_t ms) { platform::SleepMs(ms); },
          [] { return ReadClosingFacts(); }, [this] { return active_.load(); },
          [](const std::u16string& message) { ServiceComms().PostLocal(message); },
          [this] { QMetaObject::invokeMethod(this, [this] { QApplication::alert(this); }, Qt::QueuedConnection); }}) {
  log_.SetName("TestStatus");
  setWindowTitle(ResourceText(kTextTitle));
  UseWhiteBackground(this);

  auto* picture = new QLabel(this);
  picture->setPixmap(ResourcePixmap(CResourceLibrary::kIconActive, 64));
  picture->setAlignment(Qt::AlignTop);

  auto* rows = new QGridLayout();
  // All rows are made once and hidden, and Render shows as many as a view has. Markers, kinds and
  // texts therefore share one index and have kMaxRows entries each.
  for (std::size_t i = 0; i < TestStatusModel::kMaxRows; ++i) {
    auto* markerLabel = new QLabel(this);
    markerLabel->setFixedSize(14, 14);
    markerLabel->hide();
    auto* text = new QLabel(this);
    text->hide();
    rows->addWidget(markerLabel, static_cast<int>(i), 0);
    rows->addWidget(text, static_cast<int>(i), 1);
    markers_.push_back(markerLabel);
    markerKinds_.push_back(0);
    texts_.push_back(text);
  }
  rows->setColumnStretch(1, 1);

  status_ = new QLabel(this);
  status_->setWordWrap(true);
  progress_ = new QProgressBar(this);
  progress_->setTextVisible(false);
  resultsButton_ = new QPushButton(ResourceText(kTextResults), this);
  closeButton_ = new QPushButton(ResourceText(kTextClose), this);
  resultsButton_->setEnabled(false);
  // Enter closes the dialog until OnTimer hands the default to the results button.
  closeButton_->setDefault(true);
  connect(resultsButton_, &QPushButton::clicked, this, [this] { OnResults(); });
  connect(closeButton_, &QPushButton::clicked, this, [this] { HideAndDisable(); });
  figures_ = new QLabel(this);
  // Rich text needs every inserted string to be escaped, as Render does.
  figures_->setTextFormat(Qt::RichText);
  figures_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  figures_->hide();

  // Sized by what it holds: no empty space between the rows and the progress bar.
  auto* right = new QVBoxLayout();
  right->addLayout(rows);
  right->addWidget(progress_);
  right->addWidget(status_);
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(figures_, 0, Qt::AlignBottom);
  buttons->addStretch(1);
  buttons->addWidget(resultsButton_, 0, Qt::AlignBottom);
  buttons->addWidget(closeButton_, 0, Qt::AlignBottom);
  right->addLayout(buttons);
  auto* top = new QHBoxLayout(this);
  top->addWidget(picture);
  top->addLayout(right, 1);
  // The dialog follows the size of its content as rows and figures come and go, and the user
  // cannot resize it.
  top->setSizeConstraint(QLayout::SetFixedSize);
  progress_->setMinimumWidth(440);

  Render(model_.View());
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
  timer_.start(1000);
  // Subscribing comes after the widgets exist, since a command may arrive from here on.
  // OnServiceCommand ignores commands until created_ is set.
  ServiceComms().Subscribe(this);
  created_ = true;
}

TestStatus::~TestStatus() {
  // Cleared before unsubscribing, so a command that arrives in between is ignored.
  created_ = false;
  ServiceComms().Unsubscribe(this);
}

// Called by the model as well as by OnResults, so each decision rests on values read at that
// moment, not when the dialog was built.
ClosingFacts TestStatus::ReadClosingFacts() {
  ClosingFacts facts;
  facts.registrationUrl = Updater().RegistrationUrl();
  facts.resultsUrl = Updater().ResultsUrl();
  facts.hideRunTests = Updater().GetInt("UserPages", "HideRunTests");
  facts.shownRegistration = AgentNumber("ShownRegistration");
  Settings().Load(kAgentRootPath, kAgentSubkey);
  long agentId = 0;
  Settings().GetLong("AgentID", &agentId);
  if (agentId != 0 && !facts.resultsUrl.empty())
    facts.resultsLink = platform::Utf8ToUtf16(MakeSignedLink(facts.resultsUrl));
  return facts;
}

void TestStatus::Reset(bool startedByUser) {
  model_.Reset(startedByUser);
  // Drawn directly, not queued, so Reset has to be called on the dialog's thread.
  Render(model_.View());
}

void TestStatus::SetQuiet() { model_.SetQuiet(); }

void TestStatus::OnServiceCommand(std::u16string word, std::u16string argument) {
  if (!created_) return;
  // The view is captured by copy because the drawing happens after this callback has returned.
  // With the dialog as context object, Qt drops the queued call if the dialog is gone by then.
  const bool handled = model_.Apply(word, argument, [this](const TestStatusView& view) {
    QMetaObject::invokeMethod(this, [this, view] { Render(view); }, Qt::QueuedConnection);
  });
  // Just the two words that end a run are logged, and only when the model accepted them.
  if (handled && (word == msg::kFinishedTest || word == msg::kTestError))
    log_.Report("Test run ended: %s", platform::Utf16ToUtf8(model_.View().status).c_str());
}

void TestStatus::Render(const TestStatusView& view) {
  // Compares with the view drawn last, so it has to come before drawn_ is replaced at the end.
  const bool rowsChanged = view.rows.size() != drawn_.rows.size() || view.runningRow != drawn_.runningRow;
  for (std::size_t i = 0; i < TestStatusModel::kMaxRows; ++i) {
    if (i < view.rows.size()) {
      QFont font = texts_[i]->font();
      font.setBold(view.rows[i].bold);
      texts_[i]->setFont(font);
      texts_[i]->setText(ToQt(view.rows[i].text));
      texts_[i]->show();
      // 0 is no marker, 1 the arrow and 2 the tick. A row that is done but has no marker set gets
      // 0.
      const int kind = !view.rows[i].marker ? 0 : (view.rows[i].done ? 2 : 1);
      if (kind != markerKinds_[i]) {
        // Made at first use and not as globals, because a QPixmap needs the application object to
        // exist.
        static const QPixmap arrow = MarkerPixmap();
        static const QPixmap tick = DonePixmap();
        if (kind) markers_[i]->setPixmap(kind == 2 ? tick : arrow);
        markerKinds_[i] = kind;
      }
      markers_[i]->setVisible(kind != 0);
    } else {
      texts_[i]->hide();
      markers_[i]->hide();
      markerKinds_[i] = 0;
    }
  }
  figureLines_ = view.showFigures ? FigureLines(view.figures) : QStringList();
  if (!figureLines_.isEmpty()) {
    // Two figures a line: label and value as the connection details write them.
    QString table = "<b>" + ResourceText(kTextFiguresHeading).toHtmlEscaped() + "</b><table cellspacing=0 cellpadding=1>";
    // With an odd count the last right cell stays empty: five figures give rows of two, two and
    // one.
    for (qsizetype i = 0; i < figureLines_.size(); i += 2) {
      table += "<tr><td>" + figureLines_[i].toHtmlEscaped() + "</td><td width=16></td><td>" +
               (i + 1 < figureLines_.size() ? figureLines_[i + 1].toHtmlEscaped() : QString()) + "</td></tr>";
    }
    figures_->setText(table + "</table>");
  }
  figures_->setVisible(!figureLines_.isEmpty());
  // The blink starts from the visible state again, so a newly marked row shows its arrow until the
  // next timer tick.
  if (rowsChanged) blinkOn_ = true;
  progress_->setRange(0, view.progressMax);
  progress_->setValue(view.progressValue);
  status_->setText(ToQt(view.status));
  resultsButton_->setEnabled(view.resultsEnabled);
  // A disabled button must not stay the default, so Enter goes back to closing. When results are
  // enabled nothing moves here; OnTimer does that. Focus is set only while the dialog is the
  // active window.
  if (!view.resultsEnabled) {
    resultsButton_->setDefault(false);
    closeButton_->setDefault(true);
    if (isActiveWindow()) closeButton_->setFocus();
  }
  drawn_ = view;
}

QStringList TestStatus::FiguresShown() const { return figures_->isHidden() ? QStringList() : figureLines_; }

// A row number past the end gives 0, the same as a row without a marker.
int TestStatus::MarkerKind(std::size_t row) const { return row < markerKinds_.size() ? markerKinds_[row] : 0; }

void TestStatus::OnTimer() {
  // Taken from the drawn view, because the markers on screen belong to it and the model may be
  // further on. Only the arrow blinks; a tick stays steady.
  const int running = drawn_.runningRow;
  if (running >= 0 && running < static_cast<int>(markers_.size()) && markerKinds_[running] == 1) {
    blinkOn_ = !blinkOn_;
    markers_[running]->setVisible(blinkOn_);
  }
  if (model_.TakeResultsPending()) {
    Render(model_.View());
    // Has to follow Render, which sets the button from the view and gives the default back to the
    // close button when results are off.
    resultsButton_->setEnabled(true);
    closeButton_->setDefault(false);
    resultsButton_->setDefault(true);
    if (isActiveWindow()) resultsButton_->setFocus();
  }
}

void TestStatus::OnResults() {
  const ClosingFacts facts = ReadClosingFacts();
  // Follows the same order as the closing texts. This branch needs no check for an address, since
  // the rule is false without one.
  if (RegistrationComesFirst(facts)) {
    if (owner_) owner_->OnTrayCommand(traymenu::kRegistrationPage);
  } else if (facts.resultsUrl.empty()) {
    QMessageBox::critical(this, ResourceText(kTextProductTitle),
                          ResourceText(kTextNoResultsAddress));
  } else if (owner_) {
    owner_->OnTrayCommand(traymenu::kResultsPage);
  }
  // Reached from every branch: after a command to the owner, after the error box is dismissed, and
  // without an owner.
  HideAndDisable();
}

void TestStatus::ShowActivated() {
  // Undoes the disabling in HideAndDisable; without it the dialog would appear but take no input.
  setEnabled(true);
  show();
  raise();
  activateWindow();
}

void TestStatus::HideAndDisable() {
  hide();
  setEnabled(false);
}

void TestStatus::changeEvent(QEvent* event) {
  // Recorded on the dialog's thread at each change, so the model can ask for the state without
  // calling into the widget.
  if (event->type() == QEvent::ActivationChange) active_ = isActiveWindow();
  QDialog::changeEvent(event);
}
