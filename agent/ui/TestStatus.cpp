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
#include "agent/ui/TrayMenuRules.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

constexpr unsigned kTextTitle = 1021;
constexpr unsigned kTextClose = 1022;
constexpr unsigned kTextResults = 1023;
constexpr unsigned kTextNoResultsAddress = 1029;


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
  const QPixmap marker = MarkerPixmap();
  for (std::size_t i = 0; i < TestStatusModel::kMaxRows; ++i) {
    auto* markerLabel = new QLabel(this);
    markerLabel->setPixmap(marker);
    markerLabel->setFixedSize(14, 14);
    markerLabel->hide();
    auto* text = new QLabel(this);
    text->hide();
    rows->addWidget(markerLabel, static_cast<int>(i), 0);
    rows->addWidget(text, static_cast<int>(i), 1);
    markers_.push_back(markerLabel);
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
  closeButton_->setDefault(true);
  connect(resultsButton_, &QPushButton::clicked, this, [this] { OnResults(); });
  connect(closeButton_, &QPushButton::clicked, this, [this] { HideAndDisable(); });

  auto* right = new QVBoxLayout();
  right->addLayout(rows);
  right->addStretch(1);
  right->addWidget(progress_);
  right->addWidget(status_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(resultsButton_);
  buttons->addWidget(closeButton_);
  right->addLayout(buttons);
  auto* top = new QHBoxLayout(this);
  top->addWidget(picture);
  top->addLayout(right, 1);
  resize(560, 340);

  Render(model_.View());
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
  timer_.start(1000);
  ServiceComms().Subscribe(this);
  created_ = true;
}

TestStatus::~TestStatus() {
  created_ = false;
  ServiceComms().Unsubscribe(this);
}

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
  Render(model_.View());
}

void TestStatus::SetQuiet() { model_.SetQuiet(); }

void TestStatus::OnServiceCommand(std::u16string word, std::u16string argument) {
  if (!created_) return;
  const bool handled = model_.Apply(word, argument, [this](const TestStatusView& view) {
    QMetaObject::invokeMethod(this, [this, view] { Render(view); }, Qt::QueuedConnection);
  });
  if (handled && (word == msg::kFinishedTest || word == msg::kTestError))
    log_.Report("Test run ended: %s", platform::Utf16ToUtf8(model_.View().status).c_str());
}

void TestStatus::Render(const TestStatusView& view) {
  const bool rowsChanged = view.rows.size() != drawn_.rows.size() || view.runningRow != drawn_.runningRow;
  for (std::size_t i = 0; i < TestStatusModel::kMaxRows; ++i) {
    if (i < view.rows.size()) {
      QFont font = texts_[i]->font();
      font.setBold(view.rows[i].bold);
      texts_[i]->setFont(font);
      texts_[i]->setText(ToQt(view.rows[i].text));
      texts_[i]->show();
      markers_[i]->setVisible(view.rows[i].marker);
    } else {
      texts_[i]->hide();
      markers_[i]->hide();
    }
  }
  if (rowsChanged) blinkOn_ = true;
  progress_->setRange(0, view.progressMax);
  progress_->setValue(view.progressValue);
  status_->setText(ToQt(view.status));
  resultsButton_->setEnabled(view.resultsEnabled);
  if (!view.resultsEnabled) {
    resultsButton_->setDefault(false);
    closeButton_->setDefault(true);
    if (isActiveWindow()) closeButton_->setFocus();
  }
  drawn_ = view;
}

void TestStatus::OnTimer() {
  const int running = drawn_.runningRow;
  if (running >= 0 && running < static_cast<int>(markers_.size())) {
    blinkOn_ = !blinkOn_;
    markers_[running]->setVisible(blinkOn_);
  }
  if (model_.TakeResultsPending()) {
    Render(model_.View());
    resultsButton_->setEnabled(true);
    closeButton_->setDefault(false);
    resultsButton_->setDefault(true);
    if (isActiveWindow()) resultsButton_->setFocus();
  }
}

void TestStatus::OnResults() {
  const ClosingFacts facts = ReadClosingFacts();
  if (RegistrationComesFirst(facts)) {
    if (owner_) owner_->OnTrayCommand(traymenu::kRegistrationPage);
  } else if (facts.resultsUrl.empty()) {
    QMessageBox::critical(this, ResourceText(kTextProductTitle),
                          ResourceText(kTextNoResultsAddress));
  } else if (owner_) {
    owner_->OnTrayCommand(traymenu::kResultsPage);
  }
  HideAndDisable();
}

void TestStatus::ShowActivated() {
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
  if (event->type() == QEvent::ActivationChange) active_ = isActiveWindow();
  QDialog::changeEvent(event);
}
