// linegauge's presentation without a server: scaled units, the command-line
// checks (each fault its own line, exit status 2 before any test), the
// failure texts and the live interval lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FailureText.h"
#include "LiveLines.h"
#include "Options.h"
#include "Units.h"

namespace {

using namespace linegaugecli;

TEST(LineGaugeUnits, EachFigureGetsItsOwnUnitWithThreeDigits) {
  // Rates step up by factors of 1000 and stay at Gbit/s from there on, so 2.5e12 becomes 2500
  // Gbit/s. The unit is chosen with rounding in mind: 999,499 is still 999 kbit/s, but 999,600
  // would round to 1000 kbit/s and becomes 1.00 Mbit/s.
  const struct {
    double bps;
    const char* text;
  } rates[] = {{0, "0 bit/s"},         {999, "999 bit/s"},         {1000, "1.00 kbit/s"},
               {56000, "56.0 kbit/s"},  {999499, "999 kbit/s"},      {999600, "1.00 Mbit/s"},
               {19202160276.0, "19.2 Gbit/s"}, {17.2e9, "17.2 Gbit/s"}, {123.4e6, "123 Mbit/s"},
               {2.5e12, "2500 Gbit/s"}};
  for (const auto& r : rates) EXPECT_EQ(ScaledRate(r.bps), r.text) << r.bps;
  EXPECT_EQ(ScaledBytes(512), "512 B");
  // Byte counts step by 1024, unlike rates: 1536 / 1024 gives 1.50 KiB.
  EXPECT_EQ(ScaledBytes(1536), "1.50 KiB");
  EXPECT_EQ(ScaledBytes(1269760000), "1.18 GiB");
}

Parsed Parse(std::vector<std::string> args) { return ParseCommandLine(args); }

TEST(LineGaugeOptions, EachFaultHasItsOwnMessage) {
  // A complete, valid command line, so a fault added to it is the one reported.
  const std::vector<std::string> base = {"--server", "127.0.0.1", "--port", "5000", "--test-port", "5001"};
  auto with = [&](std::vector<std::string> extra) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--port", "5000", "--test-port", "5001"}, "--server is missing: name the speed-test server"},
      {{"--server", "h", "--test-port", "5001"}, "--port is missing: the server's control port"},
      {{"--server", "h", "--port", "5000"}, "--test-port is missing: the server's port for the test connections"},
      {with({"--bytes", "--flow"}), "--bytes and --flow exclude each other: choose one kind of test"},
      {with({"--connections", "0"}), "--connections takes a number of connections from 1 to 1024, not '0'"},
      {with({"--connections", "1025"}), "--connections takes a number of connections from 1 to 1024, not '1025'"},
      {with({"--udp", "--connections", "2"}), "a UDP test has one connection: --connections 2 goes only with TCP"},
      {with({"--port", "0"}), "--port takes a port number from 1 to 65535, not '0'"},
      {with({"--test-port", "http"}), "--test-port takes a port number from 1 to 65535, not 'http'"},
      {with({"--duration", "-3"}), "--duration takes a number from 1 to 4294967295, not '-3'"},
      {with({"--signature", "FOO"}), "--signature takes NONE, KONTIKI or SEQUENCE, not 'FOO'"},
      {with({"--signature", "SEQUENCE"}), "--signature SEQUENCE goes only with --flow"},
      {with({"--flow", "--signature", "NONE"}), "--flow numbers its datagrams: it takes --signature SEQUENCE only"},
      {with({"--flow", "--packet-size", "8"}), "--packet-size takes a datagram length from 12 to 65507, not '8'"},
      {with({"--test-timeout", "soon"}), "--test-timeout takes a number of seconds, not 'soon'"},
      {with({"--repeat"}), "--repeat needs a value"},
      {with({"--colour"}), "unknown option '--colour' (linegauge --help lists the options)"},
      {with({"-4", "-6"}), "-4 and -6 exclude each other: choose one family"},
      {with({"--server", "[::1]:5001"}), "--server names port 5001 and --port 5000: give the control port once"},
      {with({"--server", "[::1"}), "--server takes a name or address, [IPv6 address] or HOST:PORT, not '[::1'"},
      {with({"--server", "[::1]5000"}), "--server takes a name or address, [IPv6 address] or HOST:PORT, not '[::1]5000'"},
      {with({"--server", "host:"}), "--server takes a name or address, [IPv6 address] or HOST:PORT, not 'host:'"},
      {with({"--server", "[127.0.0.1]:5000"}), "--server takes an IPv6 address in brackets, not '[127.0.0.1]:5000'"},
      {with({"--server", "[::1]:70000"}), "--server names the port '70000': a port number from 1 to 65535 is needed"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.outcome, Parsed::Outcome::Error) << c.message;
    EXPECT_EQ(parsed.error, c.message);
  }
  EXPECT_EQ(Parse(with({"--connections", "3"})).outcome, Parsed::Outcome::Run);
  // --flow alone selects SEQUENCE, whereas naming NONE next to it is one of the faults above.
  EXPECT_EQ(Parse(with({"--flow"})).options.signature, "SEQUENCE");
  // Arguments are judged in order: the bad port is met before --help, so help is not reached.
  EXPECT_EQ(Parse({"--port", "x", "--help"}).outcome, Parsed::Outcome::Error) << "the first fault wins";
  EXPECT_EQ(Parse({"-h"}).outcome, Parsed::Outcome::Help);

