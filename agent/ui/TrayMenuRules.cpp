/*
 * Decides which menu items are removed before a showing, and tracks the icon, the test-now text
 * and the greyed items. Apply maps each word to a change of that state; the run words go through
 * EnterTesting and LeaveTesting. The pause state and the testing state are kept apart, so either
 * can change while the other holds.
 */
#include "agent/ui/TrayMenuRules.h"

#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CResourceLibrary.h"

namespace traymenu {

long PauseMinutes(unsigned command) {
  switch (command) {
    case kPause5: return 5;
    case kPause30: return 30;
    case kPause120: return 120;
    case kPauseLong: return 65535;
    default: return 0;
  }
}

// The list can name kSettings twice, for example with profile 50, so deleting an item that is
// already gone must be harmless. Profiles 0 and 101 keep the test item unless hideRunTests is
// exactly 1.
std::vector<unsigned> RemovalsBeforeShowing(const MenuFacts& facts) {
  std::vector<unsigned> removals = {kSettings, kCheckSoftwareVersion};
  if (facts.hideRunTests == 1 || (facts.profile >= 1 && facts.profile <= 100)) {
    removals.push_back(kTestNow);
    removals.push_back(kSettings);
  }
  if (facts.resultsUrlEmpty) removals.push_back(kResultsPage);
  if (facts.registrationUrlEmpty) removals.push_back(kRegistrationPage);
  if (!facts.offerInstall) removals.push_back(kInstallService);
  return removals;
}

TrayState::TrayState() : icon_(CResourceLibrary::kIconActive) {
  // The agent starts active: there is nothing to resume.
  greyed_[kResume] = true;
}

// A command without an entry counts as enabled, so only changed items need one.
bool TrayState::Enabled(unsigned command) const {
  auto it = greyed_.find(command);
  return it == greyed_.end() || !it->second;
}

void TrayState::SetEnabled(std::initializer_list<unsigned> commands, bool enabled) {
  for (unsigned command : commands) greyed_[command] = !enabled;
}

void TrayState::EnterTesting() {
  // Later words of the same run stop here, so they do not grey again what kEnableTestNow has
  // released meanwhile.
  if (testing_) return;
  testing_ = true;
  testNowText_ = kTextTestNowWhileTesting;
  SetEnabled({kRegistrationPage, kResultsPage, kExit}, false);
}

// The test-now text and the items greyed by EnterTesting stay as they are until kEnableTestNow
// arrives.
void TrayState::LeaveTesting() {
  testing_ = false;
  icon_ = manuallyInactive_ ? CResourceLibrary::kIconInactive : CResourceLibrary::kIconActive;
  SetEnabled({kTestNow}, true);
}

void TrayState::Apply(const std::u16string& word, const std::u16string& argument) {
  if (word == msg::kDisableTestNow) {
    testNowText_ = kTextTestNowWhileTesting;
    SetEnabled({kRegistrationPage, kResultsPage, kExit}, false);
  } else if (word == msg::kEnableTestNow) {
    testNowText_ = kTextTestNowIdle;
    SetEnabled({kRegistrationPage, kResultsPage, kExit}, true);
  } else if (word == msg::kRunningTest || word == msg::kPerformingTest || word == msg::kTestStatus) {
    EnterTesting();
  } else if (word == msg::kFinishedTest || word == msg::kTestError) {
    LeaveTesting();
  } else if (word == msg::kAgentInactive && argument == msg::kManual) {
    manuallyInactive_ = true;
    icon_ = CResourceLibrary::kIconInactive;
    SetEnabled({kResume}, true);
    SetEnabled({kPause5, kPause30, kPause120, kPauseLong}, false);
    // Pausing during a test greys the item until LeaveTesting enables it again; pausing while idle
    // leaves it usable.
    if (testing_) SetEnabled({kTestNow}, false);
  } else if (word == msg::kAgentActive && argument == msg::kManual) {
    manuallyInactive_ = false;
    icon_ = CResourceLibrary::kIconActive;
    SetEnabled({kResume}, false);
    SetEnabled({kPause5, kPause30, kPause120, kPauseLong}, true);
  }
}

}  // namespace traymenu
