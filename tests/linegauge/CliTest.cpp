// The command-line front tools/linegauge against the lab server: several
// tests at once on one server (separate processes), text and JSON output,
// exit status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "LabServer.h"
#include "support/LoopbackListener.h"

namespace {

using linegaugetest::LabServer;

// Two clients in separate processes, with 2 and 3 test connections, share one server. Both must
// succeed and leave a finished record, and only then is the server asked to stop.
TEST(LineGaugeCli, ServerRunsSeveralTestsAtOnceAndStopsOnSigterm) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  auto run = [&](const std::string& connections) {
    return testsupport::Run({linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port", server.ControlPort(),
                             "--test-port", server.TestPort(), "--bytes", "--duration", "3000000", "--interval",
                             "500000", "--connections", connections},
                            {}, 20000);
  };
  // std::launch::async gives each call its own thread, so the two clients overlap. With the
  // default policy the calls could be deferred until get() and run one after the other, which
  // would test nothing about concurrency.
  auto a = std::async(std::launch::async, run, "2");
  auto b = std::async(std::launch::async, run, "3");
  const auto ra = a.get();
  const auto rb = b.get();
  EXPECT_EQ(ra.exitCode, 0) << ra.out << ra.err;
  EXPECT_EQ(rb.exitCode, 0) << rb.out << rb.err;
  // A client may exit before the server has written its record, so the file is polled for up to 5
  // s. This is an ASSERT because the loop below would pass without checking anything if there were
  // no records.
  ASSERT_TRUE(server.WaitForRecords(2, 5000));
  for (const auto& record : server.Records()) EXPECT_NE(record.find("\"end\":true"), std::string::npos) << record;
  // Terminate() waits for the process to end, so it has to come before the search for the closing
  // message, which the server prints as it stops.
  EXPECT_TRUE(server.Terminate());
  EXPECT_NE(server.Output().find("linegauge-server stopped"), std::string::npos);
}

