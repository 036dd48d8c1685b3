// linegauge's command line: every value is checked here, before any test, so
// that a wrong value is exit status 2 with a line that names it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ServerAddress.h"

namespace linegaugecli {

struct Options {
  std::string server, port, testPort, signature, debugOut;  // server: the host, without a port
  Family family = Family::Any;
  bool udp = false, bytes = false, flow = false, json = false, latency = false;
  unsigned long long connections = 1, duration = 10, interval = 1, packetSize = 200, packetInterval = 20,
                     estimate = 0, repeat = 1;
  std::optional<int> negotiationTimeout, testTimeout, connectionTimeout;
};

struct Parsed {
  enum class Outcome { Run, Help, Version, Error } outcome = Outcome::Run;
  Options options;
  std::string error;  // one line, without the program name
};

// args: the arguments after the program name.
Parsed ParseCommandLine(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace linegaugecli
