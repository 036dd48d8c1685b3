// The speed test under real use: several clients at once against one lab
// server, clients and servers that die in the middle of a test, clients that
// stall after their request, and garbage on the control port.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "LabServer.h"
#include "LineGauge.h"
#include "support/Process.h"

namespace {

using linegaugetest::LabServer;
using Clock = std::chrono::steady_clock;

// A raw control connection to the lab server.
class RawControl {
 public:
  explicit RawControl(const std::string& port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawControl() { Close(); }
  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next line, without its line feed; empty on time-out or close.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    while (::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TestParameters ByteBounded(const LabServer& server, unsigned connections) {
  return TestParameters(TestParameters::TCP, TestParameters::BYTEBOUNDED, TestParameters::NONE, TestParameters::ASIO,
                        "127.0.0.1", server.ControlPort(), server.TestPort(), 2000000, {0, 0}, connections, 500000,
                        0);
}

class LineGaugeRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    CCoravelLineGauge::SetNegotiationSocketTimeout(10);
    CCoravelLineGauge::SetTestSocketTimeout(10);
  }
  void TearDown() override {
    CCoravelLineGauge::SetNegotiationSocketTimeout(120);
    CCoravelLineGauge::SetTestSocketTimeout(60);
  }
  static void RunOk(const LabServer& server, unsigned connections) {
    TestResults results(static_cast<int>(connections));
    CCoravelLineGauge().DoTest(ByteBounded(server, connections), results);
    EXPECT_FALSE(results.IsInError()) << results.GetErrorCode() << " " << results.GetErrorReason();
    EXPECT_GE(results.GetTotalBytesReceivedByServer(), 2000000LL * connections);
  }
};

TEST_F(LineGaugeRobustness, EightClientsAtOnceAllSucceedWithTheirOwnFigures) {
  LabServer server({"--quiet"});
  ASSERT_TRUE(server.Started()) << server.Output();
  std::vector<std::future<testsupport::ProcessResult>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      return testsupport::Run({linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port", server.ControlPort(),
                               "--test-port", server.TestPort(), "--bytes", "--duration", "2000000", "--interval",
                               "500000", "--connections", "2", "--json"},
                              {}, 60000);
    }));
  }
  static const std::regex uploadBytes(R"re("upload": \{[^}]*"exact_bytes": (\d+))re");
  for (auto& client : clients) {
    const auto result = client.get();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, uploadBytes)) << result.out;
    // Each test's server figures are its own two connections' bytes: about
    // 2 x 2,000,000, never another test's on top.
    const long long bytes = std::stoll(match[1]);
    EXPECT_GE(bytes, 4000000);
    EXPECT_LT(bytes, 4000000 + 2 * 131072);
  }
  ASSERT_TRUE(server.WaitForRecords(8, 10000));
  for (const auto& record : server.Records()) {
    EXPECT_NE(record.find("\"attached\":2"), std::string::npos) << record;
    EXPECT_NE(record.find("\"end\":true"), std::string::npos) << record;
  }
}

TEST_F(LineGaugeRobustness, AClientKilledMidTestLeavesTheServerServing) {
  LabServer server({"--quiet"});
  ASSERT_TRUE(server.Started()) << server.Output();
  {
    testsupport::Child client({linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port", server.ControlPort(),
                               "--test-port", server.TestPort(), "--duration", "5", "--connections", "3"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // inside the upload
    client.Signal(SIGKILL);
    client.Wait(5000);
  }
  ASSERT_TRUE(server.WaitForRecords(1, 10000));
  EXPECT_NE(server.Records()[0].find("\"end\":false"), std::string::npos) << server.Records()[0];
  RunOk(server, 2);
}

TEST_F(LineGaugeRobustness, AServerKilledMidTestEndsTheClientWithAClearCode) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  CCoravelLineGauge::SetTestSocketTimeout(3);
  CCoravelLineGauge::SetNegotiationSocketTimeout(3);
  TestResults results(2);
  const TestParameters parameters(TestParameters::TCP, TestParameters::TIMEBOUNDED, TestParameters::NONE,
                                  TestParameters::ASIO, "127.0.0.1", server.ControlPort(), server.TestPort(), 5,
                                  {0, 0}, 2, 1, 0);
  const auto start = Clock::now();
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    server.Kill();
  });
  CCoravelLineGauge().DoTest(parameters, results);
  killer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(results.IsInError());
  // A reset or end of file on a socket (-1000), or a time-out (-3000).
  EXPECT_TRUE(results.GetErrorCategory() == -1000 || results.GetErrorCategory() == -3000)
      << results.GetErrorCategory() << " " << results.GetErrorCode() << " " << results.GetErrorReason();
  EXPECT_NE(results.GetErrorReason(), "NO ERROR");
  EXPECT_LT(seconds, 1.0 + 3.0 + 3.0);
}

