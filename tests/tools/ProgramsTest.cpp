// Every program of the packages answers --help on standard output with exit
// status 0, and --version with its version, before it does anything else.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

const std::string kBin = QUORLANE_BIN_DIR;

// One row per program; name serves both as the file name under kBin and as the first word expected
// in the version line.
struct Program {
  const char* name;
  const char* usageStart;  // how its help begins
};

const Program kPrograms[] = {
    {"QuorlaneAgent", "Quorlane Agent\nValid parameters for this executable are -\n"},
    {"QuorlaneBootstrapper", "Usage: QuorlaneBootstrapper "},
    {"TidyAction", "Usage: TidyAction "},
    {"quorlane-reg", "Usage: quorlane-reg "},
    {"quorlane-send", "Usage: quorlane-send "},
    {"linegauge", "Usage: linegauge "},
    {"linegauge-server", "usage: linegauge-server "},
    {"lab-webservices", "usage: lab-webservices "},
    {"sntp-server", "usage: sntp-server "},
};

// Runs each program three times, with --help, -h and --version, against an empty root and expects
// nothing on standard error. The final check on the folder covers all of those runs together.
TEST(Programs, AnswerHelpAndVersion) {
  testsupport::TempRoot root;  // nothing may be made or changed by asking
  const std::vector<std::string> env = {"QUORLANE_ROOT=" + root.path()};
  for (const Program& p : kPrograms) {
    for (const char* help : {"--help", "-h"}) {
      auto r = testsupport::Run({kBin + "/" + p.name, help}, env, 10000);
      EXPECT_EQ(0, r.exitCode) << p.name << " " << help << "\n" << r.err;
      // rfind with position 0 can match only at the very start, so this is a prefix test: 0 means
      // the help begins with usageStart, npos that it does not.
      EXPECT_EQ(0u, r.out.rfind(p.usageStart, 0)) << p.name << " " << help << "\n" << r.out;
      EXPECT_EQ("", r.err) << p.name << " " << help;
    }
    auto v = testsupport::Run({kBin + "/" + p.name, "--version"}, env, 10000);
    EXPECT_EQ(0, v.exitCode) << p.name;
    EXPECT_TRUE(std::regex_search(v.out, std::regex("^" + std::string(p.name) + R"( \d+\.\d+\.\d+\.\d+)")))
        << p.name << "\n" << v.out;
    EXPECT_EQ("", v.err) << p.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "asking for help made files";
}

TEST(Programs, AgentUsageListsEveryVerb) {
  auto r = testsupport::Run({kBin + "/QuorlaneAgent", "--help"}, {}, 10000);
  for (const char* verb : {"-install", "-remove/-uninstall", "-service", "-svc", "-trayapp", "-trayappquiet",
                           "-sw_update", "-debug", "--help, -h", "--version"}) {
    // The newline and tab tie the verb to the start of a line, and the space after it keeps
    // "-trayapp" from being satisfied by the "-trayappquiet" line.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\n\\t" + std::string(verb) + " "))) << verb << "\n" << r.out;
  }
}

}  // namespace
