// An IPv4 or IPv6 address, its text forms, and name lookups for one family
// with a bounded wait. Failures come back as Winsock numbers.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace platform {

enum class IpFamily { V4 = 4, V6 = 6 };

// No address of the family asked for (a literal of the other family, or a
// name with only the other family's addresses).
constexpr std::uint32_t kWsaNoData = 11004;

struct IpAddress {
  IpFamily family = IpFamily::V4;
  std::array<std::uint8_t, 16> bytes{};  // network byte order; IPv4 uses the first 4
  std::uint32_t scope = 0;               // IPv6 link-local interface index

  // A dotted IPv4 or an IPv6 text (also in brackets, "[::1]"); false for anything else.
  static bool Parse(const std::string& text, IpAddress* address);
  static IpAddress FromIPv4(std::uint32_t hostOrder);
  // Dotted IPv4, or the compressed IPv6 form without brackets.
  std::string Text() const;
  // For URLs and "host:port": IPv6 in brackets.
  std::string UrlHost() const;
  std::uint32_t IPv4() const;  // host byte order; 0 for IPv6
  int SocketFamily() const { return family == IpFamily::V6 ? AF_INET6 : AF_INET; }
  // A socket address with the port (host byte order); returns its length.
  socklen_t ToSockaddr(std::uint16_t port, sockaddr_storage* out) const;
  static bool FromSockaddr(const sockaddr* from, IpAddress* address);
  bool operator==(const IpAddress& other) const;
};

// A literal of the family as such, else the first address of that family a
// name lookup gives within timeoutMs. 0 on success; 11004 for a literal of
// the other family; 11001 when the name has no address of the family, does
// not resolve, or the lookup takes too long.
std::uint32_t ResolveAddress(const std::string& host, IpFamily family, IpAddress* address, std::uint32_t timeoutMs);

// 0 when the system has a route to the address (and a source address of its
// family for it), else 10051 (no route) or the failure; *source then holds the
// source address the system would use.
std::uint32_t RouteTo(const IpAddress& destination, IpAddress* source);

}  // namespace platform
