// A web page is outside input: the object search must keep its rules for any
// bytes. The page's address is the input's first line, the page the rest.
#include <cstdint>
#include <string>

#include "agent/measure/HtmlObjects.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string address = newline == std::string::npos ? "http://h/dir/index.html" : input.substr(0, newline);
  const std::string page = newline == std::string::npos ? input : input.substr(newline + 1);

  std::size_t sources = 0;
  for (std::size_t at = 0; at + 4 <= page.size(); ++at) {
    if ((page[at] | 0x20) == 's' && (page[at + 1] | 0x20) == 'r' && (page[at + 2] | 0x20) == 'c' && page[at + 3] == '=') {
      ++sources;
    }
  }
  const auto objects = html::FindObjects(page, address);
  if (objects.size() > sources) __builtin_trap();
  const std::string base = html::BaseAddress(address);
  for (const std::string& object : objects) {
    // Every object ends in a short extension; what came from the page holds no quote.
    const std::size_t dot = object.rfind('.');
    if (dot == std::string::npos || object.size() - dot - 1 > html::kMaxExtensionLength) __builtin_trap();
    const std::string fromPage = object.compare(0, base.size(), base) == 0 ? object.substr(base.size()) : object;
    if (fromPage.find('"') != std::string::npos) __builtin_trap();
    if (object.size() > base.size() + 1 + html::kMaxValueLength) __builtin_trap();
  }
  return 0;
}