  // Where the test goes: the host without brackets or port, the port from
  // "--server" when --port is left out, and the family asked for.
  const struct {
    // A bare IPv6 address is taken whole, without reading its last colon as a port separator; a
    // port after such an address needs brackets. The zone in fe80::1%eth0 stays part of the host.
    // A port given in both places passes if the two agree, as host.example:5000 with --port 5000
    // does.
    std::vector<std::string> args;
    std::string server, port;
    Family family;
  } servers[] = {
      {{"--server", "::1", "--port", "5000"}, "::1", "5000", Family::Any},
      {{"--server", "[::1]", "--port", "5000"}, "::1", "5000", Family::Any},
      {{"--server", "[fe80::1%eth0]:5000", "-6"}, "fe80::1%eth0", "5000", Family::V6},
      {{"-4", "--server", "host.example:5000", "--port", "5000"}, "host.example", "5000", Family::V4},
      {{"--ipv6", "--server", "2001:db8::7", "--port", "80"}, "2001:db8::7", "80", Family::V6},
      {{"--server", "192.0.2.1:443"}, "192.0.2.1", "443", Family::Any},
  };
  for (const auto& c : servers) {
    auto args = c.args;
    // The rows leave out the test port, which is required, so it is added here.
    args.insert(args.end(), {"--test-port", "5001"});
    const Parsed parsed = Parse(args);
    // Ends the test on a rejected command line, whose options would not be worth comparing, and
    // shows the parser's message.
    ASSERT_EQ(parsed.outcome, Parsed::Outcome::Run) << parsed.error;
    EXPECT_EQ(parsed.options.server, c.server);
    EXPECT_EQ(parsed.options.port, c.port);
    EXPECT_EQ(parsed.options.family, c.family) << c.server;
  }
  EXPECT_EQ(Parse({"--version"}).outcome, Parsed::Outcome::Version);
}

