/*
 * Converts between UTF-8 and UTF-16, compares and changes ASCII case, formats printf-style and
 * splits strings. The functions keep no state between calls. The converters report no errors: a
 * sequence they reject becomes U+FFFD and the conversion goes on behind it. Narrow and wide
 * overloads share one template, so both follow the same rules.
 */
#include "platform/text.h"

#include <cstdio>
#include <vector>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6) {
      len = 2;
    } else if ((c >> 4) == 0xE) {
      len = 3;
    } else if ((c >> 3) == 0x1E) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > text.size()) {
        len = 1;
      } else {
        // Keeps the payload bits of the lead byte, mask 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
        // E2 82 AC starts as 0x2, then grows by six bits per byte to 0x82 and 0x20AC.
        cp = c & (0x7F >> len);
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
          unsigned char cc = static_cast<unsigned char>(text[i + k]);
          if ((cc >> 6) != 0x2) {
            ok = false;
            break;
          }
          cp = (cp << 6) | (cc & 0x3F);
        }
        // Only the lead byte is given up and the bytes after it are decoded afresh: E2 41 42 gives
        // U+FFFD, 'A', 'B'.
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          cp = 0xFFFD;
          len = 1;
        }
      }
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600; its upper ten bits 0x3D and lower ten 0x200 make the pair D83D
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate counts only with a low one right behind it: D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600. A lone half becomes U+FFFD below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

namespace {
template <typename Ch>
Ch Fold(Ch c) {
  // Bytes of multi-byte UTF-8 characters lie outside A to Z and stay unchanged.
  return (c >= 'A' && c <= 'Z') ? static_cast<Ch>(c - 'A' + 'a') : c;
}
template <typename View>
bool EqualsFolded(View a, View b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}
}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) { return EqualsFolded(a, b); }
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) { return EqualsFolded(a, b); }

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Fold(c);
  return out;
}

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up the va_list it is given, so the first pass takes a copy and args remains
  // usable for the second.
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminating NUL: 511 characters still fit into small, 512 need the larger
  // buffer.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<std::size_t>(n));
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

namespace {
template <typename View>
std::vector<View> SplitView(View text, typename View::value_type separator) {
  std::vector<View> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    // Without a further separator, at is npos and substr takes the whole rest, so empty text gives
    // one empty piece.
    pieces.push_back(text.substr(0, at));
    if (at == View::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}
}  // namespace

std::vector<std::string_view> Split(std::string_view text, char separator) { return SplitView(text, separator); }
std::vector<std::u16string_view> Split(std::u16string_view text, char16_t separator) {
  return SplitView(text, separator);
}

}  // namespace platform
