// Command line of linegauge-server.
#include <cstdlib>
#include <string>

#include "SpeedServer.h"

namespace labspeed {

// A raw string, so the backslashes of the escapes are printed as typed; a closing parenthesis
// directly followed by a double quote would end it. The defaults and fault names are plain text
// and have to be edited along with the code.
std::string Usage() {
  return R"(usage: linegauge-server [options]
  --bind ADDR            address to listen on (default 127.0.0.1): IPv4 or IPv6,
                         "::" takes both families on each socket
  --port N               control port (default 0: any free port)
  --test-port N          TCP and UDP test port (default 0: any free port)
  --greeting TEXT        greeting line instead of the LineGauge one
                         (\r, \n, \t and \\ escapes are understood)
  --buffer N             buffer size of the "OK buffer N" reply (default 131072)
  --write-size N         bytes per TCP download write (default: the buffer size; at most --buffer)
  --send-buffer N        SO_SNDBUF of the TCP test connections (default 0: the kernel's autotuning)
  --load N               load figure of the results line (default 0)
  --load-no-separator    write ">Load>N" right behind the last value instead of " Load>N"
  --reply LINE           reply to the request with LINE (a refusal such as
                         "BUSY ErrorCode -4002 Load 97 Server busy")
  --stop-line LINE       send LINE instead of "STOP"
  --continue-line LINE   send LINE instead of "CONTINUE"
  --results-line LINE    send LINE instead of the measured results
  --fault NAME           misbehave (repeatable):
                           no-greeting          never send the greeting
                           stall-after-request  never answer the request
                           drop-after-request   close the control connection after the request
                           no-accept            never accept test connections (connects time out)
                           stall-upload         never read the upload
                           no-stop              never send "STOP"
                           drop-in-upload       close everything when the upload starts
                           stall-download       send no download data
                           drop-in-download     close everything 0.3 s into the download
                           zero-interval        report the first upload interval with 0 bytes
                           huge-reply           answer the request with a 16 MiB line of blanks after "OK"
                           huge-results         send a 16 MiB results line ("Results>0" and blanks)
  --warm-up-ms N         time-bounded upload warm-up (default 2000)
  --quiet-ms N           upload silence before "CONTINUE" (default 100)
  --threads N            data threads for the TCP test connections (default 4)
  --record FILE          append one JSON line per test
  --quiet                no per-test lines on standard output
The first line of output is "linegauge-server listening on ADDR control N test N".
SIGTERM or SIGINT stops the server.
)";
}

namespace {
// One pass from left to right, so the outcome of an escape is not read again: two backslashes and
// an n give one backslash and an n, not a line feed.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A single backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      // Any other escaped character stands for itself, which is also how a doubled backslash
      // becomes one.
      out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool Number(const std::string& text, long long low, long long high, long long& value) {
  char* end = nullptr;
  // Written even when the check below fails, so callers may use the value only after true.
  value = std::strtoll(text.c_str(), &end, 10);
  // Empty text is tested separately, because strtoll would read it as 0 and stop at the
  // terminator. "12x" stops at the x and is refused; an overflowing figure is clamped to the limit
  // of long long, which lies outside the ranges used here.
  return !text.empty() && end && *end == '\0' && value >= low && value <= high;
}
}  // namespace

// An empty result means either help or a mistake; only a mistake writes `error`, so a caller that
// passes it in empty can tell them apart. Options are applied in order, a later single-valued one
// replacing an earlier.
std::optional<ServerOptions> ParseOptions(int argc, char** argv, std::string& error) {
  ServerOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances the loop's own index, so the value is not read as an option next. Whatever follows
    // is taken: "--greeting --quiet" makes "--quiet" the greeting.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = "missing value after " + arg;
        return false;
      }
      out = argv[++i];
      return true;
    };
    // Builds on `value`, so `error` is already set by whichever step failed and the branches below
    // only have to return.
    auto number = [&](long long low, long long high, long long& out) {
      std::string text;
      if (!value(text)) return false;
      if (!Number(text, low, high, out)) {
        error = "bad number for " + arg + ": " + text;
        return false;
      }
      return true;
    };
    long long n = 0;
    std::string text;
    if (arg == "--help" || arg == "-h") {
      return std::nullopt;
    } else if (arg == "--bind") {
      if (!value(o.bind)) return std::nullopt;
    } else if (arg == "--port") {
      if (!number(0, 65535, n)) return std::nullopt;
      // The range check before it keeps this cast from cutting anything off.
      o.port = static_cast<unsigned short>(n);
    } else if (arg == "--test-port") {
      if (!number(0, 65535, n)) return std::nullopt;
      o.testPort = static_cast<unsigned short>(n);
    } else if (arg == "--greeting") {
      if (!value(text)) return std::nullopt;
      // SendLine adds the final line feed itself; a client that expects CR LF needs the text to
      // end in \r.
      o.greeting = Unescape(text);
    } else if (arg == "--buffer") {
      if (!number(1, 64LL * 1024 * 1024, n)) return std::nullopt;
      // Sizes the server's random block and the read buffer of each test connection: at the 64 MiB
      // limit, four connections take 256 MiB for reading.
      o.buffer = static_cast<std::size_t>(n);
    } else if (arg == "--write-size") {
      if (!number(1, 64LL * 1024 * 1024, n)) return std::nullopt;
      // May exceed the buffer size, whatever the order of the two options; TcpWrite cuts it to the
      // random block.
      o.writeSize = static_cast<std::size_t>(n);
    } else if (arg == "--send-buffer") {
      if (!number(0, 256LL * 1024 * 1024, n)) return std::nullopt;
      // The upper limit of 256 MiB also fits the int that the socket option takes.
      o.sendBuffer = static_cast<std::size_t>(n);
    } else if (arg == "--load") {
      if (!number(-2147483647LL, 2147483647LL, n)) return std::nullopt;
      o.load = static_cast<int>(n);
    } else if (arg == "--load-no-separator") {
      o.loadWithoutSeparator = true;
    } else if (arg == "--reply") {
      if (!value(text)) return std::nullopt;
      o.reply = Unescape(text);
    } else if (arg == "--stop-line") {
      if (!value(text)) return std::nullopt;
      o.stopLine = Unescape(text);
    } else if (arg == "--continue-line") {
      if (!value(text)) return std::nullopt;
      o.continueLine = Unescape(text);
    } else if (arg == "--results-line") {
      if (!value(text)) return std::nullopt;
      o.resultsLine = Unescape(text);
    } else if (arg == "--fault") {
      if (!value(text)) return std::nullopt;
      static const char* kFaults[] = {"no-greeting", "stall-after-request", "drop-after-request", "no-accept",
                                      "stall-upload", "no-stop", "drop-in-upload", "stall-download",
                                      "drop-in-download", "zero-interval", "huge-reply", "huge-results"};
      bool known = false;
      // A fault needs its name in this list as well as in the server's own checks; a name absent
      // here is refused before the server starts.
      for (const char* f : kFaults) known = known || text == f;
      if (!known) {
        error = "unknown fault: " + text;
        return std::nullopt;
      }
      // Faults add up over repeated options, unlike the single-valued settings.
      o.faults.insert(text);
    } else if (arg == "--warm-up-ms") {
      if (!number(0, 600000, n)) return std::nullopt;
      o.warmUpMs = static_cast<int>(n);
    } else if (arg == "--quiet-ms") {
      // Starts at 1, since CheckQuiet compares with "at least": with 0 it would send "CONTINUE"
      // without any silence.
      if (!number(1, 60000, n)) return std::nullopt;
      o.quietMs = static_cast<int>(n);
    } else if (arg == "--threads") {
      if (!number(1, 256, n)) return std::nullopt;
      o.threads = static_cast<int>(n);
    } else if (arg == "--record") {
      // Taken literally, without Unescape, so that backslashes in a path survive.
      if (!value(o.recordPath)) return std::nullopt;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else {
      error = "unknown option: " + arg;
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace labspeed