TEST(LineGaugeFailureText, NamesTheStepTheAddressAndTheFaultWithTheLibraryCode) {
  // Server and both ports are fixed, so the texts can differ only through step, category, code and
  // reason.
  auto failure = [](TestProgress::Step_T step, int category, int code, const char* reason) {
    FailureContext f;
    f.step = step;
    f.category = category;
    f.code = code;
    f.reason = reason;
    f.server = "192.0.2.7";
    f.port = "5000";
    f.testPort = "5001";
    return f;
  };
  const struct {
    // The step selects the wording and the port: control connection and negotiation name 5000,
    // test connections and the download name 5001. Known socket codes get a wording of their own,
    // so 10061 reads "connection refused" under both reason texts used here, and 11001 turns the
    // connecting step into "looking up". Code -3002 adds that no answer came, while -3004 is a
    // plain timeout. With category -4000 the server's reason is shown with its first letter in
    // lower case. An abort names neither step nor server.
    FailureContext failure;
    const char* text;
  } cases[] = {
      {failure(TestProgress::CONTROL_CONNECTING, -1000, 10061,
               "No connection could be made because the target machine actively refused it."),
       "connecting to 192.0.2.7 port 5000 (--port): connection refused [code 10061]"},
      {failure(TestProgress::CONNECTING, -1000, 10061, "No connection could be made"),
       "connecting the test connections to 192.0.2.7 port 5001 (--test-port): connection refused [code 10061]"},
      {failure(TestProgress::CONTROL_CONNECTING, -1000, 11001, "No such host is known."),
       "looking up 192.0.2.7: no such host [code 11001]"},
      {failure(TestProgress::CONTROL_CONNECTING, -3000, -3002, "Client Negotiation Timeout"),
       "connecting to 192.0.2.7 port 5000 (--port): timed out (no answer from 192.0.2.7 port 5000) [code -3002]"},
      {failure(TestProgress::NEGOTIATING, -3000, -3002, "Client Negotiation Timeout"),
       "negotiating the test with 192.0.2.7 port 5000: timed out (no answer from 192.0.2.7 port 5000) [code -3002]"},
      {failure(TestProgress::CONNECTING, -3000, -3004, "Client Could not Connect to Test Server"),
       "connecting the test connections to 192.0.2.7 port 5001 (--test-port): timed out [code -3004]"},
      {failure(TestProgress::DOWNLOADING, -1000, 10054, "An existing connection was forcibly closed"),
       "downloading from 192.0.2.7 port 5001: connection reset by peer [code 10054]"},
      {failure(TestProgress::NEGOTIATING, -3000, -3001, "Incompatible Client/Server versions"),
       "negotiating the test with 192.0.2.7 port 5000: what answers there is not a speed-test server of this version "
       "[code -3001]"},
      {failure(TestProgress::NEGOTIATING, -4000, 7, "Server Busy"),
       "the server 192.0.2.7 port 5000 refused the test: server Busy [code 7]"},
      {failure(TestProgress::UPLOADING, -3000, -3011, "Test Aborted"), "the test was aborted [code -3011]"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeFailure(c.failure), c.text);
}

// The lines for a run of progress readings, as the terminal would show them.
std::string Lines(const std::vector<TestProgress>& readings, unsigned interval, double warmUp) {
  // Filled in by open_memstream; pointer and size can be relied on only after the stream is
  // flushed or closed.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  {
    // The enclosing block ends this object's life before fclose, so it cannot outlive the stream
    // it writes to.
    LiveLines lines(out, interval, warmUp);
    for (const auto& p : readings) lines.Update(p);
    lines.Finish();
  }
  // Closing flushes the text and settles buffer and size. The string then copies the bytes, after
  // which the buffer, which belongs to the caller, can be freed.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Seconds and bytes are running totals for a direction, not amounts since the last reading. The
// download part defaults to zero for readings taken before it starts.
TestProgress Reading(TestProgress::Step_T step, double upSeconds, std::int64_t upBytes, double downSeconds = 0,
                     std::int64_t downBytes = 0) {
  TestProgress p;
  p.step = step;
  p.uploadSeconds = upSeconds;
  p.uploadBytes = upBytes;
  p.downloadSeconds = downSeconds;
  p.downloadBytes = downBytes;
  return p;
}

TEST(LineGaugeLiveLines, OneLinePerIntervalAndDirectionWithTheRestAtItsEnd) {
  using P = TestProgress;
  // With an interval of 1 s, the reading at 0.5 s prints nothing and the one at 1.0 s closes the
  // first line: 125,000,000 bytes are 119 MiB, or 1.00 Gbit/s. The step after the upload closes
  // its rest from 2.0 to 2.5 s, 62,500,000 bytes or 59.6 MiB. A warm-up of 2.0 s marks the lines
  // that end by then, counted separately for each direction, so the download's first second is
  // marked too.
  const auto text = Lines({Reading(P::NEGOTIATING, 0, 0), Reading(P::UPLOADING, 0.5, 60'000'000),
                           Reading(P::UPLOADING, 1.0, 125'000'000), Reading(P::UPLOADING, 2.0, 250'000'000),
                           Reading(P::UPLOADING, 2.3, 290'000'000),
                           // the upload's end was not seen while it ran: its rest comes from its final figures
                           Reading(P::WAITING_FOR_DOWNLOAD, 2.5, 312'500'000),
                           Reading(P::DOWNLOADING, 2.5, 312'500'000, 1.0, 1'250'000),
                           Reading(P::DOWNLOADING, 2.5, 312'500'000, 1.04, 1'300'000),
                           Reading(P::WAITING_FOR_RESULTS, 2.5, 312'500'000, 1.04, 1'300'000)},
                          1, 2.0);
  EXPECT_EQ(text,
            "[up]     0.00-1.00   s     119 MiB   1.00 Gbit/s  (warm-up)\n"
            "[up]     1.00-2.00   s     119 MiB   1.00 Gbit/s  (warm-up)\n"
            "[up]     2.00-2.50   s    59.6 MiB   1.00 Gbit/s\n"
            "[down]   0.00-1.00   s    1.19 MiB   10.0 Mbit/s  (warm-up)\n")
      << "the download's rest of 0.04 s is too short for a line";

  // A direction over between two readings still gets its line, the upload's first.
  const auto quick = Lines({Reading(P::CONNECTING, 0, 0), Reading(P::WAITING_FOR_RESULTS, 0.02, 1000, 0.01, 500)}, 1, 0);
  // Both directions finish inside one interval: 1000 * 8 / 0.02 and 500 * 8 / 0.01 are each 400
  // kbit/s. The download's 0.01 s is shorter than the rest dropped above, yet it is printed
  // because that direction has no other line.
  EXPECT_EQ(quick,
            "[up]     0.00-0.02   s      1000 B    400 kbit/s\n"
            "[down]   0.00-0.01   s       500 B    400 kbit/s\n");
  // A test that failed in the upload: what was measured up to then.
  const auto failed = Lines({Reading(P::UPLOADING, 0.3, 3000)}, 1, 0);
  // No later step arrives to close the upload, so Finish has to write the partial interval: 3000 *
  // 8 / 0.3 is 80.0 kbit/s.
  EXPECT_EQ(failed, "[up]     0.00-0.30   s    2.93 KiB   80.0 kbit/s\n");
}

}  // namespace
