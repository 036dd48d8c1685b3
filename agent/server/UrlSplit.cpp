#include "agent/server/UrlSplit.h"

#include <cctype>

SplitUrl SplitHttpUrl(const std::string& url) {
  SplitUrl split;
  std::string rest = url;
  if (rest.rfind("http://", 0) == 0) rest.erase(0, 7);
  // Any other scheme would otherwise be taken for a host name and looked up.
  std::size_t scheme = rest.find("://");
  if (scheme != std::string::npos && scheme < rest.find('/')) split.schemeValid = false;

  std::size_t slash = rest.find('/');
  split.server = rest.substr(0, slash);
  if (slash != std::string::npos) split.object = rest.substr(slash + 1);

  // A query written straight after the host (host?query) belongs to the object:
  // the host name must not carry it to the name resolver.
  std::size_t hostQuery = split.server.find('?');
  if (hostQuery != std::string::npos) {
    split.query = split.server.substr(hostQuery + 1);
    split.object = split.server.substr(hostQuery) + (slash == std::string::npos ? "" : "/" + split.object);
    split.server.erase(hostQuery);
  } else {
    std::size_t objectQuery = split.object.find('?');
    if (objectQuery != std::string::npos) split.query = split.object.substr(objectQuery + 1);
  }

  // The colons of a bracketed IPv6 literal ("[::1]:8080") are not its port's.
  const std::size_t hostEnd = !split.server.empty() && split.server[0] == '[' ? split.server.find(']') : 0;
  std::size_t colon = split.server.find(':', hostEnd);
  if (colon != std::string::npos) {
    unsigned long port = 0;
    for (std::size_t i = colon + 1; i < split.server.size() && std::isdigit(static_cast<unsigned char>(split.server[i])); ++i) {
      port = port * 10 + static_cast<unsigned long>(split.server[i] - '0');
      if (port > 65535) {
        split.portValid = false;
        break;
      }
    }
    split.port = split.portValid ? static_cast<unsigned>(port) : 0;
    split.server.erase(colon);
  }
  return split;
}

std::string RequestUrlOf(const SplitUrl& split) {
  std::string url = "http://" + split.server;
  if (split.port != 0) url += ":" + std::to_string(split.port);
  return url + "/" + split.object;
}

std::string HostOfUrl(const std::string& url) {
  // A "://" further on (in a query) is no scheme's.
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme != std::string::npos && scheme + 1 == url.find('/') ? scheme + 3 : 0;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    std::string literal = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (const std::size_t zone = literal.find("%25"); zone != std::string::npos) literal.erase(zone + 1, 2);
    return literal;
  }
  return authority.substr(0, authority.find(':'));
}