// Test connections carry nothing naming their test: a client that stalls
// after its request must not take the next client's connections, nor hold the
// next client from its address longer than the server's idle wait (1.5 s):
// that client gives up on its negotiation after 4 s, well before the stalled
// test's own 6-second wait for its connections would end.
TEST_F(LineGaugeRobustness, AClientStalledAfterItsRequestDoesNotTakeTheNextTestsConnections) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  RawControl stalled(server.ControlPort());
  ASSERT_TRUE(stalled.Connected());
  EXPECT_EQ(stalled.ReadLine().size(), 45u);
  ASSERT_TRUE(stalled.Send("BYTEBOUNDED TCP ASIO NONE " + server.TestPort() + " 2000000 0 0 500000 2 0 \n"));
  EXPECT_EQ(stalled.ReadLine().rfind("OK buffer", 0), 0u);
  CCoravelLineGauge::SetNegotiationSocketTimeout(4);
  const auto start = Clock::now();
  RunOk(server, 2);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500 + 2500));
  ASSERT_TRUE(server.WaitForRecords(2, 15000));
  int ended = 0;
  for (const auto& record : server.Records()) {
    if (record.find("\"end\":true") != std::string::npos) {
      ++ended;
      EXPECT_NE(record.find("\"attached\":2"), std::string::npos) << record;
    } else {
      EXPECT_NE(record.find("\"attached\":0"), std::string::npos) << record;
    }
  }
  EXPECT_EQ(ended, 1);
}

// A UDP socket on 127.0.0.1 that sends to the server's test port.
class RawUdp {
 public:
  explicit RawUdp(const std::string& port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timeval timeout{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawUdp() { ::close(fd_); }
  void Send(std::uint32_t sequence) {
    unsigned char datagram[200] = {};
    for (int i = 0; i < 4; ++i) datagram[i] = static_cast<unsigned char>(sequence >> (8 * i));
    ::send(fd_, datagram, sizeof datagram, 0);
  }
  // Datagrams waiting or coming within 100 ms (at most 20).
  int Drain() {
    int count = 0;
    unsigned char buffer[2048];
    while (count < 20 && ::recv(fd_, buffer, sizeof buffer, 0) > 0) ++count;
    return count;
  }

 private:
  int fd_ = -1;
};

// A stray datagram of the right size from the client's address, sent before
// the client's first, must not become the flow test's peer: the server's
// download goes to the client that numbers its datagrams from 1.
TEST_F(LineGaugeRobustness, AStrayDatagramDoesNotBecomeAFlowTestsPeer) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  RawControl control(server.ControlPort());
  ASSERT_TRUE(control.Connected());
  EXPECT_EQ(control.ReadLine().size(), 45u);
  ASSERT_TRUE(control.Send("FLOWBOUNDED UDP ASIO NONE " + server.TestPort() + " 1 200 20 1 1 0 \n"));
  EXPECT_EQ(control.ReadLine().rfind("OK buffer", 0), 0u);
  RawUdp stray(server.TestPort()), client(server.TestPort());
  stray.Send(0x7A3B9C11);
  int toStray = 0, toClient = 0;
  const auto until = Clock::now() + std::chrono::seconds(8);
  for (std::uint32_t sequence = 1; Clock::now() < until && toClient == 0; ++sequence) {
    if (sequence <= 100) client.Send(sequence);
    toStray += stray.Drain();
    toClient += client.Drain();
  }
  EXPECT_GT(toClient, 0) << "the download goes to the client";
  EXPECT_EQ(toStray, 0);
}

TEST_F(LineGaugeRobustness, GarbageOnTheControlPortNeverCrashesTheServer) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  const std::string binary("\x00\xff\xfe\x01\r\n\x80\x7f", 8);
  const std::vector<std::string> inputs = {
      "garbage\n",
      "TIMEBOUNDED TCP ASIO NONE",                          // half a line, then the close
      std::string(1024 * 1024, 'A') + "\n",                // a 1 MB line
      binary + binary + "\n",
      "TIMEBOUNDED TCP ASIO NONE 5003 0 0 0 1 1 0 \nEND\n",  // a forged request
      "FLOWBOUNDED UDP ASIO SEQUENCE 1 99999999999999999999 1 1 1 1 1 \n",
  };
  for (const auto& input : inputs) {
    RawControl raw(server.ControlPort());
    ASSERT_TRUE(raw.Connected());
    raw.ReadLine();
    raw.Send(input);
    raw.Close();
  }
  RunOk(server, 1);
  ASSERT_TRUE(server.WaitForRecords(inputs.size() + 1, 15000));
  // Raw request bytes are escaped: every record stays printable ASCII.
  for (const auto& record : server.Records())
    for (char c : record) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << record.substr(0, 200);
  EXPECT_TRUE(server.Terminate());
}

}  // namespace
