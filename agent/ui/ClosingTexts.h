// What a finished test run says and where its balloon leads: the registration
// page while the user has not registered (or the operator hides run tests),
// else the results page, else nothing.
#pragma once
#include <string>

struct ClosingFacts {
  std::string registrationUrl;  // "RegistrationUrl" of the configuration
  std::string resultsUrl;       // "ResultsUrl"
  long shownRegistration = 0;   // registry "ShownRegistration"
  int hideRunTests = 0;         // "HideRunTests" of "UserPages"
  std::u16string resultsLink;   // signed results link; empty without agent id or address
};

struct ClosingTexts {
  unsigned statusText = 0;    // 1007, 1008 or 1009
  std::u16string balloonText;  // 1026 followed by 1027 or 1028
  std::u16string balloonUrl;   // what a click on the balloon opens; may be empty
};

// The results button and the closing texts send the user to the registration page first.
bool RegistrationComesFirst(const ClosingFacts& facts);
ClosingTexts ChooseClosingTexts(const ClosingFacts& facts);
