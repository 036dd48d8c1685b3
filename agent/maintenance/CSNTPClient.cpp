/*
 * Asks a time server for its clock and works out how far the local clock is off. GetServerTime
 * sends a request stamped with the local time, then waits for a packet that ParseAnswer accepts,
 * using the echoed stamp to match the answer to the request. The four times then go through
 * Offset, which rests on Difference. Timestamps are handled as 64-bit numbers and turned into
 * network byte order only at the packet's edge.
 */
#include "agent/maintenance/CSNTPClient.h"

#include <chrono>

#include "platform/clock.h"
#include "platform/udp_socket.h"

namespace {

// 70 years with 17 leap days: 25567 days of 86400 seconds.
constexpr std::uint64_t kSeconds1900To1970 = 2208988800ULL;
constexpr std::size_t kAnswerBuffer = 68;  // header plus room for an authenticator
constexpr unsigned char kClientRequest = 0x1B;  // leap 0, version 3, mode 3
constexpr int kModeServer = 4;

// Network order puts the highest byte first, so the loop fills from index 7 down while shifting
// the low byte out.
void PutTimestamp(unsigned char* at, NtpTimestamp t) {
  for (int i = 7; i >= 0; --i) {
    at[i] = static_cast<unsigned char>(t & 0xFF);
    t >>= 8;
  }
}

NtpTimestamp GetTimestamp(const unsigned char* at) {
  NtpTimestamp t = 0;
  for (int i = 0; i < 8; ++i) t = (t << 8) | at[i];
  return t;
}

}  // namespace

NtpTimestamp CSNTPClient::FromUnixMs(std::int64_t ms) {
  const std::uint64_t seconds = static_cast<std::uint64_t>(ms / 1000) + kSeconds1900To1970;
  const std::uint64_t millis = static_cast<std::uint64_t>(ms % 1000);
  // Adding 500 rounds to nearest: 500 ms gives 2147483648, half of 2^32. Even 999 ms gives
  // 4290672329, which stays below 2^32 and cannot spill into the seconds.
  const std::uint64_t fraction = (millis * 4294967296ULL + 500) / 1000;
  return (seconds << 32) | fraction;  // the seconds word wraps with the NTP era
}

NtpTimestamp CSNTPClient::Now() {
  using namespace std::chrono;
  return FromUnixMs(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

double CSNTPClient::Difference(NtpTimestamp later, NtpTimestamp earlier) {
  // The wrapped difference read as signed gives the direction, which holds while the times are
  // less than 2^31 seconds (about 68 years) apart. From second 0xFFFFFFFF to second 1 of the next
  // era is +2.
  const bool negative = static_cast<std::int64_t>(later - earlier) < 0;
  const std::uint64_t span = negative ? earlier - later : later - earlier;
  const double seconds = static_cast<double>(span >> 32) + static_cast<double>(span & 0xFFFFFFFFULL) / 4294967295.0;
  return negative ? -seconds : seconds;
}

// With T1 = 10.0, T2 = 15.1, T3 = 15.2 and T4 = 10.3 this is (5.1 + 4.9) / 2 = 5.0. Equal travel
// times cancel out; unequal ones leave half their difference as error.
double CSNTPClient::Offset(NtpTimestamp t1, NtpTimestamp t2, NtpTimestamp t3, NtpTimestamp t4) {
  return (Difference(t2, t1) + Difference(t3, t4)) / 2;
}

bool CSNTPClient::ParseAnswer(const unsigned char* data, std::size_t size, NtpTimestamp sentTime,
                              NtpServerResponse* response) {
  // Must come first: the reads below reach up to byte 47.
  if (size < kPacketSize) return false;
  const int mode = data[0] & 0x07;
  const int stratum = data[1];
  const NtpTimestamp originate = GetTimestamp(data + 24);
  const NtpTimestamp transmit = GetTimestamp(data + 40);
  // Stratum 0 is a kiss-o'-death; a foreign originate time is a stray or
  // forged packet, not the answer to our request.
  if (mode != kModeServer || stratum < 1 || stratum > 15 || transmit == 0 || originate != sentTime) return false;
  // Filled only after all checks, so a rejected packet leaves the caller's response as it was.
  response->leapIndicator = data[0] >> 6;
  response->stratum = stratum;
  response->originateTime = originate;
  response->receiveTime = GetTimestamp(data + 32);
  response->transmitTime = transmit;
  return true;
}

bool CSNTPClient::GetServerTime(const std::string& server, NtpServerResponse* response, int port) {
  lastError_ = 0;
  platform::UdpSocket socket;
  // The range test short-circuits before the cast, which would otherwise turn port 65537 into 1.
  if (port <= 0 || port > 65535 || !socket.Connect(server, static_cast<std::uint16_t>(port))) {
    lastError_ = port <= 0 || port > 65535 ? 10022 : socket.LastError();  // WSAEINVAL for a bad port
    return false;
  }

  unsigned char request[kPacketSize] = {};
  request[0] = kClientRequest;
  // Kept for the whole wait, since ParseAnswer compares each answer's originate time with it.
  const NtpTimestamp sent = Now();
  PutTimestamp(request + 40, sent);
  if (!socket.Send(request, sizeof request)) {
    lastError_ = socket.LastError();
    return false;
  }

  // Answers that fail the checks are dropped and the wait goes on until the
  // time-out, so a stray packet cannot take the place of the real answer.
  const std::uint64_t deadline = platform::MonotonicMs() + timeoutMs_;
  bool rejected = false;
  for (;;) {
    const std::uint64_t now = platform::MonotonicMs();
    // The deadline is fixed, so a stray packet after 1200 of 5000 ms leaves 3800 ms. Testing `now`
    // first keeps the unsigned subtraction from wrapping.
    if (now >= deadline || !socket.WaitReadable(static_cast<std::uint32_t>(deadline - now))) {
      lastError_ = rejected ? kInvalidAnswer : (socket.LastError() ? socket.LastError() : platform::UdpSocket::kTimedOut);
      return false;
    }
    // Taken before the packet is read and checked, so that this work does not count as travel time
    // in T4.
    const NtpTimestamp arrived = Now();
    unsigned char answer[kAnswerBuffer] = {};
    const long got = socket.Receive(answer, sizeof answer);
    if (got <= 0) {
      lastError_ = got < 0 ? socket.LastError() : kInvalidAnswer;
      return false;
    }
    if (!ParseAnswer(answer, static_cast<std::size_t>(got), sent, response)) {
      rejected = true;
      continue;
    }
    response->destinationTime = arrived;
    response->offset = Offset(response->originateTime, response->receiveTime, response->transmitTime, arrived);
    return true;
  }
}
