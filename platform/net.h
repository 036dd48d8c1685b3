// ICMP sockets of either family (raw, and the kernel's ICMP datagram "ping"
// socket) with bounded waits, and IPv4 name lookups. Plain IPv4 addresses
// are in host byte order; failures come back as Winsock numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ip_address.h"

namespace platform {

constexpr std::uint32_t kWsaTimedOut = 10060;
constexpr std::uint32_t kWsaHostNotFound = 11001;

// The address of a dotted IPv4 text; false for anything else.
bool ParseDottedIPv4(const std::string& text, std::uint32_t* address);
std::string DottedIPv4(std::uint32_t address);
// A dotted IPv4 address as such, else the first IPv4 address a name lookup
// gives. 0 on success, else 11001.
std::uint32_t ResolveIPv4(const std::string& host, std::uint32_t* address);
// As above, giving up (11001) when a name lookup takes longer than timeoutMs.
std::uint32_t ResolveIPv4(const std::string& host, std::uint32_t* address, std::uint32_t timeoutMs);
// The machine's own host name; empty when it cannot be read.
std::string HostName();
// The name a reverse lookup finds for the address (either family); empty
// when none or when the system's resolver takes longer than timeoutMs (it
// then finishes on its own in the background: its time-outs are seconds per
// server).
std::string ReverseLookup(const IpAddress& address, std::uint32_t timeoutMs);

// One received datagram, or an ICMP error the kernel reported for what this
// socket sent (ICMP datagram sockets only).
struct Datagram {
  // Raw ICMP sockets: with the IPv4 header; raw ICMPv6 sockets: the ICMPv6
  // message alone (the kernel passes no IPv6 header up).
  std::vector<std::uint8_t> bytes;
  IpAddress sender;          // either family
  std::uint32_t source = 0;  // the IPv4 sender in host byte order; 0 for IPv6
  bool icmpError = false;    // bytes then hold what was sent
  std::uint8_t icmpType = 0;  // of ICMP or ICMPv6, as the socket's family
  std::uint8_t icmpCode = 0;
  // When the kernel received it (CLOCK_REALTIME, nanoseconds); 0 when unknown.
  std::int64_t kernelTimeNs = 0;
};

class DatagramSocket {
 public:
  enum class Kind { IcmpRaw, IcmpDatagram };
  DatagramSocket() = default;
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // ICMP over IPv4, or ICMPv6 over IPv6. The kernel fills in the ICMPv6
  // checksum (it covers the IPv6 pseudo header); a raw ICMPv6 socket takes
  // only echo replies and error reports.
  std::uint32_t Open(Kind kind, IpFamily family = IpFamily::V4);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Time to live (IPv4) or unicast hop limit (IPv6) of what is sent.
  std::uint32_t SetTtl(int ttl);
  // Notes the send time right before the system call (see SinceSendUs).
  std::uint32_t SendTo(const IpAddress& address, const void* data, std::size_t size);
  std::uint32_t SendTo(std::uint32_t address, const void* data, std::size_t size);
  // 0 when a datagram (or an ICMP error report) waits, 10060 when none came
  // within timeoutMs, else the failure.
  std::uint32_t WaitReadable(std::uint32_t timeoutMs);
  // Takes one waiting datagram of at most maxSize bytes (longer ones are cut)
  // without blocking; 10035 when none waits.
  std::uint32_t Receive(Datagram* datagram, std::size_t maxSize);
  // Microseconds from the last SendTo to the datagram's arrival: by the
  // kernel's receive time stamp, so that a reader that ran late (a busy
  // machine) does not add its own delay; by `readUs` (MonotonicUs when it was
  // read) when there is no stamp or the wall clock was stepped in between.
  std::uint64_t SinceSendUs(const Datagram& datagram, std::uint64_t readUs) const;

 private:
  std::uint32_t ReceiveError(Datagram* datagram, std::size_t maxSize);

  int fd_ = -1;
  Kind kind_ = Kind::IcmpRaw;
  IpFamily family_ = IpFamily::V4;
  std::uint64_t sentUs_ = 0;       // MonotonicUs
  std::int64_t sentRealNs_ = 0;    // CLOCK_REALTIME, the clock of the receive stamps
};

}  // namespace platform
