// The SNTP exchange: timestamp arithmetic, a real exchange with the lab
// responder, the answers it must refuse, and chrony as an independent server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "LabSntp.h"
#include "agent/maintenance/CSNTPClient.h"
#include "platform/clock.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

using maintenancetest::LabSntp;

// The upper 32 bits are seconds and the lower 32 are parts of 2^32 of a second, so 0x40000000 is
// 0.25 s.
constexpr NtpTimestamp Ts(std::uint32_t seconds, std::uint32_t fraction) {
  return (static_cast<NtpTimestamp>(seconds) << 32) | fraction;
}

// A loopback UDP port that was free a moment ago; -1 when none could be had.
int FreeUdpPort() {
  // Binding to port 0 lets the system choose and getsockname tells which port it was. The socket
  // is closed again, so the port is not reserved for the caller.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(probe);
  return port;
}

TEST(SntpArithmetic, MillisecondsBecomeRoundedFractions) {
  const std::int64_t base = 1700000000000LL;  // a whole second
  const NtpTimestamp whole = CSNTPClient::FromUnixMs(base);
  // 2208988800 is the number of seconds from 1900, where NTP time starts, to 1970.
  EXPECT_EQ(1700000000ULL + 2208988800ULL, whole >> 32);
  EXPECT_EQ(0u, whole & 0xFFFFFFFFu);
  struct Case {
    // One ms is 4294967.296 parts and rounds down. Two ms are 8589934.592 and round up to 8589935,
    // where cutting would give 8589934.
    int ms;
    std::uint32_t fraction;
  } const cases[] = {{1, 4294967u}, {2, 8589935u}, {500, 2147483648u}, {999, 4290672329u}};
  for (const Case& c : cases) EXPECT_EQ(c.fraction, CSNTPClient::FromUnixMs(base + c.ms) & 0xFFFFFFFFu) << c.ms;
}

TEST(SntpArithmetic, DifferencesAndOffsetOn64BitValues) {
  // Borrow from the seconds word: 10.25 s minus 9.75 s.
  EXPECT_NEAR(0.5, CSNTPClient::Difference(Ts(10, 0x40000000u), Ts(9, 0xC0000000u)), 1e-9);
  // The same two times swapped: the result must be signed and not a huge positive number.
  EXPECT_NEAR(-0.5, CSNTPClient::Difference(Ts(9, 0xC0000000u), Ts(10, 0x40000000u)), 1e-9);
  // Across the end of an NTP era.
  EXPECT_NEAR(2.0, CSNTPClient::Difference(Ts(1, 0), Ts(0xFFFFFFFFu, 0)), 1e-9);
  // Server 100 s ahead, 20 ms each way.
  const NtpTimestamp t1 = Ts(5000, 0);
  const NtpTimestamp t2 = Ts(5100, 85899346u);      // +100.02
  const NtpTimestamp t3 = Ts(5100, 171798692u);     // +100.04
  const NtpTimestamp t4 = Ts(5000, 257698038u);     // 0.06 later
  // The offset is the mean of t2 - t1 and t3 - t4: (100.02 + 99.98) / 2 = 100. The equal delays of
  // 20 ms each way cancel out.
  EXPECT_NEAR(100.0, CSNTPClient::Offset(t1, t2, t3, t4), 1e-6);
  // PC an hour ahead.
  EXPECT_NEAR(-3600.0, CSNTPClient::Offset(Ts(9000, 0), Ts(5400, 0), Ts(5400, 0), Ts(9000, 0)), 1e-9);
}

TEST(SntpExchange, MeasuresTheResponderOffsetAndSendsAClientRequest) {
  for (double offset : {30.0, -3600.0}) {
    // A responder for each offset, one ahead and one behind, so the sign of the result is checked
    // too.
    LabSntp server("127.0.0.1", 0, {"--offset", std::to_string(offset)});
    ASSERT_TRUE(server.Started());
    CSNTPClient client;
    client.SetTimeout(3000);
    NtpServerResponse response;
    ASSERT_TRUE(client.GetServerTime("127.0.0.1", &response, server.Port())) << client.LastError();
    EXPECT_NEAR(offset, response.offset, 0.05);
    EXPECT_EQ(2, response.stratum);
    EXPECT_EQ(1, server.Requests());
    // The responder's own log shows what was sent: 48 bytes in mode 3, the client mode.
    EXPECT_NE(std::string::npos, server.Out().find("length 48 mode 3")) << server.Out();
  }
}

