// Percent-encoding of form values: every UTF-16 unit outside 33..122, above
// 255 or in the reserved set becomes "%" and its uppercase hex value.
#pragma once
#include <string>
#include <string_view>

class CURLEncode {
 public:
  static std::string Encode(std::u16string_view text);
  // The 8-bit form: the text is taken as UTF-8 (the system code page) first.
  static std::string Encode(std::string_view text);
};
