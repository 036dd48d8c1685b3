// The tray role's user interface behind a header free of Qt: the application
// object of the widget toolkit, the tray window, the test status dialog and
// the tray's dialogs and message boxes. Only agent/ui includes Qt; the process
// roles reach this class through the tray library's entry (TrayPlugin.h).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/ui/TrayPlugin.h"

class CSysTrayWnd;
class TestStatus;
class QApplication;

class CTrayUi {
 public:
  enum class MessageIcon { Information, Warning, Error };

  // Creates the toolkit's application object; argc and argv must outlive it.
  CTrayUi(int& argc, char** argv);
  ~CTrayUi();
  CTrayUi(const CTrayUi&) = delete;
  CTrayUi& operator=(const CTrayUi&) = delete;

  // Polls for a system tray every pollMs; false after timeoutMs or once stop() is true.
  bool WaitForSystemTray(std::uint32_t timeoutMs, std::uint32_t pollMs, const std::function<bool()>& stop);
  // Keeps the interface alive while start-up waits.
  void ProcessEventsFor(std::uint32_t ms);

  // The tray window with icon 169 and menu 101; the icon is shown at once.
  bool CreateTrayWindow(CTrayCommandTarget* target, const std::u16string& tooltip);
  void ShowBalloon(const std::u16string& text, int icon, long seconds);
  void RemoveIcon();
  bool Testing() const;

  // The hidden test status dialog.
  void CreateTestStatus(CTrayCommandTarget* target);
  void ResetTestStatus(bool startedByUser);
  void ShowTestStatus();
  // The pause commands: the running test's end stays quiet and the dialog goes away.
  void QuietAndHideTestStatus();

  void ShowConnectionDetails();
  void ShowSettings();
  void ShowAbout();
  // The signed results page, or the registration page.
  void OpenSignedPage(bool registration);

  bool AskYesNo(const std::u16string& text);
  void ShowMessage(const std::u16string& text, MessageIcon icon);

  // Thread-safe: runs `task` on the interface's thread.
  void RunOnUiThread(std::function<void()> task);
  // Runs until Quit or until the tray window closes; returns the exit code.
  int Exec();
  void Quit(int code);

  // A message box on the user's desktop from a process that has no interface
  // yet (the command line's usage); false when there is no display to show it on.
  static bool ShowOnDesktop(const std::u16string& caption, const std::u16string& text);

  CSysTrayWnd* TrayWindow() { return tray_.get(); }
  TestStatus* StatusDialog() { return status_.get(); }

 private:
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<CSysTrayWnd> tray_;
  std::unique_ptr<TestStatus> status_;
  bool aboutOpen_ = false;
  class CMainDialog* settingsOpen_ = nullptr;
};
