// One received channel message: decoded, split into word and argument, and
// its fields taken apart as the receivers do.
#include <cstdint>
#include <string>

#include "agent/comms/CNamedPipe.h"
#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  std::string problem;
  if (!CNamedPipe::Decode(reinterpret_cast<const char*>(data), size, &text, &problem)) {
    if (problem.empty()) __builtin_trap();  // every refusal names its reason
    return 0;
  }
  // A decoded text goes back onto the wire as the same bytes up to its terminator.
  const std::string wire = CNamedPipe::Encode(text);
  if (wire.size() > size || wire.compare(0, wire.size() - 2, reinterpret_cast<const char*>(data), wire.size() - 2) != 0)
    __builtin_trap();
  std::u16string word, argument;
  CServiceComms::SplitMessage(text, word, argument);
  if (word.find(u' ') != std::u16string::npos) __builtin_trap();
  if (!argument.empty() && word + u" " + argument != text) __builtin_trap();
  std::u16string key, rest;
  msg::SplitRegisterTest(argument, &key, &rest);
  const auto fields = msg::BarFields(argument);
  if (fields.empty()) __builtin_trap();
  return 0;
}