TEST(LineGaugeCli, JsonTextAndExitStatus) {
  // The load figure given to the server here has to come back through the client as server_load 5
  // in the JSON below.
  LabServer server({"--load", "5"});
  ASSERT_TRUE(server.Started()) << server.Output();
  const auto ok = testsupport::Run({linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port",
                                    server.ControlPort(), "--test-port", server.TestPort(), "--bytes", "--duration",
                                    "1000000", "--interval", "250000", "--json"},
                                   {}, 20000);
  EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("\"ok\": true"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("\"status_message\": \"OK\""), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("\"server_load\": 5"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("\"download\": {\"min_bps\": "), std::string::npos) << ok.out;
  EXPECT_TRUE(std::regex_search(ok.out, std::regex(R"("intervals": \[\{"bytes": \d+, "time_ms": \d+)"))) << ok.out;
  // When it ran, with what, and where each interval lies in its direction.
  EXPECT_TRUE(std::regex_search(ok.out, std::regex(R"("start_time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")")))
      << ok.out;
  EXPECT_TRUE(std::regex_search(ok.out, std::regex(R"("version": "\d+\.\d+\.\d+\.\d+", "library_version": "\d+\.\d+\.\d+\.\d+")")))
      << ok.out;
  // The backreferences tie neighbouring intervals together. If the first interval has time_ms 12,
  // it must start at 0 and end at 12, and the second must have start_ms 12. Fixed numbers would
  // not work, since the times differ from run to run.
  EXPECT_TRUE(std::regex_search(ok.out, std::regex(R"("time_ms": (\d+), "speed_bps": \d+, "start_ms": 0, "end_ms": \1\}, \{"bytes": \d+, "time_ms": (\d+), "speed_bps": \d+, "start_ms": \1)")))
      << "the second interval starts where the first ends\n" << ok.out;

  const auto text = testsupport::Run({linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port",
                                      server.ControlPort(), "--test-port", server.TestPort(), "--udp", "--bytes",
                                      "--duration", "500000", "--interval", "100000"},
                                     {}, 20000);
  EXPECT_EQ(text.exitCode, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("result: OK"), std::string::npos) << text.out;
  // The line must start at 0.00 and end right after the rate, so a line with a suffix such as the
  // warm-up mark does not match. The unit alternatives let the same pattern hold on slow and fast
  // machines.
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\n\[down\] +0\.00-\d+\.\d\d +s +[\d.]+ (B|KiB|MiB|GiB) +[\d.]+ (bit|kbit|Mbit|Gbit)/s\n)")))
      << "even a test shorter than an interval shows a line per direction\n" << text.out;
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\ndownload: avg [\d.]+ (bit|kbit|Mbit|Gbit)/s )"))) << text.out;
  EXPECT_EQ(text.out.find(" bit/s;"), std::string::npos) << "no raw bit/s figures\n" << text.out;

  // Nothing listens on the control port, so the run fails at its first connection and the test
  // port given here is never used. A failed run exits with 1 and still prints its JSON, which
  // carries the code and the step that failed.
  const auto failed = testsupport::Run({linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port",
                                        linegaugetest::ClosedPort(), "--test-port", "1", "--json"},
                                       {}, 20000);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.out.find("\"status\": 10061"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("\"failed_step\": \"control_connect\""), std::string::npos) << failed.out;

  // --latency: the figures in text and in JSON.
  for (const bool asJson : {false, true}) {
    // There is no --bytes here, so the duration of 1 is a time, which is what makes the warm-up
    // and measured lines checked below appear.
    std::vector<std::string> command = {linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port",
                                        server.ControlPort(), "--test-port", server.TestPort(), "--duration", "1",
                                        "--connections", "2", "--latency"};
    if (asJson) command.push_back("--json");
    const auto run = testsupport::Run(command, {}, 30000);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The count must begin with a digit from 1 to 9, so a run whose probes all went missing fails.
    // The JSON figures may also be written with an exponent, such as 5e-05, hence the e and the
    // minus sign in the class.
    const std::string pattern =
        asJson ? R"("download": \{"count": [1-9]\d*, "min_ms": [\d.e-]+, "median_ms": [\d.e-]+)"
               : R"(rtt download: +[1-9]\d* probes  min [\d.]+  median [\d.]+  p90 [\d.]+ ms)";
    EXPECT_TRUE(std::regex_search(run.out, std::regex(pattern))) << run.out;
    // The 2 is the number from --connections: a TCP snapshot missing from either connection would
    // lower it.
    const std::string tcp = asJson ? R"("upload_tcp": \{"connections": 2, "srtt_ms": [\d.e-]+)"
                                   : R"(tcp upload: +2 connections  srtt [\d.]+ ms)";
    EXPECT_TRUE(std::regex_search(run.out, std::regex(tcp))) << run.out;
    if (!asJson) {
      // A time-bounded direction: its warm-up marked, then a measured interval.
      EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(\n\[up\] +0\.00-1\.\d\d +s .*\(warm-up\)\n)"))) << run.out;
      // Nothing may follow the rate here, so a line marked as warm-up cannot satisfy this pattern.
      // The interval must also begin between 2.00 and 2.99 s.
      EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(\n\[down\] +2\.\d\d-\d\.\d\d +s +[\d.]+ \w+ +[\d.]+ \w+/s\n)")))
          << run.out;
    }
  }
  // This looks back at the first JSON run, which was made without --latency: the word must not
  // appear in it at all, not even with zero figures.
  EXPECT_EQ(ok.out.find("latency"), std::string::npos) << "only asked for";

  // A port without --server is an incomplete command line, which exits with 2, apart from the 1 of
  // a test that was tried and failed.
  const auto usage = testsupport::Run({linegaugetest::ClientBinary(), "--port", "1"}, {}, 5000);
  EXPECT_EQ(usage.exitCode, 2);
}

TEST(LineGaugeCli, LatencyTcpFiguresArePerDirection) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  const auto run = testsupport::Run({linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port",
                                     server.ControlPort(), "--test-port", server.TestPort(), "--duration", "2",
                                     "--latency", "--json"},
                                    {}, 30000);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::smatch up, down;
  // The class [^}]* cannot cross a closing brace, so the number comes from the named object
  // itself. With .* the upload pattern could run on and pick up the download's figure.
  ASSERT_TRUE(std::regex_search(run.out, up, std::regex(R"("upload_tcp": \{[^}]*"retransmits": (\d+))"))) << run.out;
  ASSERT_TRUE(std::regex_search(run.out, down, std::regex(R"("download_tcp": \{[^}]*"retransmits": (\d+))"))) << run.out;
  // The client only acknowledges during the download: what the kernel
  // counted over the connection's life is the upload's.
  if (std::stoll(up[1]) > 0) {
    // If the kernel's running total were reported for both directions, an upload with 5
    // retransmits would show 5 for the download too, and 5 < 5 fails. With none in the upload
    // there is nothing to tell apart, so the check is left out.
    EXPECT_LT(std::stoll(down[1]), std::stoll(up[1])) << run.out;
  }
}

