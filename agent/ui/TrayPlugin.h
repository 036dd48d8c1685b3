// The tray's user interface as the process roles see it, free of Qt. The
// interface lives in its own library beside the executable, loaded only by the
// tray role, so the service never maps the widget toolkit and its libraries.
// The library is built with this header and the executable, and resolves the
// agent's own functions (channel, resources, configuration) in the executable.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Receives the tray menu's commands (the application object).
class CTrayCommandTarget {
 public:
  virtual ~CTrayCommandTarget() = default;
  virtual void OnTrayCommand(unsigned command) = 0;
  // The menu offers to install the service only when this is true.
  virtual bool CanInstallService() const { return false; }
};

// The toolkit's application object, the tray window, the test status dialog
// and the tray's dialogs and message boxes.
class CTrayInterface {
 public:
  virtual ~CTrayInterface() = default;

  // Polls for a system tray every pollMs; false after timeoutMs or once stop() is true.
  virtual bool WaitForSystemTray(std::uint32_t timeoutMs, std::uint32_t pollMs, const std::function<bool()>& stop) = 0;
  // Keeps the interface alive while start-up waits.
  virtual void ProcessEventsFor(std::uint32_t ms) = 0;

  // The tray window with icon 169 and menu 101; the icon is shown at once.
  virtual bool CreateTrayWindow(CTrayCommandTarget* target, const std::u16string& tooltip) = 0;
  virtual void ShowBalloon(const std::u16string& text, int icon, long seconds) = 0;
  virtual void RemoveIcon() = 0;
  virtual bool Testing() const = 0;

  // The hidden test status dialog.
  virtual void CreateTestStatus(CTrayCommandTarget* target) = 0;
  virtual void ResetTestStatus(bool startedByUser) = 0;
  virtual void ShowTestStatus() = 0;
  // The pause commands: the running test's end stays quiet and the dialog goes away.
  virtual void QuietAndHideTestStatus() = 0;

  virtual void ShowConnectionDetails() = 0;
  virtual void ShowSettings() = 0;
  virtual void ShowAbout() = 0;
  // The signed results page, or the registration page.
  virtual void OpenSignedPage(bool registration) = 0;

  virtual bool AskYesNo(const std::u16string& text) = 0;
  virtual void ShowErrorMessage(const std::u16string& text) = 0;

  // Thread-safe: runs `task` on the interface's thread.
  virtual void RunOnUiThread(std::function<void()> task) = 0;
  // Runs until Quit or until the tray window closes; returns the exit code.
  virtual int Exec() = 0;
  virtual void Quit(int code) = 0;
};

namespace trayplugin {

// The library's file name in the program folder and its two entry points.
inline constexpr const char* kLibraryFile = "libQuorlaneTray.so";
inline constexpr const char* kCreateSymbol = "QuorlaneTrayCreate";
inline constexpr const char* kShowOnDesktopSymbol = "QuorlaneTrayShowOnDesktop";

// Creates the toolkit's application object; argc and argv must outlive it.
// Null when the toolkit cannot start.
using CreateFn = CTrayInterface* (*)(int& argc, char** argv);
// A message box on the user's desktop from a process that has no interface
// yet; false when there is no display to show it on.
using ShowOnDesktopFn = bool (*)(const std::u16string& caption, const std::u16string& text);

}  // namespace trayplugin
