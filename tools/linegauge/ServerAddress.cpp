/*
 * Takes the server text apart and finds the one address to connect to. SplitServer works on the
 * text alone and asks no resolver; LookUpServer expects the bare host it yields, passes a literal
 * through and resolves anything else. Both report failure through their results, with words ready
 * for a message.
 */
#include "ServerAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace linegaugecli {

namespace {

// Five digits at most, which still lets 99999 through: this settles the form only, and the range
// is left to the caller.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
}

int LiteralFamily(const std::string& host) {
  unsigned char bytes[16];
  // inet_pton wants all four decimal parts, so a short form such as "127.1" is not a literal here
  // and goes to the resolver as a name.
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return AF_INET;
  // A link-local address may carry its interface: "fe80::1%eth0".
  if (inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), bytes) == 1) return AF_INET6;
  return 0;
}

// The first address of `family` (AF_UNSPEC: either) in the resolver's order.
std::string FirstAddress(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  // No AI_ADDRCONFIG: it hides IPv6 answers on a machine whose only IPv6
  // address is the loopback's.
  addrinfo* found = nullptr;
  // Every failure of the lookup, temporary or final, comes back as an empty string, so callers
  // cannot tell them apart.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::string text;
  for (const addrinfo* a = found; a && text.empty(); a = a->ai_next) {
    char buffer[INET6_ADDRSTRLEN] = "";
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, buffer, sizeof buffer);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, buffer, sizeof buffer);
    text = buffer;
  }
  freeaddrinfo(found);
  return text;
}

}  // namespace

bool SplitServer(const std::string& text, std::string* host, std::string* port, std::string* problem) {
  host->clear();
  port->clear();
  const std::string forms = "--server takes a name or address, [IPv6 address] or HOST:PORT, not '" + text + "'";
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    const std::string rest = close == std::string::npos ? std::string() : text.substr(close + 1);
    // A close of 1 means empty brackets. After the bracket there may be nothing or a colon with
    // digits: "[::1]:5000" leaves ":5000" and passes, "[::1]5000" does not.
    if (close == std::string::npos || close == 1 || (!rest.empty() && (rest[0] != ':' || !AllDigits(rest.substr(1))))) {
      *problem = forms;
      return false;
    }
    *host = text.substr(1, close - 1);
    if (!rest.empty()) *port = rest.substr(1);
    if (LiteralFamily(*host) != AF_INET6) {
      *problem = "--server takes an IPv6 address in brackets, not '" + text + "'";
      return false;
    }
    return true;
  }
  // Text with no colon, or with several, is taken whole as the host and not examined further;
  // whether it is an address or a name is settled in LookUpServer.
  const auto colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    // One colon: HOST:PORT. More: an IPv6 address without a port.
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    if (host->empty() || !AllDigits(*port)) {
      *problem = forms;
      return false;
    }
    return true;
  }
  *host = text;
  return true;
}

ServerLookup LookUpServer(const std::string& host, Family family) {
  ServerLookup lookup;
  const int wanted = family == Family::V4 ? AF_INET : family == Family::V6 ? AF_INET6 : AF_UNSPEC;
  // Says "IPv6" for Family::Any too, so use it only where a family is forced, as both places below
  // do.
  const char* wantedName = family == Family::V4 ? "IPv4" : "IPv6";
  if (const int literal = LiteralFamily(host)) {
    if (wanted != AF_UNSPEC && literal != wanted) {
      lookup.code = 11004;
      lookup.words = std::string("an ") + (literal == AF_INET ? "IPv4" : "IPv6") + " address, and " +
                     (family == Family::V4 ? "-4" : "-6") + " asks for " + wantedName;
      return lookup;
    }
    lookup.address = host;
    return lookup;
  }
  lookup.address = FirstAddress(host, wanted);
  // The second lookup, without the family, separates a name that lacks the forced family from one
  // that gives no address at all. With -6, a name that has only IPv4 addresses yields "no IPv6
  // address" instead of "no such host".
  if (lookup.address.empty() && wanted != AF_UNSPEC && !FirstAddress(host, AF_UNSPEC).empty()) {
    lookup.code = 11001;
    lookup.words = std::string("no ") + wantedName + " address";
  } else if (lookup.address.empty()) {
    lookup.code = 11001;
    lookup.words = "no such host";
  }
  return lookup;
}

}  // namespace linegaugecli
