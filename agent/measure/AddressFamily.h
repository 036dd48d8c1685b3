// The "AddressFamily" setting of a test section: which IP families an
// instance is measured over. Without the setting an instance runs once over
// IPv4 and its rows stay as they always were (no "ip_family" column).
#pragma once
#include <cstdint>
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

// The address of `host` (a name or a literal) to measure over `family`, when
// the line can reach it over that family: 0; 11004 for a literal of the other
// family; 11001 when the name has no address of the family (or the lookup
// outlasts timeoutMs); 10051 when the system has no route of that family.
std::uint32_t AddressForFamily(const std::string& host, platform::IpFamily family, platform::IpAddress* address,
                               std::uint32_t timeoutMs);

}  // namespace measure
