// Where the test goes: the server's name or address as given (a name, IPv4,
// IPv6 with or without brackets, optionally ":PORT"), looked up once so that
// the control and the test connections all use the same address and family.
#pragma once

#include <string>

namespace linegaugecli {

// Which family the server's address must be of: either, or the one forced
// with -4 / -6.
enum class Family { Any = 0, V4 = 4, V6 = 6 };

// "--server" split into host and port: "[::1]:5000" -> "::1" and "5000",
// "host:5000" -> "host" and "5000", "::1" / "[::1]" / "host" -> no port.
// False with `problem` set when the text is none of these.
bool SplitServer(const std::string& text, std::string* host, std::string* port, std::string* problem);

struct ServerLookup {
  std::string address;  // the literal to connect to; empty on failure
  int code = 0;         // on failure: 11001 (no address of the family), 11004 (a literal of the other family)
  std::string words;    // on failure: what was wrong, for "looking up HOST: WORDS"
};

// A literal as such (checked against a forced family); a name looked up with
// both families (or the forced one), the system's preferred address first.
// IPv6 counts even when the machine has no global IPv6 address: a name for
// "::1" is a fine server on loopback.
ServerLookup LookUpServer(const std::string& host, Family family);

}  // namespace linegaugecli
