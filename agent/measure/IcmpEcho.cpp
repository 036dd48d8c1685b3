/*
 * Builds echo requests, sends one per call and waits for its answer until a deadline on the
 * monotonic clock. The raw routines take the identifier from the process id and the sequence
 * number from an atomic counter, then pass what arrives to a decoder that sorts it into Foreign,
 * EchoReply or Error. Foreign sends the loop back to waiting, with the deadline unchanged.
 * SystemEcho leaves the identifier to the kernel and matches answers itself, by sequence number.
 * Sockets live only as long as the call, while the sequence counter is shared by concurrent calls.
 */
#include "agent/measure/IcmpEcho.h"

#include <algorithm>
#include <atomic>

#include "agent/measure/ModuleColumns.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace icmp {

namespace {


std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t Read32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

void Write16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

// Destination unreachable, source quench, redirect, time exceeded and parameter problem: the ICMP
// messages that quote the datagram they are about.
bool IsReport(std::uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }
// Destination unreachable, packet too big, time exceeded, parameter problem.
bool IsReport6(std::uint8_t type) { return type >= 1 && type <= 4; }

// Type, code 0, identifier, sequence, a 4-byte time stamp, then `payload` bytes of 'E'; checksum 0.
std::vector<std::uint8_t> EchoRequest(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence,
                                      std::uint32_t stamp, std::size_t payload) {
  // The whole message starts out as payload bytes and the first 12 are then overwritten, so the
  // time stamp comes on top of `payload`: 32 payload bytes make a 44-byte message.
  std::vector<std::uint8_t> message(12 + payload, kPayloadByte);
  message[0] = type;
  message[1] = 0;
  Write16(&message[2], 0);
  Write16(&message[4], identifier);
  Write16(&message[6], sequence);
  Write16(&message[8], static_cast<std::uint16_t>(stamp >> 16));
  Write16(&message[10], static_cast<std::uint16_t>(stamp));
  return message;
}

std::atomic<std::uint16_t> g_sequence{0};

}  // namespace

// Adds up big-endian 16-bit words and folds the carries back into the low half until none is left.
// One round may not do: 0x1FFFF folds to 0x10000, which folds to 1.
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += Read16(data + i);
  // An odd last byte counts as the high half of a word whose low half is 0.
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> BuildEchoRequest(std::uint16_t identifier, std::uint16_t sequence, std::uint32_t stamp,
                                           std::size_t payload) {
  std::vector<std::uint8_t> message = EchoRequest(kEchoRequest, identifier, sequence, stamp, payload);
  // The checksum covers its own field, so it must be computed while that field is still 0 and
  // stored afterwards.
  Write16(&message[2], InternetChecksum(message.data(), message.size()));
  return message;
}

std::vector<std::uint8_t> BuildEchoRequest6(std::uint16_t identifier, std::uint16_t sequence, std::uint32_t stamp,
                                            std::size_t payload) {
  return EchoRequest(kEchoRequest6, identifier, sequence, stamp, payload);
}

// Anything too short, malformed or not about our request stays Foreign, the default of Decoded.
// Lengths are checked before the bytes behind them are read, for the outer header and again for
// the quoted one.
Decoded DecodeRaw(const std::uint8_t* datagram, std::size_t size, std::uint32_t source, std::uint32_t destination,
                  std::uint16_t identifier, std::uint16_t sequence) {
  Decoded decoded;
  if (size < 20) return decoded;
  // The low half of the first byte is the header length in 4-byte words: 0x45 gives 5 * 4 = 20
  // bytes. Options make it longer, so the ICMP message can't be assumed to start at byte 20.
  const std::size_t headerLength = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
  if (headerLength < 20 || size < headerLength + 8) return decoded;
  const std::uint8_t* message = datagram + headerLength;
  decoded.type = message[0];
  decoded.code = message[1];
  if (decoded.type == kEchoReply) {
    // The sequence number tells apart requests of the same process, the identifier those of other
    // processes, and the source rules out a reply from another host.
    if (Read16(message + 4) == identifier && Read16(message + 6) == sequence && source == destination) {
      decoded.answer = Answer::EchoReply;
    }
    return decoded;
  }
  if (!IsReport(decoded.type)) return decoded;
  // A report quotes the IP header and the first 8 bytes of what it is about.
  const std::uint8_t* inner = message + 8;
  // Can't wrap below 0, since size was found to be at least headerLength + 8 above.
  const std::size_t innerRoom = size - headerLength - 8;
  if (innerRoom < 20) return decoded;
  const std::size_t innerLength = static_cast<std::size_t>(inner[0] & 0x0F) * 4;
  if (innerLength < 20 || innerRoom < innerLength + 8) return decoded;
  const std::uint8_t* quoted = inner + innerLength;
  // A report may come from any router on the way, so its sender isn't compared. Instead the quoted
  // header must show protocol 1 (ICMP) and our destination in bytes 16 to 19, and the quoted
  // message must be our own request.
  if (inner[9] == 1 && Read32(inner + 16) == destination && quoted[0] == kEchoRequest &&
      Read16(quoted + 4) == identifier && Read16(quoted + 6) == sequence) {
    decoded.answer = Answer::Error;
  }
  return decoded;
}