TEST(SntpExchange, RefusesForgedShortOrLateAnswers) {
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    // Answers that arrive but break a rule share kInvalidAnswer, while the two cases where nothing
    // arrives in time share 10060.
    std::uint32_t error;
  } const cases[] = {
      {"foreign originate time", {"--wrong-originate"}, CSNTPClient::kInvalidAnswer},
      {"kiss-o'-death (stratum 0)", {"--stratum", "0"}, CSNTPClient::kInvalidAnswer},
      {"stratum 16", {"--stratum", "16"}, CSNTPClient::kInvalidAnswer},
      {"mode 3 (a client's packet)", {"--mode", "3"}, CSNTPClient::kInvalidAnswer},
      {"47 bytes", {"--length", "47"}, CSNTPClient::kInvalidAnswer},
      {"empty datagram", {"--length", "0"}, CSNTPClient::kInvalidAnswer},
      {"zero transmit time", {"--zero-transmit"}, CSNTPClient::kInvalidAnswer},
      {"silence", {"--silent"}, 10060u},
      {"answer after the time-out", {"--delay-ms", "900"}, 10060u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new responder and client for each case, so a late answer from one case cannot reach the
    // next.
    LabSntp server("127.0.0.1", 0, c.switches);
    ASSERT_TRUE(server.Started());
    CSNTPClient client;
    // Shorter than the 900 ms delay in the last case, so that answer comes too late and must count
    // as silence.
    client.SetTimeout(400);
    NtpServerResponse response;
    EXPECT_FALSE(client.GetServerTime("127.0.0.1", &response, server.Port()));
    EXPECT_EQ(c.error, client.LastError());
  }
}

TEST(SntpExchange, UnknownHostAndClosedPortFail) {
  CSNTPClient client;
  client.SetTimeout(400);
  NtpServerResponse response;
  EXPECT_FALSE(client.GetServerTime("", &response, 123));
  EXPECT_EQ(11001u, client.LastError());
  // A loopback port nobody listens on answers with an ICMP refusal.
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(client.GetServerTime("127.0.0.1", &response, port));
  // Only a code other than 0 is required, so the test does not depend on how the refusal is
  // reported.
  EXPECT_NE(0u, client.LastError());
}

// chrony as a second, independent server: it serves its local clock (never
// touching it, -x), so the offset measured against it is the exchange's own error.
TEST(SntpExchange, AgreesWithChrony) {
  const char* chronyd = "/usr/sbin/chronyd";
  if (access(chronyd, X_OK) != 0) GTEST_SKIP() << "chronyd is not installed";
  testsupport::TempRoot folder;
  // Chosen before chronyd starts, as the number has to be written into its configuration.
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  const std::string conf = folder.Join("chrony.conf");
  ASSERT_TRUE(testsupport::WriteFile(
      conf, "port " + std::to_string(port) +
                "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
                "driftfile " + folder.Join("drift") + "\npidfile " + folder.Join("chronyd.pid") + "\n"));
  // With -d chronyd stays in the foreground, so it remains this child and can be signalled at the
  // end.
  testsupport::Child chrony({chronyd, "-x", "-d", "-f", conf});

  CSNTPClient client;
  client.SetTimeout(500);
  NtpServerResponse response;
  bool answered = false;
  // chronyd needs a moment before it answers, so early failures are expected. With 500 ms for an
  // exchange and a pause of 100 ms, 40 attempts take about 24 s at most, and the loop ends early
  // if chronyd exits.
  for (int attempt = 0; attempt < 40 && !answered && chrony.Running(); ++attempt) {
    answered = client.GetServerTime("127.0.0.1", &response, port);
    if (!answered) platform::SleepMs(100);
  }
  ASSERT_TRUE(answered) << chrony.Err();
  EXPECT_LT(std::fabs(response.offset), 0.010);
  // The value of "local stratum 8" in the configuration, which shows that the answer's stratum is
  // passed on unchanged.
  EXPECT_EQ(8, response.stratum);
  chrony.Signal(SIGTERM);
  chrony.Wait(5000);
}

}  // namespace
