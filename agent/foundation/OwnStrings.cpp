#include "agent/foundation/OwnStrings.h"

#include <map>

std::string LoadOwnString(unsigned id) {
  static const std::map<unsigned, const char*> table = {
      {130, "The command line '%s' is not valid.\n"},
      {131,
       "Valid parameters for this executable are -\n\t-install\n\t-remove/-uninstall\n\t-service\n\t-debug\n\n"
       "Starting the process without any parameters will simply make it run as an ordinary application."},
      {57344, "Quorlane Agent"},
  };
  auto it = table.find(id);
  return it == table.end() ? std::string() : std::string(it->second);
}
