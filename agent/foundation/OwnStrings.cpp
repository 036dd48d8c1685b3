/*
 * Looks a number up in a table built once, on the first call, and hands the text back as a new
 * string.
 */
#include "agent/foundation/OwnStrings.h"

#include <map>

std::string LoadOwnString(unsigned id) {
  // Text 130 is returned with its %s unfilled: no formatting happens here, so the caller has to
  // supply the value.
  static const std::map<unsigned, const char*> table = {
      {130, "The command line '%s' is not valid.\n"},
      {131,
       "Valid parameters for this executable are -\n"
       "\t-install             install the service quorlane_svc (its unit) and enable it\n"
       "\t-remove/-uninstall   stop and remove the service\n"
       "\t-service             run as the service, with a tray for each desktop session\n"
       "\t-svc                 run as the service, starting no trays\n"
       "\t-trayapp             run the tray of this desktop session\n"
       "\t-trayappquiet        run the tray, without its failure balloons at start-up\n"
       "\t-sw_update           swap in a downloaded update (the agent starts this itself)\n"
       "\t-debug               run in the foreground, as with no parameter\n"
       "\t--help, -h           show this text\n"
       "\t--version            show the agent's version\n\n"
       "Starting the process without any parameters will simply make it run as an ordinary application."},
      {57344, "Quorlane Agent"},
  };
  auto it = table.find(id);
  // Each entry points to a string literal, so the std::string is never built from a null pointer.
  return it == table.end() ? std::string() : std::string(it->second);
}
