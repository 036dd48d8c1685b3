/*
 * Builds a link that carries the agent id, the corrected time and an MD5 digest over both plus the
 * shared salt. The salt enters the digest but not the link, so the receiver needs its own copy to
 * recompute it.
 */
#include "agent/server/SignedLink.h"

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CReporter.h"
#include "agent/server/CMD5Checksum.h"
#include "agent/server/DatabasePost.h"
#include "agent/server/SharedSalt.h"
#include "platform/clock.h"
#include "platform/text.h"

std::string MakeSignedLink(const std::string& baseUrl, const CReporter* reporter) {
  CReporter ownReporter;
  ownReporter.SetName("SignedLink");
  const CReporter& log = reporter ? *reporter : ownReporter;
  // The arguments are appended with their own "?", which would not start a query if the address
  // already had one.
  if (baseUrl.find('?') != std::string::npos) {
    log.ReportError("Cannot sign the link '%s': it already holds a query", baseUrl.c_str());
    return {};
  }
  std::string salt;
  std::string error;
  if (!ReadSharedSalt(&salt, &error)) {
    log.ReportError("Cannot sign a link: %s", error.c_str());
    return {};
  }
  long agentId = 0;
  Settings().GetLong("AgentID", &agentId);
  // Without a stored NTP_offset the getter returns 0 and the local time is used as it is.
  const long long correctedNow =
      static_cast<long long>(platform::ProcessClock().Now()) + ResultsStore().GetCommonInt64("NTP_offset");
  const std::string arguments = platform::Format("agent_id=%ld&ts=%lld", agentId, correctedNow);
  // The digest covers exactly the text that is sent, then the salt. For agent 7 at time 1000 that
  // is "agent_id=7&ts=1000" plus the salt, so a change of order or format breaks the check at the
  // receiver.
  return baseUrl + "?" + arguments + "&md5=" + CMD5Checksum::GetMD5(arguments + salt);
}
