/*
 * Owns the application object, the tray window and the test status dialog, and offers the rest of
 * the program plain calls to them. The application object is created first and destroyed last,
 * since the widgets depend on it. Calls for the tray or the status dialog do nothing until
 * CreateTrayWindow or CreateTestStatus has made them. The other dialogs live on the stack and run
 * their own event loop, so tray commands can arrive while one is open.
 */
#include "agent/ui/WebLinks.h"
#include "agent/ui/UiCommon.h"
#include "agent/ui/CTrayUi.h"

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <cstdlib>

#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/maintenance/NTPSyncTask.h"
#include "agent/ui/CAboutDlg.h"
#include "agent/ui/CConnectionDetailsDlg.h"
#include "agent/ui/CMainDialog.h"
#include "agent/ui/CSysTrayWnd.h"
#include "agent/ui/SignedPages.h"
#include "agent/ui/TestStatus.h"
#include "agent/ui/TrayRequests.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {
constexpr unsigned kTextClockUnsynchronised = 1244;
QString Title() { return ResourceText(kTextProductTitle); }
}  // namespace

CTrayUi::CTrayUi(int& argc, char** argv) : app_(std::make_unique<QApplication>(argc, argv)) {
  // The tray lives in the notification area: closing a dialog must not end it.
  QApplication::setQuitOnLastWindowClosed(false);
}

// The order matters: Qt widgets must be gone before the QApplication is destroyed.
CTrayUi::~CTrayUi() {
  status_.reset();
  tray_.reset();
  app_.reset();
}

// The tray is checked before the stop condition and the timeout, so one that is already there
// succeeds without waiting. The limit is tested between polls, so the wait can overrun it by about
// one poll.
bool CTrayUi::WaitForSystemTray(std::uint32_t timeoutMs, std::uint32_t pollMs, const std::function<bool()>& stop) {
  const std::uint64_t start = platform::MonotonicMs();
  for (;;) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) return true;
    if (stop() || platform::MonotonicMs() - start > timeoutMs) return false;
    ProcessEventsFor(pollMs);
  }
}

void CTrayUi::ProcessEventsFor(std::uint32_t ms) {
  const std::uint64_t start = platform::MonotonicMs();
  while (platform::MonotonicMs() - start < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

bool CTrayUi::CreateTrayWindow(CTrayCommandTarget* target, const std::u16string& tooltip) {
  tray_ = std::make_unique<CSysTrayWnd>();
  const bool created = tray_->Create(target, CResourceLibrary::kIconActive, CResourceLibrary::kTrayMenu);
  tray_->SetTooltip(tooltip);
  // Needs the menu from Create, since the position is checked against its items; with an empty
  // menu it is refused.
  tray_->SelectDefaultItem(0);
  tray_->SetOnClosed([] { QCoreApplication::exit(0); });
  tray_->SetOnShowStatus([this] { ShowTestStatus(); });
  // Shown last, so the tooltip and the callbacks are in place before the user can click. The icon
  // is shown even when Create returned false.
  tray_->AddIcon();
  return created;
}

void CTrayUi::ShowBalloon(const std::u16string& text, int icon, long seconds) {
  if (tray_) tray_->ShowBalloon(CResourceLibrary::LoadString(kTextProductTitle), text, icon, seconds);
}

void CTrayUi::RemoveIcon() {
  if (tray_) tray_->DeleteIcon();
}

bool CTrayUi::Testing() const { return tray_ && tray_->Testing(); }

void CTrayUi::CreateTestStatus(CTrayCommandTarget* target) { status_ = std::make_unique<TestStatus>(target); }

void CTrayUi::ResetTestStatus(bool startedByUser) {
  if (status_) status_->Reset(startedByUser);
}

void CTrayUi::ShowTestStatus() {
  if (status_) status_->ShowActivated();
}

void CTrayUi::QuietAndHideTestStatus() {
  if (!status_) return;
  status_->SetQuiet();
  status_->HideAndDisable();
}

void CTrayUi::ShowConnectionDetails() {
  CConnectionDetailsDlg dialog;
  dialog.exec();
}

void CTrayUi::ShowSettings() {
  // Points to the dialog on the stack below and is valid only while exec runs. A second command
  // during that time brings the open dialog to the front instead of making another.
  if (settingsOpen_) {
    settingsOpen_->raise();
    settingsOpen_->activateWindow();
    return;
  }
  CMainDialog dialog;
  settingsOpen_ = &dialog;
  dialog.exec();
  settingsOpen_ = nullptr;
}

void CTrayUi::ShowAbout() {
  // Repeated commands are ignored while the dialog's own event loop is running.
  if (aboutOpen_) return;
  aboutOpen_ = true;
  CAboutDlg dialog;
  dialog.exec();
  aboutOpen_ = false;
}

void CTrayUi::OpenSignedPage(bool registration) {
  SignedPageActions actions;
  actions.tell = [this](unsigned text) { ShowMessage(CResourceLibrary::LoadString(text), MessageIcon::Information); };
  actions.syncClock = [] {
    // The task is a local object, so it must be removed from the updater before this function
    // returns, or the updater would keep a pointer to it.
    NTPSyncTask sync;
    Updater().AddConsumer(&sync);  // syncs at once
    Updater().RemoveConsumer(&sync);
  };
  actions.tellClockUnsynchronised = [] {
    QMessageBox::critical(nullptr, "quorlane", ResourceText(kTextClockUnsynchronised));
  };
  actions.open = [](const std::string& link) {
    // A link that fails the test is dropped without a message.
    if (weblinks::IsWebLink(link)) OpenPage(QString::fromStdString(link));
  };
  actions.send = [](const std::u16string& message) { ServiceComms().Send(message); };
  ::OpenSignedPage(registration, actions);
}

bool CTrayUi::AskYesNo(const std::u16string& text) {
  // Closing the box without choosing counts as no.
  return QMessageBox::information(nullptr, Title(), ToQt(text), QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void CTrayUi::ShowMessage(const std::u16string& text, MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Error: QMessageBox::critical(nullptr, Title(), ToQt(text)); break;
    case MessageIcon::Warning: QMessageBox::warning(nullptr, Title(), ToQt(text)); break;
    case MessageIcon::Information: QMessageBox::information(nullptr, Title(), ToQt(text)); break;
  }
}

void CTrayUi::RunOnUiThread(std::function<void()> task) {
  // Posted even when called from the interface's thread, so the task has not run yet when this
  // returns; it waits for the event loop.
  QMetaObject::invokeMethod(app_.get(), std::move(task), Qt::QueuedConnection);
}

bool CTrayUi::ShowOnDesktop(const std::u16string& caption, const std::u16string& text) {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An unset and an empty variable both count as no display, and either one is enough. Tested
  // first because QApplication ends the process when it cannot reach a display.
  if (!(x && *x) && !(wayland && *wayland)) return false;
  std::unique_ptr<QApplication> app;
  if (!QApplication::instance()) {
    // Static and writable because QApplication keeps references to argc and argv and may change
    // them. An existing application is reused, as Qt allows one per process.
    static int argc = 1;
    static char name[] = "QuorlaneAgent";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
  }
  QMessageBox::information(nullptr, ToQt(caption), ToQt(text));
  return true;
}

int CTrayUi::Exec() { return QApplication::exec(); }

// The code becomes the return value of Exec.
void CTrayUi::Quit(int code) { QCoreApplication::exit(code); }
