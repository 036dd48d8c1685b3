// The lab SNTP responder over IPv6: on ::1, and on "::" for both families,
// where every answer must leave from the address its request went to (the
// agent's SNTP client, like most, connects its socket and drops anything else).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "LabSntp.h"
#include "support/LoopbackListener.h"

namespace {

using maintenancetest::LabSntp;

using testsupport::HasIpv6Loopback;

// One request from a socket connected to host:port; true when an answer came
// within 2 s and echoes the request's transmit time as its originate time.
bool Answered(const std::string& host, int port) {
  sockaddr_storage to{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return false;
  }
  const int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  unsigned char request[48] = {0x23};
  for (int i = 40; i < 48; ++i) request[i] = static_cast<unsigned char>(0xA0 + i);
  unsigned char answer[68] = {};
  ssize_t got = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 && send(fd, request, sizeof request, 0) == 48) {
    pollfd waiter{fd, POLLIN, 0};
    if (poll(&waiter, 1, 2000) == 1) got = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
  }
  close(fd);
  return got == 48 && std::memcmp(answer + 24, request + 40, 8) == 0;
}

TEST(LabSntpServer, AnswersOverIpv6AndOnBothFamiliesFromTheAddressAsked) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine's loopback has no ::1";
  LabSntp v6("::1", 0, {});
  ASSERT_TRUE(v6.Started()) << v6.Out();
  EXPECT_NE(v6.Out().find("listening udp [::1]:" + std::to_string(v6.Port()) + "\n"), std::string::npos) << v6.Out();
  EXPECT_TRUE(Answered("::1", v6.Port())) << v6.Out();
  EXPECT_NE(v6.Out().find("request from [::1]:"), std::string::npos) << v6.Out();
  EXPECT_FALSE(Answered("127.0.0.1", v6.Port())) << "::1 takes no IPv4";

  // "::": both families on one socket. 127.0.0.5 is a loopback address the
  // route to the client would not choose as the answer's source.
  LabSntp both("::", 0, {});
  ASSERT_TRUE(both.Started()) << both.Out();
  for (const char* host : {"::1", "127.0.0.1", "127.0.0.5"}) EXPECT_TRUE(Answered(host, both.Port())) << host;
  EXPECT_EQ(both.Requests(), 3);
  EXPECT_NE(both.Out().find("request from 127.0.0.1:"), std::string::npos) << "IPv4 clients written as IPv4\n"
                                                                            << both.Out();
  EXPECT_EQ(both.Out().find("::ffff:"), std::string::npos) << both.Out();
}

// The same for IPv6 itself: a namespace of the test's own whose loopback has
// a second IPv6 address; the client, bound to ::1, asks that address, so an
// answer from ::1 (the route's choice) would not reach its connected socket.
TEST(LabSntpServer, AnswersFromTheIpv6AddressAskedNotTheRoutesChoice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string ns = "q10d29xs" + std::to_string(getpid() % 100000);
  testsupport::Run({"ip", "netns", "del", ns}, {}, 5000);
  ASSERT_EQ(testsupport::Run({"ip", "netns", "add", ns}, {}, 5000).exitCode, 0);
  struct Cleanup {
    std::string ns;
    ~Cleanup() { testsupport::Run({"ip", "netns", "del", ns}, {}, 5000); }
  } cleanup{ns};
  ASSERT_EQ(testsupport::Run({"ip", "-n", ns, "link", "set", "lo", "up"}, {}, 5000).exitCode, 0);
  const auto added = testsupport::Run({"ip", "-n", ns, "addr", "add", "fd00:29d::5/128", "dev", "lo", "nodad"}, {}, 5000);
  ASSERT_EQ(added.exitCode, 0) << added.err;

  testsupport::Child server({"ip", "netns", "exec", ns, std::string(QUORLANE_BIN_DIR) + "/sntp-server", "--bind", "::"});
  ASSERT_TRUE(server.WaitForOutput("listening udp [::]:", 10000)) << server.Out() << server.Err();
  const std::string out = server.Out();
  const std::string port = std::to_string(std::atoi(out.c_str() + out.rfind(':') + 1));
  // Two seconds for the answer; "answered" when one came to the connected socket.
  const std::string client =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
      "s.bind(('::1', 0))\n"
      "s.connect((sys.argv[1], int(sys.argv[2])))\n"
      "s.send(bytes([0x23]) + bytes(47))\n"
      "s.settimeout(2)\n"
      "try:\n"
      "    print('answered', len(s.recv(100)))\n"
      "except socket.timeout:\n"
      "    print('no answer')\n";
  for (const char* host : {"fd00:29d::5", "::1"}) {
    const auto run = testsupport::Run({"ip", "netns", "exec", ns, "python3", "-c", client, host, port}, {}, 10000);
    EXPECT_EQ(run.out, "answered 48\n") << host << "\n" << run.err << server.Out();
  }
  server.Signal(SIGTERM);
  server.Wait(5000);
}

}  // namespace
