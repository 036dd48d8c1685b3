/*
 * Picks the closing status number and balloon text from a set of facts, asking
 * RegistrationComesFirst before it looks at the results address.
 */
#include "agent/ui/ClosingTexts.h"

#include "agent/foundation/CResourceLibrary.h"

namespace {
constexpr unsigned kStatusRegister = 1007;
constexpr unsigned kStatusResults = 1008;
constexpr unsigned kStatusComplete = 1009;
constexpr unsigned kBalloonComplete = 1026;
constexpr unsigned kBalloonRegister = 1027;
constexpr unsigned kBalloonResults = 1028;
}  // namespace

bool RegistrationComesFirst(const ClosingFacts& facts) {
  // With an address set, shownRegistration 1 and hideRunTests 0 give false, while hideRunTests 1
  // gives true even after the page was shown.
  return !facts.registrationUrl.empty() && (facts.shownRegistration == 0 || facts.hideRunTests != 0);
}

ClosingTexts ChooseClosingTexts(const ClosingFacts& facts) {
  ClosingTexts texts;
  // The two page branches append to this text; the plain ending leaves it as it is.
  texts.balloonText = CResourceLibrary::LoadString(kBalloonComplete);
  if (RegistrationComesFirst(facts)) {
    texts.statusText = kStatusRegister;
    texts.balloonText += CResourceLibrary::LoadString(kBalloonRegister);
    texts.balloonUrl = facts.resultsLink;
  } else if (!facts.resultsUrl.empty()) {
    texts.statusText = kStatusResults;
    texts.balloonText += CResourceLibrary::LoadString(kBalloonResults);
    texts.balloonUrl = facts.resultsLink;
  } else {
    texts.statusText = kStatusComplete;
  }
  return texts;
}
