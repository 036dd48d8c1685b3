// The agent's three ICMP echo routines: its own echo over a raw ICMP socket,
// the system echo (the kernel's ICMP datagram socket, which takes a time to
// live), and the hop-limited probe of the traceroute. Each sends one request
// and accepts only the answer to it: identifier, sequence number and source
// must match, so other processes' pings and late replies are never counted.
// Each works over IPv4 (ICMP) or IPv6 (ICMPv6), by the destination's family.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"
#include "platform/ip_address.h"

namespace icmp {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kUnreachable = 3;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;
constexpr std::uint8_t kPayloadByte = 69;  // 'E'
// ICMPv6 (RFC 4443).
constexpr std::uint8_t kUnreachable6 = 1;
constexpr std::uint8_t kTimeExceeded6 = 3;
constexpr std::uint8_t kEchoRequest6 = 128;
constexpr std::uint8_t kEchoReply6 = 129;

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
// The same for ICMPv6: type 128 and checksum 0, for the kernel computes it
// over the IPv6 pseudo header when it sends.
std::vector<std::uint8_t> BuildEchoRequest6(std::uint16_t identifier, std::uint16_t sequence, std::uint32_t stamp,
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
// `message` as a raw ICMPv6 socket delivers it (no IPv6 header), from `source`.
Decoded DecodeRaw6(const std::uint8_t* message, std::size_t size, const platform::IpAddress& source,
                   const platform::IpAddress& destination, std::uint16_t identifier, std::uint16_t sequence);

// The echo routines' error for a router's or host's report of the family:
// time exceeded 11013, unreachable network (ICMP) or no route (ICMPv6)
// 11002, any other unreachable 11003, anything else 11050.
std::uint32_t StatusOfReport(platform::IpFamily family, std::uint8_t type, std::uint8_t code);

// The process-wide sequence number of the next request.
std::uint16_t NextSequence();
std::uint16_t ProcessIdentifier();

}  // namespace icmp

struct EchoReply {
  platform::IpAddress source;
  std::uint32_t rttMs = 0;
};

class CIcmpEcho : public CReporter {
 public:
  CIcmpEcho();

  // Own echo over a raw socket; logs its failures. On failure *error holds the reason.
  bool RawEcho(const platform::IpAddress& destination, std::uint32_t timeoutMs, std::size_t payload,
               EchoReply* reply, std::uint32_t* error);
  // The system echo: only the payload of 'E' bytes, with the given time to
  // live (hop limit); the reply must echo it unchanged. Logs nothing.
  bool SystemEcho(const platform::IpAddress& destination, int ttl, std::size_t payload, std::uint32_t timeoutMs,
                  EchoReply* reply, std::uint32_t* error);
  // One hop-limited probe: any answer to it (echo reply from the destination,
  // or a router's report) is a success, its sender the reply's source. The
  // time is measured also when nothing came. Logs nothing.
  bool HopProbe(const platform::IpAddress& destination, int ttl, std::size_t payload, std::uint32_t timeoutMs,
                EchoReply* reply, std::uint32_t* error);
};
