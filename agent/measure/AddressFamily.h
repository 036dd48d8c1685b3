// The "AddressFamily" setting of a test section: which IP families an
// instance is measured over. Without the setting an instance runs once over
// IPv4 and its rows stay as they always were (no "ip_family" column).
#pragma once
#include <string>
#include <vector>

#include "platform/ip_address.h"

namespace measure {

struct FamilyPlan {
  std::vector<platform::IpFamily> families;  // in the order measured
  bool present = false;                      // rows carry "ip_family"
  bool valid = true;                         // false: a value other than 4, 6 or "both"
};

// "4", "6" or "both" (any case, spaces around ignored); absent or empty: IPv4 only.
FamilyPlan ParseAddressFamily(const std::string& value);
FamilyPlan ReadAddressFamily(const std::string& section);

}  // namespace measure
