// Flow tests across a namespace chain with an 80 ms round trip: datagrams
// still in flight when a phase ends are read, not counted as lost (the client
// counts its sends until it sees "STOP", the server sends until it sees the
// client's).
#include <gtest/gtest.h>

#include <regex>

#include "LabServer.h"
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
