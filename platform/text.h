// Text helpers: narrow strings are UTF-8, wide strings UTF-16.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Case-insensitive comparison, ASCII letters folded (registry names, verbs, INI keys).
bool EqualsNoCase(std::string_view a, std::string_view b);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
// printf into a std::string of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);
// The pieces between separators, empty ones included: "a,,b," gives "a", "", "b", "".
// The views point into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator);
std::vector<std::u16string_view> Split(std::u16string_view text, char16_t separator);

}  // namespace platform
