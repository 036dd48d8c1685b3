// SNTP answers come from the network: the checks must hold for any bytes.
// The first 8 bytes are the request's transmit time, the rest the answer.
#include <cstdint>
#include <cstring>

#include "agent/maintenance/CSNTPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  NtpTimestamp sent = 0;
  for (int i = 0; i < 8; ++i) sent = (sent << 8) | data[i];
  NtpServerResponse response;
  if (!CSNTPClient::ParseAnswer(data + 8, size - 8, sent, &response)) return 0;
  if (size - 8 < CSNTPClient::kPacketSize) __builtin_trap();
  if (response.stratum < 1 || response.stratum > 15) __builtin_trap();
  if (response.originateTime != sent || response.transmitTime == 0) __builtin_trap();
  const double offset = CSNTPClient::Offset(response.originateTime, response.receiveTime, response.transmitTime, sent);
  if (!(offset == offset)) __builtin_trap();  // never NaN
  return 0;
}
