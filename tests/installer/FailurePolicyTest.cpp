// The failure policy's delays: the helper unit's wait step run as systemd
// would run it, with the clock and sleep replaced to see the delay chosen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/service_failure_policy.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

namespace svc = platform::service;

// The ExecStartPre script with systemd's "$$" and "%%" escapes undone.
std::string WaitScript(const std::string& unitText) {
  const std::string prefix = "ExecStartPre=/bin/sh -c '";
  const auto start = unitText.find(prefix);
  if (start == std::string::npos) return {};
  const auto end = unitText.find("'\n", start);
  std::string script = unitText.substr(start + prefix.size(), end - start - prefix.size());
  std::string plain;
  for (std::size_t i = 0; i < script.size(); ++i) {
    plain += script[i];
    if ((script[i] == '$' || script[i] == '%') && i + 1 < script.size() && script[i + 1] == script[i]) ++i;
  }
  return plain;
}

TEST(FailurePolicy, DelayFollowsTheFailureRankAndResetsAfterAQuietPeriod) {
  testsupport::TempRoot root;
  svc::FailurePolicy policy;
  policy.resetSeconds = 86400;
  policy.command = "\"/opt/q16 dir/QuorlaneBootstrapper\" -restart";
  policy.delaysMs = {5000, 5000, 600000};
  const std::string unit = svc::FailureHelperUnitText("quorlane_svc", policy);
  EXPECT_NE(unit.find("\nExecStart=\"/opt/q16 dir/QuorlaneBootstrapper\" -restart\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nTimeoutStartSec=infinity\n"), std::string::npos) << "a 600 s wait must not time out";
  const std::string script = WaitScript(unit);
  ASSERT_FALSE(script.empty()) << unit;

  // Stand-ins: "date" answers Q16_NOW, "sleep" prints the delay it was given.
  const std::string bin = root.Join("bin");
  ASSERT_TRUE(testsupport::WriteFile(bin + "/date", "#!/bin/sh\necho \"$Q16_NOW\"\n"));
  ASSERT_TRUE(testsupport::WriteFile(bin + "/sleep", "#!/bin/sh\necho \"$1\"\n"));
  ::chmod((bin + "/date").c_str(), 0755);
  ::chmod((bin + "/sleep").c_str(), 0755);

  struct Failure {
    long now;
    const char* delay;
  };
  const Failure failures[] = {
      {1000, "5"},           {1100, "5"},   {1200, "600"}, {2000, "600"},  // the last action repeats
      {2000 + 86399, "600"},                                              // a day counts from the last failure
      {2000 + 86399 + 86400, "5"}, {2000 + 86399 + 86401, "5"},           // quiet for a day: counted afresh
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.now);
    auto r = testsupport::Run({"/bin/sh", "-c", script},
                              {"PATH=" + bin + ":/usr/bin:/bin", "Q16_NOW=" + std::to_string(failure.now)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string(failure.delay) + "\n");
  }
  EXPECT_EQ(testsupport::ReadFile(svc::FailureCountPath("quorlane_svc")),
            "2 " + std::to_string(2000 + 86399 + 86401) + "\n");
}

}  // namespace
