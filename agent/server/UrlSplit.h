// Splitting of the plain-HTTP service addresses into server, port, object and
// query, as the web services' addresses are written in the configuration.
#pragma once
#include <string>

struct SplitUrl {
  std::string server;
  unsigned port = 0;     // 0: the default HTTP port
  std::string object;    // without its leading "/", query included
  std::string query;     // text after the first "?", empty when none
  bool portValid = true; // false when the port does not fit 16 bits
  bool schemeValid = true; // false for a scheme other than http
};

SplitUrl SplitHttpUrl(const std::string& url);
// The address the request goes to: http://server[:port]/object
std::string RequestUrlOf(const SplitUrl& split);
