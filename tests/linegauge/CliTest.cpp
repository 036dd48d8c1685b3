// The command-line front tools/linegauge against the lab server: several
// tests at once on one server (separate processes), text and JSON output,
// exit status.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "LabServer.h"

namespace {

using linegaugetest::LabServer;

TEST(LineGaugeCli, ServerRunsSeveralTestsAtOnceAndStopsOnSigterm) {
  LabServer server;
  ASSERT_TRUE(server.Started()) << server.Output();
  auto run = [&](const std::string& connections) {
    return testsupport::Run({linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port", server.ControlPort(),
                             "--test-port", server.TestPort(), "--bytes", "--duration", "3000000", "--interval",
                             "500000", "--connections", connections},
                            {}, 20000);
  };
  auto a = std::async(std::launch::async, run, "2");
  auto b = std::async(std::launch::async, run, "3");
  const auto ra = a.get();
  const auto rb = b.get();
  EXPECT_EQ(ra.exitCode, 0) << ra.out << ra.err;
  EXPECT_EQ(rb.exitCode, 0) << rb.out << rb.err;
  ASSERT_TRUE(server.WaitForRecords(2, 5000));
  for (const auto& record : server.Records()) EXPECT_NE(record.find("\"end\":true"), std::string::npos) << record;
  EXPECT_TRUE(server.Terminate());
  EXPECT_NE(server.Output().find("linegauge-server stopped"), std::string::npos);
}

TEST(LineGaugeCli, JsonTextAndExitStatus) {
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

  const auto text = testsupport::Run({linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port",
                                      server.ControlPort(), "--test-port", server.TestPort(), "--udp", "--bytes",
                                      "--duration", "500000", "--interval", "100000"},
                                     {}, 20000);
  EXPECT_EQ(text.exitCode, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("result: OK"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("direction"), std::string::npos) << text.out;

  const auto failed = testsupport::Run({linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port",
                                        linegaugetest::ClosedPort(), "--test-port", "1", "--json"},
                                       {}, 20000);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.out.find("\"status\": 10061"), std::string::npos) << failed.out;

  // --latency: the figures in text and in JSON.
  for (const bool asJson : {false, true}) {
    std::vector<std::string> command = {linegaugetest::ClientBinary(), "--server", "127.0.0.1", "--port",
                                        server.ControlPort(), "--test-port", server.TestPort(), "--duration", "1",
                                        "--connections", "2", "--latency"};
    if (asJson) command.push_back("--json");
    const auto run = testsupport::Run(command, {}, 30000);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string pattern =
        asJson ? R"("download": \{"count": [1-9]\d*, "min_ms": [\d.e-]+, "median_ms": [\d.e-]+)"
               : R"(rtt download: +[1-9]\d* probes  min [\d.]+  median [\d.]+  p90 [\d.]+ ms)";
    EXPECT_TRUE(std::regex_search(run.out, std::regex(pattern))) << run.out;
    const std::string tcp = asJson ? R"("upload_tcp": \{"connections": 2, "srtt_ms": [\d.e-]+)"
                                   : R"(tcp upload: +2 connections  srtt [\d.]+ ms)";
    EXPECT_TRUE(std::regex_search(run.out, std::regex(tcp))) << run.out;
  }
  EXPECT_EQ(ok.out.find("latency"), std::string::npos) << "only asked for";

  const auto usage = testsupport::Run({linegaugetest::ClientBinary(), "--port", "1"}, {}, 5000);
  EXPECT_EQ(usage.exitCode, 2);
}

}  // namespace
