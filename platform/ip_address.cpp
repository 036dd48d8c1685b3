/*
 * Converts IP addresses between text, integers and socket structures, and asks the system for name
 * lookups and routes. The bytes stay in network order throughout, and the family decides how many
 * of them count, so conversions branch on it. ResolveAddress tries Parse first and starts a
 * time-limited lookup only for text that is no literal; RouteTo goes out through ToSockaddr and
 * back through FromSockaddr. Parsing builds a local value and assigns it at the end, so a refused
 * input leaves the caller's address untouched.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/bounded_lookup.h"
#include "platform/errors.h"
#include "platform/net.h"

namespace platform {

bool IpAddress::Parse(const std::string& text, IpAddress* address) {
  std::string body = text;
  // At least one character must stand between the brackets, so "[]" is not stripped and fails as
  // an address.
  const bool bracketed = body.size() > 2 && body.front() == '[' && body.back() == ']';
  if (bracketed) body = body.substr(1, body.size() - 2);
  IpAddress parsed;
  if (!bracketed && inet_pton(AF_INET, body.c_str(), parsed.bytes.data()) == 1) {
    *address = parsed;
    return true;
  }
  // A zone ("fe80::1%eth0") names the interface of a link-local address.
  std::string zone;
  if (const auto at = body.find('%'); at != std::string::npos) {
    zone = body.substr(at + 1);
    body.resize(at);
  }
  if (inet_pton(AF_INET6, body.c_str(), parsed.bytes.data()) != 1) return false;
  parsed.family = IpFamily::V6;
  if (!zone.empty()) {
    // Interface indexes start at 1, so 0 means that no such interface exists; the address is then
    // refused rather than accepted without its zone.
    parsed.scope = if_nametoindex(zone.c_str());
    if (parsed.scope == 0) return false;
  }
  *address = parsed;
  return true;
}

IpAddress IpAddress::FromIPv4(std::uint32_t hostOrder) {
  IpAddress address;
  // Byte order is settled before the copy: 0x7F000001 is stored as 127, 0, 0, 1 on any machine.
  const std::uint32_t wire = htonl(hostOrder);
  std::memcpy(address.bytes.data(), &wire, sizeof wire);
  return address;
}

// The zone is not part of the text, so an address parsed from "fe80::1%eth0" comes back as
// "fe80::1".
std::string IpAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(SocketFamily(), bytes.data(), text, sizeof text);
  return text;
}

std::string IpAddress::UrlHost() const { return family == IpFamily::V6 ? "[" + Text() + "]" : Text(); }

std::uint32_t IpAddress::IPv4() const {
  if (family != IpFamily::V4) return 0;
  std::uint32_t wire = 0;
  std::memcpy(&wire, bytes.data(), sizeof wire);
  return ntohl(wire);
}

// Clears the whole storage first, so fields not set here, such as the IPv6 flow label, are zero.
// The returned length is that of the family's own structure, as connect expects.
socklen_t IpAddress::ToSockaddr(std::uint16_t port, sockaddr_storage* out) const {
  *out = sockaddr_storage{};
  if (family == IpFamily::V6) {
    auto* to = reinterpret_cast<sockaddr_in6*>(out);
    to->sin6_family = AF_INET6;
    to->sin6_port = htons(port);
    to->sin6_scope_id = scope;
    std::memcpy(&to->sin6_addr, bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* to = reinterpret_cast<sockaddr_in*>(out);
  to->sin_family = AF_INET;
  to->sin_port = htons(port);
  std::memcpy(&to->sin_addr, bytes.data(), 4);
  return sizeof(sockaddr_in);
}

// The family field selects the structure to read, so the memory behind the pointer must be large
// enough for that family. Other families are refused.
bool IpAddress::FromSockaddr(const sockaddr* from, IpAddress* address) {
  IpAddress parsed;
  if (from->sa_family == AF_INET) {
    std::memcpy(parsed.bytes.data(), &reinterpret_cast<const sockaddr_in*>(from)->sin_addr, 4);
  } else if (from->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
    parsed.family = IpFamily::V6;
    std::memcpy(parsed.bytes.data(), &in6->sin6_addr, 16);
    parsed.scope = in6->sin6_scope_id;
  } else {
    return false;
  }
  *address = parsed;
  return true;
}

bool IpAddress::operator==(const IpAddress& other) const {
  // Compares just the bytes the family uses; memcmp is reached only when both families agree.
  const std::size_t size = family == IpFamily::V6 ? 16 : 4;
  return family == other.family && std::memcmp(bytes.data(), other.bytes.data(), size) == 0;
}

std::uint32_t ResolveAddress(const std::string& host, IpFamily family, IpAddress* address, std::uint32_t timeoutMs) {
  IpAddress literal;
  if (IpAddress::Parse(host, &literal)) {
    // A literal of the other family can never match, so it fails at once without a lookup.
    if (literal.family != family) return kWsaNoData;
    *address = literal;
    return 0;
  }
  if (host.empty()) return kWsaHostNotFound;
  const int wanted = family == IpFamily::V6 ? AF_INET6 : AF_INET;
  const bool found = BoundedLookup(
      [host, wanted](IpAddress* value) {
        addrinfo hints{};
        hints.ai_family = wanted;
        // Naming one socket type keeps getaddrinfo from listing each address once per type. The
        // first entry is copied out before the list is freed.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
        const bool taken = IpAddress::FromSockaddr(list->ai_addr, value);
        freeaddrinfo(list);
        return taken;
      },
      timeoutMs, address);
  return found ? 0 : kWsaHostNotFound;
}

std::uint32_t RouteTo(const IpAddress& destination, IpAddress* source) {
  // Connecting a datagram socket sends nothing; it asks the routing table.
  const int fd = socket(destination.SocketFamily(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return WinsockFromErrno(errno);
  sockaddr_storage to{};
  const socklen_t length = destination.ToSockaddr(9, &to);
  std::uint32_t result = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    // Without a source address of the family the line lacks it as much as without a route.
    result = errno == EADDRNOTAVAIL ? WinsockFromErrno(ENETUNREACH) : WinsockFromErrno(errno);
  } else {
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    // The connect made the kernel choose a local address, which getsockname reads back.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        !IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&local), source)) {
      result = WinsockFromErrno(errno);
    }
  }
  // Closed only after errno has been converted, because close may change it.
  close(fd);
  return result;
}

}  // namespace platform