// Each fault a person meets at the terminal: its exit status and its one line
// on standard error, with no usage text.
TEST(LineGaugeCli, ErrorsNameWhatFailedInOneLine) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  // This server gets the connection but sends no greeting, so the client has to give up by its own
  // negotiation timeout, set to 1 s below.
  LabServer silent({"--fault", "no-greeting"});
  ASSERT_TRUE(silent.Started()) << silent.Output();
  // This one answers on the control port, but the test connections do not complete, which leads to
  // the connection timeout instead of the negotiation one.
  LabServer refusing({"--fault", "no-accept"});
  ASSERT_TRUE(refusing.Started()) << refusing.Output();
  // This server appears only in a case whose command line is refused, so its record file must
  // still be empty at the end.
  LabServer untouched;
  ASSERT_TRUE(untouched.Started()) << untouched.Output();
  // The port is taken once and kept, because the same number goes into the arguments and into the
  // expected messages; a second call could return another one.
  const std::string closed = linegaugetest::ClosedPort();
  // Each case pairs arguments with an exit status and an expression for standard error. Dots,
  // brackets and parentheses in the messages are escaped since they have a meaning in a regular
  // expression; the port numbers are plain digits and can be joined in as they are.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string line;  // a regular expression for the whole of standard error
  } cases[] = {
      {{"--server", "127.0.0.1", "--port", closed, "--test-port", server.TestPort()},
       1,
       "linegauge: connecting to 127\\.0\\.0\\.1 port " + closed + " \\(--port\\): connection refused \\[code 10061\\]\n"},
      {{"--server", "127.0.0.1", "--port", server.ControlPort(), "--test-port", closed, "--duration", "1"},
       1,
       "linegauge: connecting the test connections to 127\\.0\\.0\\.1 port " + closed +
           " \\(--test-port\\): connection refused \\[code 10061\\]\n"},
      {{"--server", "no-such-host.invalid", "--port", server.ControlPort(), "--test-port", server.TestPort()},
       1,
       "linegauge: looking up no-such-host\\.invalid: (no such host \\[code 11001\\]|temporary failure in name "
       "resolution \\[code 11002\\])\n"},
      {{"--server", "127.0.0.1", "--port", silent.ControlPort(), "--test-port", silent.TestPort(),
        "--negotiation-timeout", "1"},
       1,
       "linegauge: negotiating the test with 127\\.0\\.0\\.1 port " + silent.ControlPort() +
           ": timed out \\(no answer from 127\\.0\\.0\\.1 port " + silent.ControlPort() + "\\) \\[code -3002\\]\n"},
      {{"--server", "127.0.0.1", "--port", refusing.ControlPort(), "--test-port", refusing.TestPort(),
        "--connection-timeout", "1"},
       1,
       "linegauge: connecting the test connections to 127\\.0\\.0\\.1 port " + refusing.TestPort() +
           " \\(--test-port\\): timed out \\[code -3004\\]\n"},
      {{"--server", "127.0.0.1", "--port", untouched.ControlPort(), "--test-port", untouched.TestPort(), "--connections",
        "0"},
       2,
       "linegauge: --connections takes a number of connections from 1 to 1024, not '0'\n"},
      {{"--server", "127.0.0.1", "--port", "5000"}, 2,
       "linegauge: --test-port is missing: the server's port for the test connections\n"},
      {{"--server", "127.0.0.1", "--port", "5000", "--test-port", "5001", "--bytes", "--flow"}, 2,
       "linegauge: --bytes and --flow exclude each other: choose one kind of test\n"},
      {{"--speed"}, 2, "linegauge: unknown option '--speed' \\(linegauge --help lists the options\\)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {linegaugetest::ClientBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = testsupport::Run(argv, {}, 20000);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.line << run.err;
    // regex_match must cover the whole text, unlike regex_search. A second line or a usage text
    // after the message therefore fails the case, and so does a missing newline at the end.
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.line))) << "stderr:\n" << run.err << "expected:\n" << c.line;
    if (c.exitCode == 2) {
      EXPECT_EQ(run.out, "") << "a bad command line runs no test";
    }
  }
  EXPECT_TRUE(untouched.Records().empty()) << "the refused command line reached the server";

  for (const char* help : {"--help", "-h"}) {
    const auto run = testsupport::Run({linegaugetest::ClientBinary(), help}, {}, 5000);
    EXPECT_EQ(run.exitCode, 0);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test: any text printed before the usage line fails it.
    EXPECT_EQ(run.out.rfind("Usage: linegauge --server HOST", 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
  const auto version = testsupport::Run({linegaugetest::ClientBinary(), "--version"}, {}, 5000);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(linegauge \d+(\.\d+){3} \(libLineGauge \d+(\.\d+){3}\)\n)")))
      << version.out;
}

// What a person at a terminal sees: the header at once and the first interval
// line within 2 s of the start, while the test still runs.
TEST(LineGaugeCli, TerminalShowsTheFirstIntervalWithinTwoSeconds) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "needs tmux";
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  // The process id gives this run a tmux server of its own, so parallel runs do not meet and the
  // kill-server below leaves other sessions alone. The empty configuration file keeps a user's
  // settings from changing the screen.
  const std::string socket = "linegauge-cli-" + std::to_string(getpid());
  const std::string command = linegaugetest::ClientBinary() + " --server 127.0.0.1 --port " + server.ControlPort() +
                              " --test-port " + server.TestPort() + " --duration 4";
  const auto start = std::chrono::steady_clock::now();
  // The session is detached, so this call returns while the client runs in the pane. The sleep
  // keeps the pane open after the client ends; otherwise tmux would close it and there would be no
  // screen to read or to show in a failure. The 160 columns leave room for lines to stay
  // unwrapped, as the searches below expect.
  const auto started = testsupport::Run({"/usr/bin/tmux", "-L", socket, "-f", "/dev/null", "new-session", "-d", "-x",
                                         "160", "-y", "50", command + "; sleep 30"},
                                        {}, 5000);
  ASSERT_EQ(started.exitCode, 0) << started.err;
  // The test starts when the program shows its header; the pane is read
  // every 100 ms, so each time is late by at most that much.
  std::string screen;
  // A value of -1 means not seen yet. It ends up in the ASSERTs below if the loop runs out.
  double headerAt = -1, firstLineAt = -1;
  for (int i = 0; i < 200 && firstLineAt < 0; ++i) {  // at most about 20 s
    screen = testsupport::Run({"/usr/bin/tmux", "-L", socket, "capture-pane", "-p"}, {}, 5000).out;
    // The clock is read after the capture, so a time can be late but never earlier than what the
    // screen showed.
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only the first sighting is kept. If header and first interval turn up in the same capture,
    // both get the same time, say 0.4 s, and the strict comparison after the loop fails, as it
    // should for output that was held back.
    if (headerAt < 0 && screen.rfind("linegauge ", 0) == 0) headerAt = now;
    if (screen.find("\n[up]") != std::string::npos)
      firstLineAt = now;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The tmux server is stopped before the ASSERTs, because a failing ASSERT returns from the test
  // at once and would leave the session running.
  testsupport::Run({"/usr/bin/tmux", "-L", socket, "kill-server"}, {}, 5000);
  ASSERT_GE(headerAt, 0) << "the header comes first\n" << screen;
  ASSERT_GE(firstLineAt, 0) << screen;
  EXPECT_LT(headerAt, firstLineAt) << "the header shows before the first interval, not with it\n" << screen;
  EXPECT_LE(firstLineAt - headerAt, 2.0) << "header at " << headerAt << " s, first line at " << firstLineAt << " s\n"
                                         << screen;
  // The screen is the capture that first showed an interval line, so a result on it would mean the
  // output came all at once at the end.
  EXPECT_EQ(screen.find("result:"), std::string::npos) << "the test was still running\n" << screen;
}

using testsupport::HasIpv6Loopback;

// The measured figure of a JSON run: the bytes the download brought.
long long DownloadBytes(const std::string& json) {
  // The search stops at the first closing brace, so exact_bytes has to come before any nested
  // object of the download. A missing figure gives -1, which fails the callers' check for more
  // than 0 just as an empty download does.
  std::smatch match;
  if (!std::regex_search(json, match, std::regex(R"("download": \{[^}]*"exact_bytes": (\d+))"))) return -1;
  return std::stoll(match[1]);
}

// Builds the client's command for a short JSON test limited by bytes. The caller gives the address
// options in `where`, family switches included, while the test port comes from the server; JSON is
// always on because DownloadBytes reads it.
std::vector<std::string> Byte(const std::vector<std::string>& where, const LabServer& server, bool udp = false) {
  std::vector<std::string> argv = {linegaugetest::ClientBinary()};
  argv.insert(argv.end(), where.begin(), where.end());
  argv.insert(argv.end(), {"--test-port", server.TestPort(), "--bytes", "--duration", "1000000", "--interval",
                           "250000", "--json"});
  if (udp) argv.push_back("--udp");
  return argv;
}

// IPv6 literals, bare and in brackets with the port, against a server on ::1;
// a test over the other family than asked is refused before any connection.
TEST(LineGaugeCli, TakesIpv6LiteralsWithAndWithoutBrackets) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine's loopback has no ::1";
  LabServer server({"--bind", "::1"});
  ASSERT_TRUE(server.Started()) << server.Output();
  // The bracket form with the port inside needs no --port. The last run adds -6 and UDP, so an
  // explicit family that agrees with the literal is covered as well.
  const struct {
    std::vector<std::string> where;
    bool udp;
  } runs[] = {
      {{"--server", "::1", "--port", server.ControlPort()}, false},
      {{"--server", "[::1]:" + server.ControlPort()}, false},
      {{"-6", "--server", "[::1]", "--port", server.ControlPort()}, true},
  };
  for (const auto& r : runs) {
    const auto run = testsupport::Run(Byte(r.where, server, r.udp), {}, 30000);
    EXPECT_EQ(run.exitCode, 0) << r.where[1] << "\n" << run.out << run.err;
    // The report names the bare address in each form: "[::1]:port" loses its brackets and its
    // port.
    EXPECT_NE(run.out.find("\"server\": \"::1\", \"address\": \"::1\""), std::string::npos) << run.out;
    EXPECT_GT(DownloadBytes(run.out), 0) << run.out;
  }
  // The three records are awaited before the refused runs start, so the count of 3 at the end
  // shows that those added nothing.
  ASSERT_TRUE(server.WaitForRecords(3, 5000));
  for (const auto& record : server.Records()) {
    EXPECT_NE(record.find("\"peer\":\"::1\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"end\":true"), std::string::npos) << record;
  }

  const auto v4 = testsupport::Run(Byte({"-4", "--server", "[::1]:" + server.ControlPort()}, server), {}, 20000);
  EXPECT_EQ(v4.exitCode, 1);
  EXPECT_NE(v4.out.find("\"status\": 11004"), std::string::npos) << v4.out;
  EXPECT_NE(v4.out.find("\"failed_step\": \"lookup\""), std::string::npos) << v4.out;
  const auto text = testsupport::Run({linegaugetest::ClientBinary(), "-4", "--server", "::1", "--port",
                                      server.ControlPort(), "--test-port", server.TestPort()},
                                     {}, 20000);
  EXPECT_EQ(text.exitCode, 1);
  // The text form is compared as a whole: one line that gives the reason, without brackets around
  // the address.
  EXPECT_EQ(text.err, "linegauge: looking up ::1: an IPv6 address, and -4 asks for IPv4 [code 11004]\n");
  EXPECT_EQ(server.Records().size(), 3u) << "no test reached the server";
}

// A server on "::" takes both families on each port, IPv4 clients matched and
// recorded as IPv4; a UDP download leaves from the address the client asked
// (127.0.0.5 is not the address the route back would choose, and the
// client's socket is connected to it).
TEST(LineGaugeCli, DualStackServerTakesBothFamilies) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine's loopback has no ::1";
  // An IPv4 client on a socket bound to "::" appears to the system as ::ffff:127.0.0.1. The
  // expected peers below are the plain IPv4 form, so the server has to convert it.
  LabServer server({"--bind", "::"});
  ASSERT_TRUE(server.Started()) << server.Output();
  const struct {
    std::string host;
    bool udp;
    std::string peer;
  } runs[] = {{"127.0.0.1", false, "127.0.0.1"}, {"::1", false, "::1"},   {"127.0.0.5", true, "127.0.0.1"},
              {"::1", true, "::1"}};
  for (const auto& r : runs) {
    const auto run = testsupport::Run(Byte({"--server", r.host, "--port", server.ControlPort()}, server, r.udp), {},
                                      30000);
    EXPECT_EQ(run.exitCode, 0) << r.host << (r.udp ? " UDP\n" : " TCP\n") << run.out << run.err;
    EXPECT_GT(DownloadBytes(run.out), 0) << run.out;
  }
  ASSERT_TRUE(server.WaitForRecords(4, 5000));
  const auto records = server.Records();
  // The clients ran one after another, so record i belongs to runs[i]. The limit of 4 keeps the
  // index inside runs should the file hold more records.
  for (std::size_t i = 0; i < records.size() && i < 4; ++i)
    EXPECT_NE(records[i].find("\"peer\":\"" + runs[i].peer + "\""), std::string::npos) << records[i];
}

