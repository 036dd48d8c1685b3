/*
 * Opens a signed page after a chain of checks, each of which can end the call early: agent id,
 * address, clock for registration only, then the link itself. Messages, clock synchronisation,
 * browser and service are reached through the callbacks passed in, so no window is needed here. An
 * empty return means that nothing was opened.
 */
#include "agent/ui/SignedPages.h"

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/server/DatabasePost.h"
#include "agent/server/SignedLink.h"
#include "agent/ui/TrayRequests.h"
#include "platform/text.h"

namespace {

constexpr unsigned kTextNoResultsAddress = 1036;
constexpr unsigned kTextNoAgentIdResults = 1037;
constexpr unsigned kTextNoRegistrationAddress = 1038;
constexpr unsigned kTextNoAgentIdRegistration = 1039;

std::string NtpStatus() { return platform::Utf16ToUtf8(ResultsStore().GetCommonText("ntp_status")); }

}  // namespace

std::string OpenSignedPage(bool registration, const SignedPageActions& actions) {
  Settings().Load(kAgentRootPath, kAgentSubkey);
  long agentId = 0;
  if (!Settings().GetLong("AgentID", &agentId) || agentId == 0) {
    actions.tell(registration ? kTextNoAgentIdRegistration : kTextNoAgentIdResults);
    return {};
  }
  const std::string address = registration ? Updater().RegistrationUrl() : Updater().ResultsUrl();
  if (address.empty()) {
    actions.tell(registration ? kTextNoRegistrationAddress : kTextNoResultsAddress);
    return {};
  }
  // A status starting with 1 asks for a synchronisation first. syncClock has to finish before it
  // returns, because the status is read again at once and must then start with 0.
  if (registration && NtpStatus().rfind('1', 0) == 0) {
    actions.syncClock();
    if (NtpStatus().rfind('0', 0) != 0) {
      actions.tellClockUnsynchronised();
      return {};
    }
  }
  const std::string link = MakeSignedLink(address);
  if (link.empty()) return {};
  actions.open(link);
  // The store is the service's: it writes the flag for the tray.
  if (registration) actions.send(ComposeSetSettings({{"ShownRegistration", true}}));
  return link;
}
