/*
 * Checks a link in steps: scheme, slashes, host start, then every byte; the UTF-16 form converts
 * and uses the same checks.
 */
#include "agent/ui/WebLinks.h"

#include <cctype>

#include "platform/text.h"

namespace weblinks {

bool IsWebLink(const std::string& link) {
  std::string scheme;
  const std::size_t colon = link.find(':');
  if (colon == std::string::npos) return false;
  // tolower is undefined for negative values, hence the unsigned char.
  for (std::size_t i = 0; i < colon; ++i) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(link[i]))));
  if (scheme != "http" && scheme != "https") return false;
  if (link.compare(colon + 1, 2, "//") != 0) return false;
  const std::size_t host = colon + 3;
  if (host >= link.size() || link[host] == '/' || link[host] == '?' || link[host] == '#') return false;
  for (unsigned char c : link)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool IsWebLink(const std::u16string& link) { return IsWebLink(platform::Utf16ToUtf8(link)); }

}  // namespace weblinks
