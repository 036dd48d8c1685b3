/*
 * Escapes text one UTF-16 unit at a time for use in form values; the 8-bit overload converts to
 * UTF-16 and hands over to the other.
 */
#include "agent/server/CURLEncode.h"

#include <cstdio>

#include "platform/text.h"

namespace {

// The characters that carry meaning in URLs and form bodies.
constexpr char16_t kReserved[] = u"\"'<>%\\^[]`+$,@:;/!#?=&";

bool IsUnsafe(char16_t unit) {
  if (unit > 255 || unit < 33 || unit > 122) return true;
  for (char16_t reserved : std::u16string_view(kReserved)) {
    if (unit == reserved) return true;
  }
  return false;
}

}  // namespace

std::string CURLEncode::Encode(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  char hex[8];
  for (char16_t unit : text) {
    if (!IsUnsafe(unit)) {
      out.push_back(static_cast<char>(unit));
      continue;
    }
    // Two digits are a minimum, not a limit: a space gives "%20", while the unit 0x20AC gives
    // "%20AC".
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(unit));
    out += hex;
  }
  return out;
}

std::string CURLEncode::Encode(std::string_view text) { return Encode(platform::Utf8ToUtf16(text)); }
