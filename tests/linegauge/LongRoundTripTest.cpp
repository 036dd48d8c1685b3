// Flow tests across a namespace chain with an 80 ms round trip: datagrams
// still in flight when a phase ends are read, not counted as lost (the client
// counts its sends until it sees "STOP", the server sends until it sees the
// client's).
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <vector>

#include <boost/asio.hpp>

#include "LabServer.h"
#include "SendBuffer.h"
#include "NetChain.h"
#include "support/Process.h"

namespace {

using linegaugetest::LabServer;
using measuretest::NetChain;

int Field(const std::string& json, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(json, match, std::regex("\"" + name + "\": (-?\\d+)"))) return -1;
  return std::stoi(match[1]);
}

TEST(LineGaugeLongRoundTrip, FlowDatagramsInFlightAreNotLost) {
  NetChain chain("q11t", {"--net", "10.212", "--delay", "40"});
  SKIP_WITHOUT_CHAIN(chain);
  LabServer server({"--bind", chain.Address("server")}, {"ip", "netns", "exec", chain.Namespace("server")});
  ASSERT_TRUE(server.Started()) << server.Output();
  const auto result = testsupport::Run(
      {"ip", "netns", "exec", chain.Namespace("client"), linegaugetest::ClientBinary(), "--server",
       chain.Address("server"), "--port", server.ControlPort(), "--test-port", server.TestPort(), "--flow",
       "--duration", "2", "--packet-size", "200", "--packet-interval", "5", "--json"},
      {}, 60000);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const int upWritten = Field(result.out, "upload_written");
  const int downWritten = Field(result.out, "download_written");
  EXPECT_GT(upWritten, 300);  // about 2 s at one every 5 ms
  EXPECT_GT(downWritten, 300);
  EXPECT_EQ(Field(result.out, "upload_read"), upWritten) << result.out;
  EXPECT_EQ(Field(result.out, "download_read"), downWritten) << result.out;
}

}  // namespace

namespace {

int SendBufferOf(boost::asio::ip::tcp::socket& socket) {
  boost::asio::socket_base::send_buffer_size size;
  socket.get_option(size);
  return size.value();
}

// Autotuning's maximum is less than a long fast path keeps in flight: test
// connections over a long round trip get the largest send buffer the system
// allows, those on a short one keep autotuning.
TEST(LineGaugeLongRoundTrip, SendBufferIsWidenedOnlyOnLongPaths) {
  NetChain chain("q11u", {"--net", "10.213", "--delay", "10"});
  SKIP_WITHOUT_CHAIN(chain);
  namespace asio = boost::asio;
  int widened = 0, loopback = 0, before = 0;
  std::size_t taken = 0;
  bool longPath = false, shortPath = true;
  ASSERT_TRUE(chain.RunInside("client", [&] {
    asio::io_context io;
    // A loopback connection: a short path.
    asio::ip::tcp::acceptor local(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket near(io);
    near.connect(local.local_endpoint());
    shortPath = linegauge::WidenSendBufferOnLongPath(near);
    loopback = SendBufferOf(near);
  }));
  std::unique_ptr<asio::io_context> serverIo;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  ASSERT_TRUE(chain.RunInside("server", [&] {
    serverIo = std::make_unique<asio::io_context>();
    acceptor = std::make_unique<asio::ip::tcp::acceptor>(
        *serverIo, asio::ip::tcp::endpoint(asio::ip::make_address(chain.Address("server")), 0));
  }));
  const unsigned short port = acceptor->local_endpoint().port();
  ASSERT_TRUE(chain.RunInside("client", [&] {
    asio::io_context io;
    asio::ip::tcp::socket far(io);
    far.connect(asio::ip::tcp::endpoint(asio::ip::make_address(chain.Address("server")), port));
    before = SendBufferOf(far);
    longPath = linegauge::WidenSendBufferOnLongPath(far);
    widened = SendBufferOf(far);
    // The peer reads nothing: the socket takes what its window lets through
    // and the unsent limit, not the megabytes of its width.
    far.non_blocking(true);
    const std::vector<char> chunk(65536, 'x');
    boost::system::error_code error;
    for (int i = 0; i < 1000 && !error; ++i) taken += far.write_some(asio::buffer(chunk), error);
  }));
  EXPECT_FALSE(shortPath);
  EXPECT_TRUE(longPath);
  EXPECT_GT(widened, before);
  EXPECT_GE(widened, 2 * 1024 * 1024);
  EXPECT_LT(loopback, widened);
  EXPECT_LT(taken, 2u * 1024 * 1024) << "unsent data beyond the limit";
}

}  // namespace
