// The command line is the agent's first outside input.
#include <cstdint>
#include <string>

#include "agent/app/CommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string tail(reinterpret_cast<const char*>(data), size);
  AgentVerb verb = ParseVerb(tail);
  // Only a lone verb after "-" or "/" is accepted; nothing else may follow it.
  if (verb != AgentVerb::Invalid && !tail.empty() && tail.find(' ') != std::string::npos) __builtin_trap();
  return 0;
}
