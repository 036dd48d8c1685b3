// Gateway detection against the lab gateway service: identity, echoed
// values, profile changes, failures and oversized answers; with the
// configuration and results requests, peers that trickle.
#include "agent/scheduler/CGatewayDetection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ConfigFixture.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/maintenance/CConfigUpdate.h"
#include "agent/server/CResultsPoster.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/TricklePeer.h"

namespace {

class GatewayDetectionTest : public maintenancetest::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    if (HasFatalFailure()) return;
    UseConfig(ConfigText("one") + "[Scheduler]\nGatewayDetectionUrl=" + lab->Url("/gateway") + "\n");
    ASSERT_TRUE(testsupport::WriteFile(lab->DataFolder() + "/update/update.ini", "[Update]\n"));
    detection = std::make_unique<CGatewayDetection>(updater.get());
    detection->LoadIdentity();
  }
  void UseConfig(const std::string& text) {
    ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), text));
    ASSERT_EQ(S_OK, updater->LoadConfiguration());
  }
  static std::string Common(const char* name) {
    return platform::Utf16ToUtf8(ResultsStore().GetCommonText(name));
  }
  static int Flag(const char* name) {
    auto all = ResultsStore().CopyCommon();
    auto it = all.find(name);
    return it == all.end() ? -1 : it->second.flag;
  }
  bool AnswerFileGone() const { return !platform::paths::FileExists(CGatewayDetection::AnswerFilePath()); }

  std::unique_ptr<CGatewayDetection> detection;
};

TEST_F(GatewayDetectionTest, FirstCallAssignsAnIdAndLaterCallsEchoTheServiceValues) {
  Settings().SetLong("CriticalGWDetectFailures", 3, true);
  Settings().SetLong("PostedGWDetectLogs", 1, true);
  ASSERT_TRUE(detection->RunGatewayDetection());
  std::string query = lab->LastQuery("/gateway");
  EXPECT_EQ(std::string::npos, query.find("agent=")) << query;
  EXPECT_NE(std::string::npos, query.find("&profile=0&device_name=")) << query;

  std::uint32_t stored = 0;
  ASSERT_EQ(S_OK, CRegHelper().GetDWORD(kAgentKey, "AgentID", &stored));
  EXPECT_EQ(1000u, stored);
  EXPECT_EQ(1000, detection->AgentId());
  EXPECT_EQ(1000, updater->AgentId());
  EXPECT_EQ("Lab ISP", detection->IspName());
  EXPECT_EQ("127.0.0.1", detection->GatewayIp());
  EXPECT_EQ("2130706433", Common("ip_number"));
  for (const char* name : {"agent_id", "ip_address", "isp", "country", "profile", "ip_number"})
    EXPECT_EQ(1, Flag(name)) << name;
  EXPECT_EQ("GB", Common("country"));
  EXPECT_EQ(0, Setting("CriticalGWDetectFailures"));
  EXPECT_EQ(0, Setting("PostedGWDetectLogs"));
  EXPECT_NE(std::string::npos, Log().find("ISP identified as 'Lab ISP', IP: 127.0.0.1"));
  EXPECT_NE(std::string::npos, Log().find("Agent ID assigned to this machine: 1000"));
  EXPECT_TRUE(AnswerFileGone());

  // An extra value comes back on the next request; backslash-zero removes it.
  lab->Control("/lab/gateway?isp=unknown&extra.region=north");
  ASSERT_TRUE(detection->RunGatewayDetection());
  EXPECT_EQ("north", Common("region"));
  EXPECT_EQ("unknown", detection->IspName());
  ASSERT_TRUE(detection->RunGatewayDetection());
  query = lab->LastQuery("/gateway");
  EXPECT_NE(std::string::npos, query.find("&agent=1000&profile=0&device_name=&agent_id=1000&country=GB"
                                          "&ip_address=127.0.0.1&ip_number=2130706433&isp=unknown&region=north"))
      << query;
  lab->Control("/lab/gateway?extra.region=%5C0");
  ASSERT_TRUE(detection->RunGatewayDetection());
  EXPECT_EQ(-1, Flag("region"));
  ASSERT_TRUE(detection->RunGatewayDetection());
  EXPECT_EQ(std::string::npos, lab->LastQuery("/gateway").find("region="));
  // The same ID again is no new assignment.
  EXPECT_EQ(1u, [&] {
    std::string text = Log();
    std::size_t n = 0;
    for (auto at = text.find("Agent ID assigned"); at != std::string::npos; at = text.find("Agent ID assigned", at + 1))
      ++n;
    return n;
  }());
}