// A name with only an IPv6 address: the system's own (ip6-localhost and the
// like) when /etc/hosts has one, else one of the test's own in a private
// mount namespace (root). There a name of a far IPv6 address shows -4's
// refusal (the resolver answers an IPv4 lookup of a name for ::1 with
// 127.0.0.1, so that one cannot).
TEST(LineGaugeCli, NameWithOnlyAnIpv6AddressIsMeasuredOverIpv6) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine's loopback has no ::1";
  // True when the name resolves to IPv6 addresses and to no IPv4 one. The hints leave the family
  // open so that both are returned, and a failed lookup leaves both flags false and so gives
  // false.
  auto onlyIpv6 = [](const char* name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool v4 = false, v6 = false;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
      for (const addrinfo* a = found; a; a = a->ai_next) (a->ai_family == AF_INET6 ? v6 : v4) = true;
      freeaddrinfo(found);
    }
    return v6 && !v4;
  };
  std::string name;
  for (const char* candidate : {"ip6-localhost", "ip6-loopback", "localhost6"})
    if (name.empty() && onlyIpv6(candidate)) name = candidate;
  std::vector<std::string> prefix;
  std::string hosts;
  const std::string far = "far-v6only.linegauge.test";
  if (name.empty()) {
    // Both the new mount namespace and the bind mount need root here, so without it the test is
    // skipped rather than failed.
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
      GTEST_SKIP() << "/etc/hosts names no IPv6-only host, and without root no private one can be made";
    name = "v6only.linegauge.test";
    hosts = (std::filesystem::temp_directory_path() / ("linegauge-hosts-" + std::to_string(getpid()))).string();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a client reads it.
    std::ofstream(hosts) << "::1 " << name << "\nfd00:29d::1 " << far << "\n127.0.0.1 localhost\n";
    // The argument after the script becomes $0, the private hosts file, and the client's command
    // follows as "$@". The mount is seen only inside the new namespace, so the machine's own
    // /etc/hosts stays as it is. With exec the client replaces the shell, and its exit status and
    // output come back directly.
    prefix = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
  }
  // The server takes IPv4 too, so a peer of ::1 shows that the client chose IPv6 by the name, not
  // that nothing else was open.
  LabServer server({"--bind", "::"});
  ASSERT_TRUE(server.Started()) << server.Output();
  // Puts the prefix before the client's command. With a name from the system the prefix is empty
  // and the client runs directly.
  auto command = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv = prefix;
    const auto run = Byte(extra, server);
    argv.insert(argv.end(), run.begin(), run.end());
    return testsupport::Run(argv, {}, 30000);
  };
  const auto any = command({"--server", name, "--port", server.ControlPort()});
  const auto v6 = command({"-6", "--server", name, "--port", server.ControlPort()});
  for (const auto* run : {&any, &v6}) {
    EXPECT_EQ(run->exitCode, 0) << name << "\n" << run->out << run->err;
    EXPECT_NE(run->out.find("\"address\": \"::1\""), std::string::npos) << run->out;
    EXPECT_GT(DownloadBytes(run->out), 0) << run->out;
  }
  // The far name exists only in the private hosts file, so this part runs only when one was made.
  if (!hosts.empty()) {
    const auto v4 = command({"-4", "--server", far, "--port", server.ControlPort()});
    EXPECT_EQ(v4.exitCode, 1) << v4.out << v4.err;
    EXPECT_NE(v4.out.find("\"status\": 11001, \"status_message\": \"no IPv4 address\""), std::string::npos)
        << v4.out;
    // Every prefixed command mounts this file anew, so it can go only after the last of them.
    std::filesystem::remove(hosts);
  }
  ASSERT_TRUE(server.WaitForRecords(2, 5000));
  for (const auto& record : server.Records()) EXPECT_NE(record.find("\"peer\":\"::1\""), std::string::npos) << record;
  // Exactly two: the unrestricted run and the -6 run. The refused -4 run, where it was made, must
  // not have left a record.
  EXPECT_EQ(server.Records().size(), 2u);
}

}  // namespace
