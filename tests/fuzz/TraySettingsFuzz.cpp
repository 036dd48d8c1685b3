// The argument of a tray's "SET_SETTINGS": taken whole or refused whole, and
// what is taken only names the tray's own settings, once each.
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/app/CTrayRequests.h"
#include "agent/comms/ServiceMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string argument(size / 2, u'\0');
  std::memcpy(argument.data(), data, argument.size() * 2);
  std::vector<std::pair<std::string, bool>> values;
  std::string reason;
  if (!CTrayRequests::ParseSettings(argument, &values, &reason)) {
    // A refusal names its reason, short enough for one answer, and takes nothing.
    if (reason.empty() || reason.size() > 200 || !values.empty()) __builtin_trap();
    return 0;
  }
  if (values.empty() || values.size() != msg::BarFields(argument).size()) __builtin_trap();
  for (std::size_t i = 0; i < values.size(); ++i) {
    bool settable = false;
    for (const char* name : msg::kTraySettableSettings) settable = settable || values[i].first == name;
    if (!settable) __builtin_trap();
    for (std::size_t j = 0; j < i; ++j) {
      if (values[j].first == values[i].first) __builtin_trap();
    }
  }
  return 0;
}