Decoded DecodeRaw6(const std::uint8_t* message, std::size_t size, const platform::IpAddress& source,
                   const platform::IpAddress& destination, std::uint16_t identifier, std::uint16_t sequence) {
  Decoded decoded;
  // The family test matters for the comparison of the quoted address below, which needs a 16-byte
  // IPv6 destination.
  if (size < 8 || destination.family != platform::IpFamily::V6) return decoded;
  decoded.type = message[0];
  decoded.code = message[1];
  if (decoded.type == kEchoReply6) {
    if (Read16(message + 4) == identifier && Read16(message + 6) == sequence && source == destination) {
      decoded.answer = Answer::EchoReply;
    }
    return decoded;
  }
  if (!IsReport6(decoded.type)) return decoded;
  // A report quotes what it is about from its IPv6 header on; ours carries no
  // extension headers, so the echo request follows the 40 bytes at once.
  constexpr std::size_t kIpv6Header = 40;
  if (size < 8 + kIpv6Header + 8) return decoded;
  const std::uint8_t* inner = message + 8;
  const std::uint8_t* quoted = inner + kIpv6Header;
  // In the IPv6 header, byte 6 is the next header (58 is ICMPv6) and bytes 24 to 39 are the
  // destination address.
  if ((inner[0] >> 4) == 6 && inner[6] == 58 && std::equal(inner + 24, inner + 40, destination.bytes.begin()) &&
      quoted[0] == kEchoRequest6 && Read16(quoted + 4) == identifier && Read16(quoted + 6) == sequence) {
    decoded.answer = Answer::Error;
  }
  return decoded;
}

// The same number means different things in the two families: type 3 is unreachable in ICMP but
// time exceeded in ICMPv6. The family must therefore be that of the request.
std::uint32_t StatusOfReport(platform::IpFamily family, std::uint8_t type, std::uint8_t code) {
  const bool v6 = family == platform::IpFamily::V6;
  if (type == (v6 ? kTimeExceeded6 : kTimeExceeded)) return kTtlExpired;
  if (type == (v6 ? kUnreachable6 : kUnreachable)) return code == 0 ? kNetUnreachable : kHostUnreachable;
  return kGeneralFailure;
}

// Returns the value before the increment, so concurrent callers get different numbers. After 65535
// it goes on with 0.
std::uint16_t NextSequence() { return g_sequence.fetch_add(1); }

// Keeps the low 16 bits, so 70000 becomes 4464 and two processes can share an identifier. The
// decoders therefore compare sequence number and address as well.
std::uint16_t ProcessIdentifier() { return static_cast<std::uint16_t>(platform::CurrentProcessId() & 0xFFFF); }

}  // namespace icmp

namespace {

// Receive buffer of the raw-socket routines.
constexpr std::size_t kReceiveBytes = 1024;

bool IsV6(const platform::IpAddress& address) { return address.family == platform::IpFamily::V6; }

// The agent's own request for a raw socket of the destination's family.
std::vector<std::uint8_t> RawRequest(const platform::IpAddress& destination, std::uint16_t identifier,
                                     std::uint16_t sequence, std::size_t payload) {
  // The stamp just fills its field: the decoders don't read it back, and round-trip times come
  // from the socket and the monotonic clock. Losing its upper bits does no harm.
  const auto stamp = static_cast<std::uint32_t>(platform::MonotonicMs());
  return IsV6(destination) ? icmp::BuildEchoRequest6(identifier, sequence, stamp, payload)
                           : icmp::BuildEchoRequest(identifier, sequence, stamp, payload);
}

// What a raw socket of the destination's family received, for the request sent there.
icmp::Decoded DecodeFor(const platform::Datagram& datagram, const platform::IpAddress& destination,
                        std::uint16_t identifier, std::uint16_t sequence) {
  if (IsV6(destination)) {
    return icmp::DecodeRaw6(datagram.bytes.data(), datagram.bytes.size(), datagram.sender, destination, identifier,
                            sequence);
  }
  return icmp::DecodeRaw(datagram.bytes.data(), datagram.bytes.size(), datagram.source, destination.IPv4(),
                         identifier, sequence);
}

}  // namespace

