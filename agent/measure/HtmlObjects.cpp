/*
 * Scans the page text once for "src=", cuts out the quoted value after it and keeps values with a
 * short enough extension. The base address is worked out once per search, then joined to the kept
 * values that don't already name a host. Nothing is kept between calls.
 */
#include "agent/measure/HtmlObjects.h"

#include <algorithm>
#include <cctype>

namespace html {

namespace {

// std::tolower is undefined for negative values, so bytes above 127 go through unsigned char
// first.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool ContainsNoCase(const std::string& text, const char* needle) {
  const std::string lowered = [&] {
    std::string l(text.size(), '\0');
    std::transform(text.begin(), text.end(), l.begin(), Lower);
    return l;
  }();
  return lowered.find(needle) != std::string::npos;
}

bool HasExtension(const std::string& candidate) {
  const std::size_t dot = candidate.rfind('.');
  // "logo.png?v=12" has 8 characters after its last dot, more than the 5 allowed, and is dropped.
  return dot != std::string::npos && candidate.size() - dot - 1 <= kMaxExtensionLength;
}

std::string Resolve(const std::string& base, const std::string& candidate) {
  if (ContainsNoCase(candidate, "https://") || ContainsNoCase(candidate, "http://") ||
      ContainsNoCase(candidate, "www.")) {
    return candidate;
  }
  const std::size_t slash = candidate.find('/');
  const std::size_t dot = candidate.find('.');
  // A dot ahead of the first slash marks a host name: "cdn.net/a.js" stays as it is, "img/a.png"
  // is joined to the base. With no dot, npos is the largest value and the test fails.
  if (slash != std::string::npos && dot < slash) return candidate;
  return !candidate.empty() && candidate[0] == '/' ? base + candidate : base + "/" + candidate;
}

}  // namespace

std::string BaseAddress(const std::string& pageAddress) {
  std::string base = pageAddress;
  const std::size_t scheme = base.find("//");
  const std::size_t pathStart = scheme == std::string::npos ? 0 : scheme + 2;
  const std::size_t lastSlash = base.rfind('/');
  if (lastSlash != std::string::npos && lastSlash >= pathStart &&
      base.find('.', lastSlash + 1) != std::string::npos) {
    base.resize(lastSlash + 1);
  }
  if (!base.empty() && base.back() == '/' && base.size() > pathStart) base.pop_back();
  return base;
}

std::vector<std::string> FindObjects(const std::string& page, const std::string& pageAddress) {
  const std::string base = BaseAddress(pageAddress);
  std::vector<std::string> objects;
  const std::size_t size = page.size();
  for (std::size_t at = 0; at + 4 <= size; ++at) {
    if (Lower(page[at]) != 's' || Lower(page[at + 1]) != 'r' || Lower(page[at + 2]) != 'c' || page[at + 3] != '=') {
      continue;
    }
    // Both quotes are looked for only as far as they may be, so a page full
    // of "src=" without quotes costs no more than its length times a constant.
    const std::size_t openLimit = std::min(size, at + kMaxQuoteDistance + 1);
    std::size_t open = at + 4;
    while (open < openLimit && page[open] != '"') ++open;
    if (open >= openLimit) continue;
    const std::size_t closeLimit = std::min(size, open + kMaxValueLength + 1);
    std::size_t close = open + 1;
    while (close < closeLimit && page[close] != '"') ++close;
    if (close >= closeLimit) continue;
    std::string candidate = page.substr(open + 1, close - open - 1);
    if (!HasExtension(candidate)) continue;
    objects.push_back(Resolve(base, candidate));
  }
  return objects;
}

}  // namespace html
