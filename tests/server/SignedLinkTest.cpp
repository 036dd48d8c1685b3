// Signed links to the results and registration pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "LabWebServices.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CReporter.h"
#include "agent/server/CMD5Checksum.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "agent/server/SignedLink.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "support/TempRoot.h"

namespace {

// Checks that a signed link holds the agent number, the corrected time and an MD5 over those
// arguments plus the salt, and that the lab's pages accept or refuse it accordingly. SetUp fixes
// the inputs in the global settings, the results store and the process clock, so the expected link
// can be written out; TearDown undoes them.
class SignedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings().Reset();
    ASSERT_TRUE(servertest::InstallAgentSalt());
    Settings().SetLong("AgentID", 4321);
    ResultsStore().SetCommonInt64("NTP_offset", 25, 0);
    platform::SetProcessClock(&clock_);
  }
  void TearDown() override {
    // clock_ dies with the fixture, so the process must stop using it first.
    platform::SetProcessClock(nullptr);
    ResultsStore().RemoveCommon("NTP_offset");
    Settings().Reset();
  }

  testsupport::TempRoot root_;
  platform::ManualClock clock_{1700000000};
  CReporter log_;
};

TEST_F(SignedLinkTest, LinkCarriesCorrectedTimeAndSaltedDigest) {
  // The clock's 1700000000 plus the NTP_offset of 25 gives ts=1700000025.
  const std::string arguments = "agent_id=4321&ts=1700000025";
  EXPECT_EQ(MakeSignedLink("http://pages.example/results", &log_),
            "http://pages.example/results?" + arguments + "&md5=" +
                CMD5Checksum::GetMD5(arguments + servertest::TestSalt()));
}

// Also at an IPv6 literal with a port ("http://[::1]:<port>/pages/...").
TEST_F(SignedLinkTest, PagesAcceptTheLinkAndRefuseATamperedOne) {
  for (const char* bind : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(bind);
    servertest::LabWebServices lab(root_.Join(bind), nullptr, {bind, {}});
    ASSERT_TRUE(lab.Started());
    const std::string link = MakeSignedLink(lab.Url("/pages/registration"), &log_);
    CWebAccess web;
    std::string out;
    EXPECT_EQ(web.GetPage(link, &out), 1);
    EXPECT_NE(out.find("accepted for agent 4321"), std::string::npos);

    std::string tampered = link;
    // Only the agent number changes; the md5 stays that of the old arguments, hence the 403.
    tampered.replace(tampered.find("4321"), 4, "4322");
    EXPECT_EQ(web.GetPage(tampered, &out), 403);
  }
}

TEST_F(SignedLinkTest, NoLinkWithoutSaltOrWithAQueryInTheBase) {
  // Tested while the salt still exists, so the query alone explains the empty result.
  EXPECT_EQ(MakeSignedLink("http://pages.example/results?lang=en", &log_), "");
  ASSERT_EQ(std::remove((platform::paths::EtcFolder() + "salt").c_str()), 0);
  EXPECT_EQ(MakeSignedLink("http://pages.example/results"), "");
}

}  // namespace
