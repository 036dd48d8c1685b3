/*
 * Reads single values of the agent key for the user interface. Both readers go through Query and
 * fold a missing store, a missing value and a wrong type into empty text or 0, so callers cannot
 * tell these cases apart.
 */
#include "agent/ui/AgentValues.h"

#include <cstdint>
#include <cstring>

#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "platform/registry.h"

namespace {
bool Query(const char* name, platform::RegValue* value) {
  auto store = platform::Registry::Default();
  // QueryValue reports success as 0.
  return store && store->QueryValue(CRegHelper::DefaultRoot(), kAgentKey, name, value) == 0;
}
}  // namespace

std::string AgentText(const char* name) {
  platform::RegValue value;
  if (!Query(name, &value)) return {};
  if (value.type != platform::RegType::Sz && value.type != platform::RegType::ExpandSz) return {};
  return platform::SzText(value);
}

long AgentNumber(const char* name) {
  platform::RegValue value;
  if (!Query(name, &value)) return 0;
  // The size is checked along with the type, because memcpy below reads a fixed 4 bytes.
  if (value.type == platform::RegType::Dword && value.data.size() == 4) {
    std::uint32_t number = 0;
    std::memcpy(&number, value.data.data(), 4);
    // Going through an unsigned type keeps large values positive where long has 64 bits:
    // 0xFFFFFFFF gives 4294967295.
    return static_cast<long>(number);
  }
  if (value.type == platform::RegType::Qword && value.data.size() == 8) {
    std::int64_t number = 0;
    std::memcpy(&number, value.data.data(), 8);
    return static_cast<long>(number);
  }
  return 0;
}
