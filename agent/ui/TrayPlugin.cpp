// The tray library's entry points: the interface behind the Qt-free
// CTrayInterface, for the tray role that loads this library.
#include "agent/ui/TrayPlugin.h"

#include <memory>
#include <type_traits>

#include "agent/ui/CTrayUi.h"

namespace {

// Adapts CTrayUi to the Qt-free interface by forwarding each call to the one object it owns. The
// loader sees only the abstract type, so a new operation needs an entry in the interface as well
// as a forwarder here.
class CTrayPluginUi final : public CTrayInterface {
 public:
  CTrayPluginUi(int& argc, char** argv) : ui_(argc, argv) {}

  bool WaitForSystemTray(std::uint32_t timeoutMs, std::uint32_t pollMs, const std::function<bool()>& stop) override {
    return ui_.WaitForSystemTray(timeoutMs, pollMs, stop);
  }
  void ProcessEventsFor(std::uint32_t ms) override { ui_.ProcessEventsFor(ms); }
  bool CreateTrayWindow(CTrayCommandTarget* target, const std::u16string& tooltip) override {
    return ui_.CreateTrayWindow(target, tooltip);
  }
  void ShowBalloon(const std::u16string& text, int icon, long seconds) override { ui_.ShowBalloon(text, icon, seconds); }
  void RemoveIcon() override { ui_.RemoveIcon(); }
  bool Testing() const override { return ui_.Testing(); }
  void CreateTestStatus(CTrayCommandTarget* target) override { ui_.CreateTestStatus(target); }
  void ResetTestStatus(bool startedByUser) override { ui_.ResetTestStatus(startedByUser); }
  void ShowTestStatus() override { ui_.ShowTestStatus(); }
  void QuietAndHideTestStatus() override { ui_.QuietAndHideTestStatus(); }
  void ShowConnectionDetails() override { ui_.ShowConnectionDetails(); }
  void ShowSettings() override { ui_.ShowSettings(); }
  void ShowAbout() override { ui_.ShowAbout(); }
  void OpenSignedPage(bool registration) override { ui_.OpenSignedPage(registration); }
  bool AskYesNo(const std::u16string& text) override { return ui_.AskYesNo(text); }
  // The interface has no icon parameter, so the choice of the error icon stays on this side of the
  // library boundary.
  void ShowErrorMessage(const std::u16string& text) override { ui_.ShowMessage(text, CTrayUi::MessageIcon::Error); }
  // The task arrives by value and is moved on, which spares a second copy of what it captured.
  void RunOnUiThread(std::function<void()> task) override { ui_.RunOnUiThread(std::move(task)); }
  int Exec() override { return ui_.Exec(); }
  void Quit(int code) override { ui_.Quit(code); }

 private:
  // Lives exactly as long as the wrapper: deleting the interface pointer runs the virtual
  // destructor and takes this with it.
  CTrayUi ui_;
};

}  // namespace

// No exception leaves the library: the caller sees a null interface or false.
extern "C" __attribute__((visibility("default"))) CTrayInterface* QuorlaneTrayCreate(int& argc, char** argv) {
  try {
    // Ownership passes to the caller through the raw pointer.
    return new CTrayPluginUi(argc, argv);
  } catch (...) {
    return nullptr;
  }
}

extern "C" __attribute__((visibility("default"))) bool QuorlaneTrayShowOnDesktop(const std::u16string& caption,
                                                                                 const std::u16string& text) {
  try {
    // A static call, so no wrapper has to be created first.
    return CTrayUi::ShowOnDesktop(caption, text);
  } catch (...) {
    return false;
  }
}

// The entry points keep the types the loader casts them to.
static_assert(std::is_same_v<decltype(&QuorlaneTrayCreate), trayplugin::CreateFn>);
// C linkage leaves parameter types out of the symbol name, so a changed signature would still be
// found by name and then be called wrongly. These checks turn such a mismatch into a build error.
static_assert(std::is_same_v<decltype(&QuorlaneTrayShowOnDesktop), trayplugin::ShowOnDesktopFn>);
