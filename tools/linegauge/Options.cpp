/*
 * Turns the argument list into an Options value, or into a request for help, the version or an
 * error line. ParseCommandLine goes through the arguments once, checking each value by itself as
 * it is stored, and stops at the first fault. Rules that involve several options wait until the
 * loop is over, so the order on the command line does not affect them. ParseUnsigned and ParseInt
 * do the number checks, and SplitServer takes the server text apart.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>

namespace linegaugecli {

// The limits and defaults in this text are written by hand: they repeat the constants below, the
// ranges in the parser and the initial values in Options, so change them together. The declaration
// in Options.h is what gives this const external linkage.
const char* const kUsage = R"(Usage: linegauge --server HOST --port N --test-port N [OPTION]...
Run one line speed test (upload, then download) against a speed-test server.

  --server HOST          the server's name or address: IPv4, IPv6 ("::1" or
                         "[::1]"), with ":PORT" for the control port if you
                         like ("[::1]:5000", "host:5000"); a name is looked up
                         once, for IPv4 and IPv6
  -4, --ipv4             use an IPv4 address only
  -6, --ipv6             use an IPv6 address only
  --port N               its control port
  --test-port N          its port for the test connections
  --udp                  UDP test connections (default TCP)
  --bytes                byte-bounded test: --duration and --interval are bytes
  --flow                 flow-bounded UDP test (implies --udp)
  --connections N        parallel test connections, 1 to 1024 (default 1; UDP: 1)
  --duration S           seconds per direction (byte-bounded: bytes per connection; default 10)
  --interval S           seconds per measurement interval (byte-bounded: bytes; default 1)
  --signature NAME       NONE, KONTIKI or SEQUENCE (default NONE; flow: SEQUENCE, its only one)
  --packet-size N        flow datagram length, 12 to 65507 (default 200)
  --packet-interval MS   flow datagram gap, at least 1 (default 20)
  --estimate N           estimated thruput usage passed to the server, bit/s (default 0)
  --negotiation-timeout S, --test-timeout S, --connection-timeout S
                         the library's time-outs (defaults 120, 60, 5)
  --debug-out FILE       write the datagram statistics dumps to FILE
  --repeat N             run N tests one after another in this process (one line per
                         test on standard error); the figures of the last are printed
  --latency              also measure round-trip time idle and under load, and the
                         connections' TCP figures in each direction
  --json                 print JSON at the end instead of text as the test runs
  -h, --help             show this help and exit
  --version              show the program's and the library's version and exit

Text output: a header line at once, one line per interval and direction while
the test runs (the client's own counts; the first 2 s of a time-bounded
direction are its warm-up, which the measurement leaves out), then the
summary of what the library measured.
Exit status: 0 test succeeded, 1 test failed, 2 bad command line.
)";

namespace {

constexpr unsigned long long kMaxConnections = 1024;  // the library's own limit
// The error text for --packet-size spells out both of these limits, so it has to follow any change
// here.
constexpr unsigned long long kMinFlowPacket = 12;
constexpr unsigned long long kMaxFlowPacket = 65507;

// The digit check comes first because strtoull by itself accepts leading blanks and signs, and
// would turn "-1" into a huge number. Twenty characters are enough for the largest 64-bit value,
// 18446744073709551615; a larger number of that length is caught through errno, which strtoull
// sets but does not clear. When only the maximum is exceeded, out has been written although the
// result is false.
bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && out <= max;
}

bool ParseInt(const std::string& text, int& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test, since strtol then leaves end at the terminator just as after a
  // complete number. The range is tested because long has 64 bits on 64-bit Linux and the cast
  // would cut it down. A minus sign is accepted, down to -2147483647.
  if (text.empty() || *end != '\0' || errno != 0 || value < -2147483647L || value > 2147483647L) return false;
  out = static_cast<int>(value);
  return true;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// Help and version return as soon as they are met, so they win over faults that come later but not
// over earlier ones: "--help --bogus" shows the help, "--bogus --help" is an error.
Parsed ParseCommandLine(const std::vector<std::string>& args) {
  Parsed parsed;
  Options& o = parsed.options;
  std::string serverPort;  // from "--server HOST:PORT"
  auto fail = [&](const std::string& message) {
    parsed.outcome = Parsed::Outcome::Error;
    parsed.error = message;
    return parsed;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.outcome = Parsed::Outcome::Help;
      return parsed;
    }
    if (arg == "--version") {
      parsed.outcome = Parsed::Outcome::Version;
      return parsed;
    }
    if (arg == "--udp") { o.udp = true; continue; }
    if (arg == "--bytes") { o.bytes = true; continue; }
    // Setting udp as well lets the single-connection rule after the loop cover flow tests without
    // naming them.
    if (arg == "--flow") { o.flow = o.udp = true; continue; }
    if (arg == "--latency") { o.latency = true; continue; }
    if (arg == "--json") { o.json = true; continue; }
    if (arg == "-4" || arg == "--ipv4" || arg == "-6" || arg == "--ipv6") {
      const Family family = arg == "-4" || arg == "--ipv4" ? Family::V4 : Family::V6;
      // Repeating the same family is accepted; only a change from one to the other is refused.
      if (o.family != Family::Any && o.family != family) return fail("-4 and -6 exclude each other: choose one family");
      o.family = family;
      continue;
    }

    // This list and the chain of branches below must match. A name that is only here would have
    // its value swallowed without effect, and a branch whose name is not here is never reached.
    static const char* const kWithValue[] = {
        "--server", "--port", "--test-port", "--connections", "--duration", "--interval", "--signature",
        "--packet-size", "--packet-interval", "--estimate", "--negotiation-timeout", "--test-timeout",
        "--connection-timeout", "--debug-out", "--repeat"};
    bool known = false;
    for (const char* name : kWithValue) known = known || arg == name;
    if (!known) return fail("unknown option " + Quoted(arg) + " (linegauge --help lists the options)");
    if (i + 1 >= args.size()) return fail(arg + " needs a value");
    // The next argument is the value whatever it looks like, and the loop skips it. In "--port
    // --udp" the text "--udp" is taken as the port and refused as not a number.
    const std::string& value = args[++i];

    // Returns an empty string when the value fits, otherwise the complete error line. The minimum
    // is tested after out is written: "--connections 0" stores 0, then fails as below 1. That does
    // no harm, because a problem ends the parse.
    auto number = [&](unsigned long long min, unsigned long long max, unsigned long long& out, const char* what) {
      if (ParseUnsigned(value, max, out) && out >= min) return std::string();
      return arg + " takes " + what + ", not " + Quoted(value);
    };
    std::string problem;
    int seconds = 0;
    // The port from this option stays in serverPort instead of going to o.port, so that a conflict
    // with --port can be seen after the loop in whichever order the two were given.
    if (arg == "--server") {
      if (value.empty()) {
        problem = "--server needs a name or address, not an empty text";
      } else if (SplitServer(value, &o.server, &serverPort, &problem) && !serverPort.empty()) {
        unsigned long long port = 0;
        if (!ParseUnsigned(serverPort, 65535, port) || port == 0)
          problem = "--server names the port " + Quoted(serverPort) + ": a port number from 1 to 65535 is needed";
      }
    } else if (arg == "--port" || arg == "--test-port") {
      unsigned long long port = 0;
      // The number is needed only for the range check; the options keep the port as the text that
      // was typed.
      problem = number(1, 65535, port, "a port number from 1 to 65535");
      (arg == "--port" ? o.port : o.testPort) = value;
    } else if (arg == "--connections") {
      problem = number(1, kMaxConnections, o.connections, "a number of connections from 1 to 1024");
    } else if (arg == "--duration") {
      problem = number(1, 0xFFFFFFFFull, o.duration, "a number from 1 to 4294967295");
    } else if (arg == "--interval") {
      problem = number(0, 0xFFFFFFFFull, o.interval, "a number from 0 to 4294967295");
    } else if (arg == "--signature") {
      o.signature = value;
      if (value != "NONE" && value != "KONTIKI" && value != "SEQUENCE")
        problem = "--signature takes NONE, KONTIKI or SEQUENCE, not " + Quoted(value);
    } else if (arg == "--packet-size") {
      problem = number(kMinFlowPacket, kMaxFlowPacket, o.packetSize, "a datagram length from 12 to 65507");
    } else if (arg == "--packet-interval") {
      problem = number(1, 0xFFFFFFFFull, o.packetInterval, "a number of milliseconds from 1 to 4294967295");
    } else if (arg == "--estimate") {
      problem = number(0, 0x7FFFFFFFFFFFFFFFull, o.estimate, "a number of bit/s");
    } else if (arg == "--negotiation-timeout" || arg == "--test-timeout" || arg == "--connection-timeout") {
      if (!ParseInt(value, seconds)) {
        problem = arg + " takes a number of seconds, not " + Quoted(value);
      } else {
        (arg == "--negotiation-timeout" ? o.negotiationTimeout
         : arg == "--test-timeout"      ? o.testTimeout
                                        : o.connectionTimeout) = seconds;
      }
    } else if (arg == "--debug-out") {
      if (value.empty()) problem = "--debug-out needs a file name";
      o.debugOut = value;
    } else if (arg == "--repeat") {
      problem = number(1, 1000000, o.repeat, "a number of tests from 1 to 1000000");
    }
    if (!problem.empty()) return fail(problem);
  }

  // What is missing, one fault at a time.
  if (o.server.empty()) return fail("--server is missing: name the speed-test server");
  // Compared as numbers, so "host:05000" and "--port 5000" agree. stoull cannot throw here, since
  // both texts passed the check for 1 to 65535 in the loop.
  if (!serverPort.empty() && !o.port.empty() && std::stoull(serverPort) != std::stoull(o.port))
    return fail("--server names port " + serverPort + " and --port " + o.port + ": give the control port once");
  // Has to come before the test for a missing port, or "--server host:5000" without --port would
  // be refused.
  if (o.port.empty()) o.port = serverPort;
  if (o.port.empty()) return fail("--port is missing: the server's control port");
  if (o.testPort.empty()) return fail("--test-port is missing: the server's port for the test connections");
  if (o.bytes && o.flow) return fail("--bytes and --flow exclude each other: choose one kind of test");
  if (o.udp && o.connections != 1)
    return fail("a UDP test has one connection: --connections " + std::to_string(o.connections) +
                " goes only with TCP");
  // The default depends on --flow, which may come after --signature, so it is chosen only now. It
  // must be filled in before the two checks below, which would otherwise refuse a flow test that
  // names no signature.
  if (o.signature.empty()) o.signature = o.flow ? "SEQUENCE" : "NONE";
  if (o.flow && o.signature != "SEQUENCE") return fail("--flow numbers its datagrams: it takes --signature SEQUENCE only");
  if (!o.flow && o.signature == "SEQUENCE") return fail("--signature SEQUENCE goes only with --flow");
  return parsed;
}

}  // namespace linegaugecli
