// Splitting of the plain-HTTP service addresses into server, port, object and
// query, as the web services' addresses are written in the configuration.
#pragma once
#include <string>

struct SplitUrl {
  std::string server;    // as written: an IPv6 literal keeps its brackets ("[::1]")
  unsigned port = 0;     // 0: the default HTTP port
  std::string object;    // without its leading "/", query included
  std::string query;     // text after the first "?", empty when none
  bool portValid = true; // false when the port does not fit 16 bits
  bool schemeValid = true; // false for a scheme other than http
};

SplitUrl SplitHttpUrl(const std::string& url);
// The address the request goes to: http://server[:port]/object
std::string RequestUrlOf(const SplitUrl& split);

// The host of an address ("scheme://[user@]host[:port]/..."; without a scheme
// the whole text is the authority) as a name lookup takes it: an IPv6 literal
// without its brackets, its zone ("%25eth0") as "%eth0". Empty when none.
std::string HostOfUrl(const std::string& url);