CIcmpEcho::CIcmpEcho() { SetName("Pingtest"); }

// A report about the request ends the wait at once with kUnexpected, without telling which report
// it was. *reply is written only on success.
bool CIcmpEcho::RawEcho(const platform::IpAddress& destination, std::uint32_t timeoutMs, std::size_t payload,
                        EchoReply* reply, std::uint32_t* error) {
  if (payload < 8) {
    *error = icmp::kNoBuffers;
    return false;
  }
  platform::DatagramSocket socket;
  if ((*error = socket.Open(platform::DatagramSocket::Kind::IcmpRaw, destination.family)) != 0) {
    ReportError("Failed to create a raw socket");
    return false;
  }
  const std::uint16_t identifier = icmp::ProcessIdentifier();
  const std::uint16_t sequence = icmp::NextSequence();
  auto request = RawRequest(destination, identifier, sequence, payload);
  // Read before the send, so the time spent sending counts against the timeout.
  const std::uint64_t sentUs = platform::MonotonicUs();
  if ((*error = socket.SendTo(destination, request.data(), request.size())) != 0) {
    ReportError("sendto failed");
    return false;
  }
  // A fixed end time, so a stream of other hosts' datagrams can't prolong the wait: each pass
  // waits just for what is left. Widening before the multiplication matters, as 5,000,000 ms *
  // 1000 doesn't fit in 32 bits.
  const std::uint64_t deadlineUs = sentUs + static_cast<std::uint64_t>(timeoutMs) * 1000;
  for (;;) {
    std::uint32_t waited = socket.WaitReadable(measure::RemainingMs(deadlineUs));
    if (waited == platform::kWsaTimedOut) {
      ReportError("timeout occured while awaiting recvfrom");
      *error = icmp::kTimedOut;
      return false;
    }
    if (waited != 0) {
      ReportError("IsSocketReadible call failed");
      *error = waited;
      return false;
    }
    platform::Datagram datagram;
    if (std::uint32_t failed = socket.Receive(&datagram, kReceiveBytes); failed != 0) {
      ReportError("recvfrom call failed");
      *error = failed;
      return false;
    }
    // Taken before decoding, so that work isn't counted in the round-trip time.
    const std::uint64_t arrivedUs = platform::MonotonicUs();
    icmp::Decoded decoded = DecodeFor(datagram, destination, identifier, sequence);
    if (decoded.answer == icmp::Answer::Foreign) continue;  // someone else's traffic
    if (decoded.answer == icmp::Answer::Error) {
      ReportError("DecodeResponse failed");
      *error = icmp::kUnexpected;
      return false;
    }
    reply->source = datagram.sender;
    reply->rttMs = measure::WholeMs(socket.SinceSendUs(datagram, arrivedUs));
    *error = 0;
    return true;
  }
}

