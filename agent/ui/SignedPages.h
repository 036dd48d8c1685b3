// Opening the operator's results or registration page with a link signed for
// this agent, as the tray menu and the status dialog's results button do.
#pragma once
#include <functional>
#include <string>

struct SignedPageActions {
  std::function<void(unsigned text)> tell;           // a numbered text in a message box
  std::function<void()> syncClock;                   // clock synchronisation at once
  std::function<void()> tellClockUnsynchronised;     // the clock could not be synchronised
  std::function<void(const std::string& link)> open; // the desktop's browser
  std::function<void(const std::u16string& message)> send;  // to the service
};

// The link opened; empty when the page could not be opened (the user was told why).
std::string OpenSignedPage(bool registration, const SignedPageActions& actions);
