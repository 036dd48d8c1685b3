// Speed-test server lines come from a remote server: the
// reply, error-line and results-line parsers must hold their invariants for
// any bytes, never store a session beyond the test's connections, and end.
#include <cstdint>
#include <string>

#include "Protocol.h"

namespace {
struct CountingSink : linegauge::ResultsSink {
  unsigned limit = 0;
  void StoreServerInterval(unsigned s, std::int64_t, std::int64_t) override { Check(s); }
  void StoreServerPacketCounts(unsigned s, int, int) override { Check(s); }
  void StoreServerDatagramRecord(unsigned s, const NetStat&) override { Check(s); }
  void Check(unsigned s) const {
    if (s >= limit) __builtin_trap();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const auto reply = linegauge::ParseReply(line);
  if (reply.hasBuffer && !reply.ok) __builtin_trap();
  if (reply.bufferSize < 0) __builtin_trap();
  const auto error = linegauge::ParseErrorLine(line);
  if (!error.reason.empty() && error.reason.back() != ' ') __builtin_trap();
  if (error.reason.size() > linegauge::kMaxReason + 1) __builtin_trap();
  for (unsigned limit : {0u, 1u, 4u}) {
    CountingSink sink;
    sink.limit = limit;
    linegauge::ParseResultsLine(line, limit, sink);
  }
  return 0;
}
