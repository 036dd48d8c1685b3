// Service addresses come from a downloaded configuration file: splitting and
// encoding them must hold their invariants for any bytes.
#include <cstdint>
#include <string>

#include "agent/server/CURLEncode.h"
#include "agent/server/UrlSplit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  SplitUrl split = SplitHttpUrl(url);
  if (split.port > 65535) __builtin_trap();
  // The server part never carries a path or a query on to the name resolver.
  if (split.server.find('/') != std::string::npos || split.server.find('?') != std::string::npos) __builtin_trap();
  // The query always travels in the object that is requested.
  if (!split.query.empty() && split.object.find("?" + split.query) == std::string::npos) __builtin_trap();
  if (RequestUrlOf(split).rfind("http://", 0) != 0) __builtin_trap();
  // The host handed to a name lookup holds no path, query, fragment or user part.
  if (HostOfUrl(url).find_first_of("/?#@") != std::string::npos) __builtin_trap();

  // Encoded text holds only safe characters and percent escapes.
  for (char c : CURLEncode::Encode(std::string_view(url))) {
    const auto unit = static_cast<unsigned char>(c);
    if (unit < 33 || unit > 122) __builtin_trap();
  }
  return 0;
}
