// A DNS reply is whatever arrives on the query's port: the parser must stay
// inside the datagram and end for any bytes. The first input byte is the
// size of the question name the query sent; the rest is the reply.
#include <cstdint>
#include <string>

#include "agent/measure/DnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t questionNameSize = data[0];
  const std::uint8_t* message = data + 1;
  const std::size_t length = size - 1;
  dns::Reply reply = dns::ParseReply(message, length, questionNameSize);
  if (reply.answers.size() > dns::kMaxAnswers) __builtin_trap();
  std::size_t addressRecords = 0;
  for (const dns::Answer& answer : reply.answers) {
    if (answer.name.size() >= dns::kMaxNameLength || answer.data.size() >= dns::kMaxNameLength) __builtin_trap();
    if (answer.type == dns::kTypeAddress) ++addressRecords;
  }
  if (reply.addresses.size() != addressRecords) __builtin_trap();

  // Names read at every offset end, stay short and never claim bytes past the end.
  for (std::size_t offset = 0; offset < length && offset < 64; ++offset) {
    std::string name;
    std::size_t consumed = 0;
    if (dns::ReadName(message, length, offset, &name, &consumed)) {
      if (name.size() >= dns::kMaxNameLength || consumed == 0 || offset + consumed > length) __builtin_trap();
    }
  }
  return 0;
}
