// The agent service's unit: the file the package ships is the text the
// install verbs write, systemd accepts it, and its sandbox rates at most 4.0
// in systemd's own exposure analysis, a program folder with a blank included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "installer/ServiceUnits.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

namespace svc = platform::service;

// Reached from the folder of the built programs, so these are the unit files of the build. The
// closing slash lets file names be appended directly.
const std::string kPackaged = std::string(QUORLANE_BIN_DIR) + "/../packaging/systemd/";

// The texts are compared byte for byte, so a change to the generators or to the arguments used
// here also needs the packaged files built again.
TEST(AgentServiceUnit, ThePackagedUnitsAreTheInstallVerbsText) {
  const std::string unit = testsupport::ReadFile(kPackaged + "quorlane_svc.service");
  ASSERT_FALSE(unit.empty()) << "the package's units are not built";
  EXPECT_EQ(unit, svc::UnitFileText(installer::AgentUnit("QuorlaneAgent", "/opt/quorlane/", "-service")));
  EXPECT_EQ(testsupport::ReadFile(kPackaged + "quorlane_svc-failure.service"),
            svc::FailureHelperUnitText("quorlane_svc", installer::AgentFailurePolicy("/opt/quorlane/")));
  EXPECT_EQ(testsupport::ReadFile(kPackaged + "quorlane_svc.service.d/failure-policy.conf"),
            svc::FailureDropInText("quorlane_svc"));
}

TEST(AgentServiceUnit, SystemdAcceptsTheSandboxAndRatesItAtMostFour) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is missing";
  testsupport::TempRoot root;
  // The blank is deliberate: systemd splits lists of paths at blanks, so the generated text has to
  // quote this folder.
  const std::string folder = root.Join("q24 agent/");
  // systemd-analyze verify also checks that the program of ExecStart exists and is executable, so
  // an empty script with its x bits set takes the agent's place.
  ASSERT_TRUE(testsupport::WriteFile(folder + "QuorlaneAgent", "#!/bin/sh\n"));
  ::chmod((folder + "QuorlaneAgent").c_str(), 0755);
  const svc::UnitDescription unit = installer::AgentUnit("QuorlaneAgent", folder, "-service");
  const std::string text = svc::UnitFileText(unit);
  // The file name becomes the unit's name, which the exposure line searched for below contains.
  const std::string path = root.Join("quorlane_svc.service");
  ASSERT_TRUE(testsupport::WriteFile(path, text));
  // What the behaviours need is there, the folder with its blank as one word.
  for (const char* line : {"\nProtectSystem=strict\n", "\nProtectHome=yes\n", "\nPrivateTmp=yes\n",
                           "\nNoNewPrivileges=yes\n", "\nExecReload=/bin/kill -HUP $MAINPID\n", "\nUMask=0027\n"}) {
    // Line ends on both sides demand the exact whole line, not a part of a longer one. The umask
    // 0027 makes a file created with mode 0666 end up as 0640.
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  // The minus sign tells systemd to ignore the path if it is missing, and the quotes hold minus
  // and path together as one word. The folder is listed without its closing slash.
  EXPECT_NE(text.find("ReadWritePaths=\"-" + root.Join("q24 agent") + "\" "), std::string::npos) << text;

  auto verify = testsupport::Run({"systemd-analyze", "verify", "--man=no", path}, {}, 60000);
  // Both streams must be empty, because systemd can print a warning and still accept the unit.
  EXPECT_EQ(verify.out + verify.err, "") << "systemd finds fault with the unit";
  // --offline rates the file itself, so the unit need not be installed or loaded.
  auto security = testsupport::Run({"systemd-analyze", "security", "--offline=yes", "--no-pager", path}, {}, 60000);
  const std::string overall = "Overall exposure level for quorlane_svc.service: ";
  const auto at = security.out.find(overall);
  ASSERT_NE(at, std::string::npos) << security.out << security.err;
  const double exposure = std::stod(security.out.substr(at + overall.size()));
  std::cout << "systemd-analyze security --offline: " << security.out.substr(at) << std::endl;
  RecordProperty("exposure", std::to_string(exposure));
  EXPECT_LE(exposure, 4.0) << security.out;
}

}  // namespace
