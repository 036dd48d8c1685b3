// What the tray's context menu offers and how the service's words change it:
// the items removed at creation and before each showing, and the state of the
// icon and of each item as the run and pause words arrive. No widgets here; the
// tray window mirrors this state into its menu and icon.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace traymenu {

// Command ids of the context menu.
enum Command : unsigned {
  kExit = 8,
  kTestNow = 32773,
  kRemovedAtCreation = 32776,
  kConnectionDetails = 32779,
  kCheckSoftwareVersion = 32783,
  kRegistrationPage = 32785,
  kResume = 32787,
  kPause5 = 32788,
  kPause30 = 32789,
  kPause120 = 32790,
  kPauseLong = 32791,
  kResultsPage = 40001,
  kSettings = 40002,
  kInstallService = 40004,
  kAbout = 57664,
};

inline constexpr unsigned kTextTestNowWhileTesting = 1001;
inline constexpr unsigned kTextTestNowIdle = 1002;

// Minutes of each pause command; 0 for any other command.
long PauseMinutes(unsigned command);

// What decides the removals before the menu is shown.
struct MenuFacts {
  long profile = 0;             // registry "Profile"
  int hideRunTests = 0;         // "HideRunTests" of "UserPages"
  bool resultsUrlEmpty = false;
  bool registrationUrlEmpty = false;
  // "Install the service": only while the service is not installed and this user could install it.
  bool offerInstall = true;
};

// The items to delete before each showing (settings and software check always).
std::vector<unsigned> RemovalsBeforeShowing(const MenuFacts& facts);

// The icon and item states the channel words drive.
class TrayState {
 public:
  TrayState();
  // One word from the service (or posted locally); unknown words change nothing.
  void Apply(const std::u16string& word, const std::u16string& argument);

  bool Testing() const { return testing_; }
  bool ManuallyInactive() const { return manuallyInactive_; }
  unsigned IconId() const { return icon_; }
  // Text number of the test-now item (1001 while testing, 1002 when idle).
  unsigned TestNowText() const { return testNowText_; }
  bool Enabled(unsigned command) const;

 private:
  void SetEnabled(std::initializer_list<unsigned> commands, bool enabled);
  void EnterTesting();
  void LeaveTesting();

  bool testing_ = false;
  bool manuallyInactive_ = false;
  unsigned icon_;
  unsigned testNowText_ = kTextTestNowIdle;
  std::map<unsigned, bool> greyed_;
};

}  // namespace traymenu
