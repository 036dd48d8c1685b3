// The agent's three ICMP echo routines: its own echo over a raw ICMP socket,
// the system echo (the kernel's ICMP datagram socket, which takes a time to
// live), and the hop-limited probe of the traceroute. Each sends one request
// and accepts only the answer to it: identifier, sequence number and source
// must match, so other processes' pings and late replies are never counted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"

namespace icmp {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kUnreachable = 3;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;
constexpr std::uint8_t kPayloadByte = 69;  // 'E'

// Error numbers of the echo routines.
constexpr std::uint32_t kNoBuffers = 10055;     // payload below 8 bytes
constexpr std::uint32_t kTimedOut = 10060;
constexpr std::uint32_t kUnexpected = 59;       // an answer that is not an echo reply
constexpr std::uint32_t kRequestTimedOut = 11010;
constexpr std::uint32_t kTtlExpired = 11013;
constexpr std::uint32_t kNetUnreachable = 11002;
constexpr std::uint32_t kHostUnreachable = 11003;
constexpr std::uint32_t kGeneralFailure = 11050;
// Of the modules: an answer slower than allowed, and a failure with no error of its own.
constexpr std::uint32_t kTooSlow = 999;
constexpr std::uint32_t kNetworkBusy = 54;

// RFC 1071 Internet checksum.
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t size);
// Echo request: type 8, identifier, sequence, a 4-byte time stamp, then
// `payload` bytes of 'E'; checksum filled in.
std::vector<std::uint8_t> BuildEchoRequest(std::uint16_t identifier, std::uint16_t sequence, std::uint32_t stamp,
                                           std::size_t payload);

// What a received datagram is, for the request (identifier, sequence) sent to `destination`.
enum class Answer { Foreign, EchoReply, Error };
struct Decoded {
  Answer answer = Answer::Foreign;
  std::uint8_t type = 0;
  std::uint8_t code = 0;
};
// `datagram` as a raw ICMP socket delivers it (IP header first), from `source`.
Decoded DecodeRaw(const std::uint8_t* datagram, std::size_t size, std::uint32_t source, std::uint32_t destination,
                  std::uint16_t identifier, std::uint16_t sequence);

// The process-wide sequence number of the next request.
std::uint16_t NextSequence();
std::uint16_t ProcessIdentifier();

}  // namespace icmp

struct EchoReply {
  std::uint32_t source = 0;  // IPv4, host byte order
  std::uint32_t rttMs = 0;
};

class CIcmpEcho : public CReporter {
 public:
  CIcmpEcho();

  // Own echo over a raw socket; logs its failures. On failure *error holds the reason.
  bool RawEcho(const std::string& host, std::uint32_t timeoutMs, std::size_t payload, EchoReply* reply,
               std::uint32_t* error);
  // The system echo: only the payload of 'E' bytes, with the given time to
  // live; the reply must echo it unchanged. Logs nothing.
  bool SystemEcho(const std::string& host, int ttl, std::size_t payload, std::uint32_t timeoutMs, EchoReply* reply,
                  std::uint32_t* error);
  // One hop-limited probe: any answer to it (echo reply from the destination,
  // or a router's report) is a success, its sender the reply's source. The
  // time is measured also when nothing came. Logs nothing.
  bool HopProbe(std::uint32_t destination, int ttl, std::size_t payload, std::uint32_t timeoutMs, EchoReply* reply,
                std::uint32_t* error);
};
