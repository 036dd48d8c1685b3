// Registry date texts come from a store any administrator can edit.
#include <cstdint>
#include <string>

#include "agent/foundation/RegistryDate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::time_t t = 0;
  std::string error;
  if (ParseRegistryDateText(text, &t, &error)) {
    // A date that parses is written back to the same minute.
    std::time_t again = 0;
    if (!ParseRegistryDateText(FormatRegistryDate(t), &again, &error) || again != t) __builtin_trap();
  } else if (error.empty()) {
    __builtin_trap();  // every refusal names its reason
  }
  return 0;
}