// Unlike the raw routines, it puts no time stamp in the request: an 8-byte header is followed
// directly by the payload. Reports are translated to a status by StatusOfReport instead of being
// lumped together.
bool CIcmpEcho::SystemEcho(const platform::IpAddress& destination, int ttl, std::size_t payload,
                           std::uint32_t timeoutMs, EchoReply* reply, std::uint32_t* error) {
  platform::DatagramSocket socket;
  if ((*error = socket.Open(platform::DatagramSocket::Kind::IcmpDatagram, destination.family)) != 0) return false;
  // 0 or out of range: the system's default time to live.
  if (ttl >= 1 && ttl <= 255 && (*error = socket.SetTtl(ttl)) != 0) return false;

  // The kernel sets the identifier and the checksum of a datagram socket's request.
  const std::uint16_t sequence = icmp::NextSequence();
  std::vector<std::uint8_t> request(8 + payload, icmp::kPayloadByte);
  request[0] = IsV6(destination) ? icmp::kEchoRequest6 : icmp::kEchoRequest;
  // Code, checksum and identifier. They must be cleared because the vector was filled with payload
  // bytes.
  request[1] = request[2] = request[3] = request[4] = request[5] = 0;
  request[6] = static_cast<std::uint8_t>(sequence >> 8);
  request[7] = static_cast<std::uint8_t>(sequence);
  const std::uint64_t sentUs = platform::MonotonicUs();
  if ((*error = socket.SendTo(destination, request.data(), request.size())) != 0) return false;

  const std::uint64_t deadlineUs = sentUs + static_cast<std::uint64_t>(timeoutMs) * 1000;
  // Payloads under 8 bytes count as 8: a payload of 32 gives 68 bytes of room, an empty one 44.
  const std::size_t room = std::max<std::size_t>(payload, 8) + 28 + 8;
  const std::uint8_t replyType = IsV6(destination) ? icmp::kEchoReply6 : icmp::kEchoReply;
  for (;;) {
    std::uint32_t waited = socket.WaitReadable(measure::RemainingMs(deadlineUs));
    if (waited != 0) {
      *error = waited == platform::kWsaTimedOut ? icmp::kRequestTimedOut : waited;
      return false;
    }
    platform::Datagram datagram;
    if ((*error = socket.Receive(&datagram, room)) != 0) {
      // This error goes back to waiting under the same deadline; other receive errors end the
      // echo.
      if (*error == 10035) continue;
      return false;
    }
    const std::uint64_t arrivedUs = platform::MonotonicUs();
    const auto& bytes = datagram.bytes;
    // The identifier isn't compared because the kernel chose it and it isn't known here. The size
    // test comes first, as bytes 6 and 7 may not exist.
    if (bytes.size() < 8 || ((bytes[6] << 8) | bytes[7]) != sequence) continue;
    // Must come before the test of type and sender, which passes over whatever isn't an echo reply
    // from the destination.
    if (datagram.icmpError) {
      *error = icmp::StatusOfReport(destination.family, datagram.icmpType, datagram.icmpCode);
      return false;
    }
    if (bytes[0] != replyType || !(datagram.sender == destination)) continue;
    // Length and content must both match. With payload 0 a bare 8-byte reply passes, since all_of
    // is true for an empty range.
    const bool echoed = bytes.size() == 8 + payload &&
                        std::all_of(bytes.begin() + 8, bytes.end(), [](std::uint8_t b) { return b == icmp::kPayloadByte; });
    if (!echoed) {
      *error = icmp::kUnexpected;
      return false;
    }
    reply->source = datagram.sender;
    reply->rttMs = measure::WholeMs(socket.SinceSendUs(datagram, arrivedUs));
    *error = 0;
    return true;
  }
}

bool CIcmpEcho::HopProbe(const platform::IpAddress& destination, int ttl, std::size_t payload,
                         std::uint32_t timeoutMs, EchoReply* reply, std::uint32_t* error) {
  // Set before anything can fail, so a caller that gets false finds an empty source and 1 ms
  // instead of the values of an earlier probe.
  reply->source = platform::IpAddress{};
  reply->rttMs = 1;
  platform::DatagramSocket socket;
  if ((*error = socket.Open(platform::DatagramSocket::Kind::IcmpRaw, destination.family)) != 0) return false;
  // Passed on as given: a ttl outside 1 to 255 isn't replaced by the default as in SystemEcho.
  if ((*error = socket.SetTtl(ttl)) != 0) return false;
  const std::uint16_t identifier = icmp::ProcessIdentifier();
  const std::uint16_t sequence = icmp::NextSequence();
  auto request = RawRequest(destination, identifier, sequence, payload);
  const std::uint64_t sentUs = platform::MonotonicUs();
  if ((*error = socket.SendTo(destination, request.data(), request.size())) != 0) return false;
  const std::uint64_t deadlineUs = sentUs + static_cast<std::uint64_t>(timeoutMs) * 1000;
  for (;;) {
    std::uint32_t waited = socket.WaitReadable(measure::RemainingMs(deadlineUs));
    if (waited != 0) {
      // On a timeout this is about the full time waited. The wait's error is returned
      // untranslated, not as kTimedOut or kRequestTimedOut.
      reply->rttMs = measure::WholeMs(platform::MonotonicUs() - sentUs);
      *error = waited;
      return false;
    }
    platform::Datagram datagram;
    if ((*error = socket.Receive(&datagram, kReceiveBytes)) != 0) return false;
    icmp::Decoded decoded = DecodeFor(datagram, destination, identifier, sequence);
    // EchoReply and Error are treated alike from here on. The caller tells a router on the way
    // from the destination by comparing reply->source.
    if (decoded.answer == icmp::Answer::Foreign) continue;
    reply->source = datagram.sender;
    reply->rttMs = measure::WholeMs(socket.SinceSendUs(datagram, platform::MonotonicUs()));
    *error = 0;
    return true;
  }
}
