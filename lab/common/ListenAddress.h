// The address a lab peer listens on: IPv4 or IPv6 text ("::" takes both
// families), and peers' addresses as the peers' logs write them.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace lab {

// A dotted IPv4 or an IPv6 text (brackets allowed) with the port; false for
// anything else.
bool ParseListenAddress(const std::string& text, unsigned short port, sockaddr_storage* address, socklen_t* length);

// The wildcard "::": one socket for both families (IPV6_V6ONLY off, whatever
// the system's default), IPv4 clients appearing as IPv4-mapped addresses.
bool IsDualStack(const std::string& text);

// Makes an IPv6 socket bound to "::" take IPv4 as well; other sockets are
// left alone. False when the system refuses.
bool PrepareListenSocket(int fd, const std::string& text);

// "ADDR:PORT" for IPv4, "[ADDR]:PORT" for IPv6; an IPv4-mapped address is
// written as the IPv4 address it is.
std::string EndpointText(const sockaddr* address);
// The address alone, an IPv4-mapped one as IPv4.
std::string AddressText(const sockaddr* address);
// The port of an IPv4 or IPv6 socket address (host order).
unsigned short PortOf(const sockaddr* address);
// "ADDR:PORT" of a listening address as given, IPv6 in brackets.
std::string ListenText(const std::string& text, unsigned short port);

}  // namespace lab
