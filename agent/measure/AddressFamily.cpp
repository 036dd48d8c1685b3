/*
 * Turns the family setting into a list of passes and finds an address that can be reached over a
 * given family.
 */
#include "agent/measure/AddressFamily.h"

#include <algorithm>
#include <cctype>

#include "agent/measure/ModuleColumns.h"

namespace measure {

FamilyPlan ParseAddressFamily(const std::string& value) {
  std::string word;
  // Whitespace is dropped inside the word too, so " Both " and "bo th" read alike.
  for (char c : value)
    if (!std::isspace(static_cast<unsigned char>(c))) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FamilyPlan plan;
  if (word.empty()) {
    plan.families = {platform::IpFamily::V4};
    return plan;
  }
  plan.present = true;
  if (word == "4") {
    plan.families = {platform::IpFamily::V4};
  } else if (word == "6") {
    plan.families = {platform::IpFamily::V6};
  } else if (word == "both") {
    plan.families = {platform::IpFamily::V4, platform::IpFamily::V6};
  } else {
    // The family list stays empty here, while present is already true.
    plan.valid = false;
  }
  return plan;
}

FamilyPlan ReadAddressFamily(const std::string& section) { return ParseAddressFamily(ConfigText(section, "AddressFamily")); }

std::uint32_t AddressForFamily(const std::string& host, platform::IpFamily family, platform::IpAddress* address,
                               std::uint32_t timeoutMs) {
  if (const std::uint32_t failure = platform::ResolveAddress(host, family, address, timeoutMs); failure != 0)
    return failure;
  platform::IpAddress source;
  // The source address is discarded; only the route's code matters, and it is returned after
  // *address has been resolved.
  return platform::RouteTo(*address, &source);
}

}  // namespace measure