TEST_F(GatewayDetectionTest, NewProfileIsKeptAndTheConfigurationUpdated) {
  ServeConfig(ConfigText("two") + "[Scheduler]\nGatewayDetectionUrl=" + lab->Url("/gateway") + "\n");
  ASSERT_TRUE(detection->RunGatewayDetection());  // profile 0: no change
  EXPECT_EQ(0, lab->Count("/config"));

  lab->Control("/lab/gateway?profile=5");
  ASSERT_TRUE(detection->RunGatewayDetection());
  EXPECT_EQ(5, detection->ProfileId());
  EXPECT_EQ(5, updater->ProfileId());
  EXPECT_EQ(5, Setting("Profile"));
  EXPECT_EQ("5", Common("profile_id"));
  EXPECT_EQ(1, Flag("profile_id"));
  ASSERT_EQ(1, lab->Count("/config"));
  EXPECT_NE(std::string::npos, lab->LastQuery("/config").find("&agent=1000&profile=5&"));
  EXPECT_EQ("two", updater->GetString("Test", "Value"));

  // The next answer with the same profile changes nothing more.
  ASSERT_TRUE(detection->RunGatewayDetection());
  EXPECT_EQ(1, lab->Count("/config"));
}

TEST_F(GatewayDetectionTest, FailuresAndTheirCounter) {
  ASSERT_TRUE(detection->RunGatewayDetection());
  struct Case {
    const char* what;
    const char* control;  // spoils the next answer
    const char* message;
    int counterRise;
  } const cases[] = {
      {"no country", "/lab/gateway?country=", "Mandatory gateway fields missing!", 0},
      {"HTTP 500", "/lab/fault?path=/gateway&status=500&count=1",
       "Cannot retrieve Gateway information! Error code 500 ()", 1},
      {"dropped connection", "/lab/fault?path=/gateway&drop=1&count=1",
       "Cannot retrieve Gateway information! Error code 120", 1},
      {"binary answer", "/lab/fault?path=/gateway&bytes=4096&count=1", "Mandatory gateway fields missing!", 0},
      {"2 GB answer", "/lab/fault?path=/gateway&bytes=2147483648&stream=1&count=1",
       "Cannot retrieve Gateway information! Error code -24 ()", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lab->Control("/lab/gateway?country=GB&extra.marker=before");
    ASSERT_TRUE(detection->RunGatewayDetection());
    lab->Control(std::string(c.control) + (std::string(c.control).find("/lab/gateway") == 0 ? "&extra.marker=after" : ""));
    const long failures = Setting("CriticalGWDetectFailures");
    EXPECT_FALSE(detection->RunGatewayDetection());
    EXPECT_EQ(failures + c.counterRise, Setting("CriticalGWDetectFailures"));
    EXPECT_NE(std::string::npos, Log().find(c.message)) << Log();
    EXPECT_EQ("before", Common("marker"));
    EXPECT_EQ("GB", Common("country"));
    EXPECT_TRUE(AnswerFileGone());
  }

  UseConfig(ConfigText("one"));  // no detection address
  const long failures = Setting("CriticalGWDetectFailures");
  EXPECT_FALSE(detection->RunGatewayDetection());
  EXPECT_EQ(failures + 1, Setting("CriticalGWDetectFailures"));
  EXPECT_NE(std::string::npos, Log().find("No gateway URL specified!"));
}

// Answers within the byte cap that still carry too long values or too many keys.
TEST_F(GatewayDetectionTest, OversizedAnswersKeepTheStoreAndLaterRequestsUsable) {
  lab->Control("/lab/gateway?extra_bytes=8192&extra.after=kept");
  ASSERT_TRUE(detection->RunGatewayDetection());
  EXPECT_EQ(-1, Flag("big"));
  EXPECT_EQ("kept", Common("after"));

  lab->Control("/lab/gateway?clear_extra=1&extra_count=2500");
  ASSERT_TRUE(detection->RunGatewayDetection());
  EXPECT_EQ("value1", Common("key1"));
  EXPECT_EQ(-1, Flag("key2499"));
  EXPECT_LE(ResultsStore().CopyCommon().size(), CGatewayDetection::kMaxKeys + 10);
  // The echo of what was kept still makes a request the service takes.
  ASSERT_TRUE(detection->RunGatewayDetection());
  EXPECT_NE(std::string::npos, lab->LastQuery("/gateway").find("&key1=value1"));
  EXPECT_TRUE(AnswerFileGone());
}

// Key names that would need encoding are skipped (the later requests stay
// well formed), and an agent ID the 32-bit store cannot hold is refused.
TEST_F(GatewayDetectionTest, HostileKeysAndAgentIdsAreRefused) {
  lab->Control("/lab/gateway?extra.bad%20key=1&extra.a%26b=2&extra.c%23d=3&extra.good_key.v-1=ok");
  ASSERT_TRUE(detection->RunGatewayDetection());
  for (const char* name : {"bad key", "a&b", "c#d"}) EXPECT_EQ(-1, Flag(name)) << name;
  EXPECT_EQ("ok", Common("good_key.v-1"));
  ASSERT_TRUE(detection->RunGatewayDetection()) << "the next request still works";
  const std::string query = lab->LastQuery("/gateway");
  EXPECT_NE(std::string::npos, query.find("&good_key.v-1=ok")) << query;
  EXPECT_EQ(std::string::npos, query.find("bad")) << query;

  lab->Control("/lab/gateway?agent_id=99999999999");
  detection->RunGatewayDetection();
  EXPECT_EQ(1000, detection->AgentId()) << "kept, not stored as -1";
  std::uint32_t stored = 0;
  ASSERT_EQ(S_OK, CRegHelper().GetDWORD(kAgentKey, "AgentID", &stored));
  EXPECT_EQ(1000u, stored);
  lab->Control("/lab/gateway?agent_id=4294967295");
  ASSERT_TRUE(detection->RunGatewayDetection());
  EXPECT_EQ(4294967295L, detection->AgentId());
}

// Gateway, configuration and results services that answer a byte at a time
// end at the request deadline, not when the peer is done; and a stop ends
// each request at once, with no further attempt (the results post would
// otherwise try three more times, pausing between them).
TEST_F(GatewayDetectionTest, TricklingPeersEndAtTheirDeadlineAndAtAStop) {
  testsupport::TricklePeer peer(200);
  ASSERT_NE(0, peer.Port());
  constexpr int kDeadlineMs = 2000;
  CWebAccess::SetDefaultDeadline(kDeadlineMs);
  UseConfig("[Task.ConfigUpdate]\nConfigUrl=" + peer.Url("/config") + "\n[Task.SoftwareUpdate]\nSoftwareUpdateUrl=" +
            lab->Url("/update") + "\n[Scheduler]\nGatewayDetectionUrl=" + peer.Url("/gateway") + "\n");
  CResultsPoster poster(root.Join("results.txt"));
  poster.SetConfigSource(updater.get());
  struct Case {
    const char* request;
    // Requests it makes: the results post four attempts (no first address
    // was ever stored, so the configuration update has one).
    int requests;
    std::function<bool()> run;  // true when it succeeded
  };
  const Case cases[] = {
      {"gateway", 1, [&] { return detection->RunGatewayDetection(); }},
      {"configuration", 1, [&] { return CConfigUpdate(updater.get()).UpdateConfig() == S_OK; }},
      {"results", CResultsPoster::kAttempts,
       [&] {
         return poster.PostDurably(peer.Url("/results"), "a=1", "posted") == CResultsPoster::PostOutcome::Posted;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    poster.SetAttemptPauseMs(10);
    int accepted = peer.Accepted();
    auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.run());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(c.requests * kDeadlineMs + 3000));
    EXPECT_EQ(accepted + c.requests, peer.Accepted());

    // The stop comes while the first request waits for its next byte.
    poster.SetAttemptPauseMs(CResultsPoster::kAttemptPauseMs);
    accepted = peer.Accepted();
    bool succeeded = true;
    std::thread running([&] { succeeded = c.run(); });
    for (int i = 0; i < 200 && peer.Accepted() == accepted; ++i) platform::SleepMs(10);
    platform::SleepMs(300);
    begun = std::chrono::steady_clock::now();
    CWebAccess::BeginStop();
    running.join();
    const auto took = std::chrono::steady_clock::now() - begun;
    CWebAccess::EndStop();
    EXPECT_FALSE(succeeded);
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(accepted + 1, peer.Accepted()) << "no request after the stop";
  }
  CWebAccess::SetDefaultDeadline(0);
}

// The services written as IPv6 literals: the gateway service sees the agent
// over IPv6, and the new profile's configuration comes from the same host.
TEST_F(GatewayDetectionTest, ServicesAtAnIpv6Literal) {
  lab = std::make_unique<servertest::LabWebServices>(root.Join("six"), nullptr, servertest::LabWhere{"::1", {}});
  ASSERT_TRUE(lab->Started()) << "lab web services on ::1";
  const std::string gateway = "[Scheduler]\nGatewayDetectionUrl=" + lab->Url("/gateway") + "\n";
  ASSERT_EQ(0u, gateway.find("[Scheduler]\nGatewayDetectionUrl=http://[::1]:"));
  UseConfig(ConfigText("one") + gateway);
  ServeConfig(ConfigText("six") + gateway);
  lab->Control("/lab/gateway?profile=6");
  ASSERT_TRUE(detection->RunGatewayDetection()) << Log();
  EXPECT_EQ("::1", detection->GatewayIp());
  EXPECT_EQ("0", Common("ip_number")) << "an IPv6 address has no IPv4 number";
  EXPECT_EQ(6, detection->ProfileId());
  ASSERT_EQ(1, lab->Count("/config"));
  EXPECT_EQ(1, lab->LastDigestOk("/config"));
  EXPECT_EQ("six", updater->GetString("Test", "Value"));
}

}  // namespace
