// Queued results files are read back from the data folder, where anything may
// have been left: splitting them and judging their shape must hold for any bytes.
#include <cstdint>
#include <string>

#include "agent/server/QueuedBody.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string stored(reinterpret_cast<const char*>(data), size);
  std::string url;
  std::string body;
  queued_body::Split(stored, &url, &body);
  // The address line never leaks into the body, nor a line end into the address.
  if (url.find('\n') != std::string::npos) __builtin_trap();
  if (!url.empty() && queued_body::Compose(url, body) != stored) __builtin_trap();
  if (url.empty() && body != stored && stored.rfind("Destination: \n", 0) != 0) __builtin_trap();
  // A body judged postable is plain URL-encoded text.
  if (queued_body::HasResultsShape(body)) {
    for (unsigned char c : body) {
      if (c < 0x21 || c > 0x7E) __builtin_trap();
    }
    if (body.rfind("type=", 0) != 0) __builtin_trap();
  }
  return 0;
}
