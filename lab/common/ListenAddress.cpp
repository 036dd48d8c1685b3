/*
 * Turns listening addresses from text into socket addresses, and socket addresses back into text
 * for logs. ParseListenAddress is the base: IsDualStack parses with it, and PrepareListenSocket
 * acts only where IsDualStack says so. In the other direction EndpointText adds the port to what
 * AddressText gives, with IPv4-mapped addresses shown as IPv4 in both.
 */
#include "ListenAddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace lab {

namespace {
std::string WithoutBrackets(const std::string& text) {
  // "[::1]" becomes "::1"; a bracket on one side only stays and makes the parsing fail.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}
}  // namespace

bool ParseListenAddress(const std::string& text, unsigned short port, sockaddr_storage* address, socklen_t* length) {
  // Clearing the whole storage also leaves an IPv6 address with scope and flow label 0.
  std::memset(address, 0, sizeof *address);
  const std::string bare = WithoutBrackets(text);
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  if (inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool IsDualStack(const std::string& text) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // Port 0 is a filler here, since only the address is examined.
  if (!ParseListenAddress(text, 0, &address, &length) || address.ss_family != AF_INET6) return false;
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
}

bool PrepareListenSocket(int fd, const std::string& text) {
  if (!IsDualStack(text)) return true;
  const int off = 0;
  // Has to run before bind: Linux refuses to change this option on a bound socket.
  return setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

std::string EndpointText(const sockaddr* address) {
  const std::string host = AddressText(address);
  if (address->sa_family == AF_INET)
    return host + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port));
  // Any family other than AF_INET is read as IPv6, so callers may pass only these two.
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  const std::string port = std::to_string(ntohs(v6->sin6_port));
  return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) ? host + ":" + port : "[" + host + "]:" + port;
}

unsigned short PortOf(const sockaddr* address) {
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
}

std::string ListenText(const std::string& text, unsigned short port) {
  const std::string bare = WithoutBrackets(text);
  // A colon alone marks IPv6 and nothing is validated: "::1" with port 80 gives "[::1]:80".
  const bool v6 = bare.find(':') != std::string::npos;
  return (v6 ? "[" + bare + "]" : bare) + ":" + std::to_string(port);
}

}  // namespace lab
