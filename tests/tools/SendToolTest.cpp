// quorlane-send: the words it knows, refusals with exit status 2 before the
// channel is touched, and an unreachable agent told in one line.
#include <gtest/gtest.h>

#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

const std::string kTool = std::string(QUORLANE_BIN_DIR) + "/quorlane-send";

TEST(SendTool, HelpListsTheWordsItKnows) {
  for (const char* help : {"--help", "-h"}) {
    auto r = testsupport::Run({kTool, help});
    EXPECT_EQ(0, r.exitCode) << help;
    EXPECT_EQ("", r.err);
    // The search text has a line break, two blanks, the word and one blank, so the word must begin
    // an indented line of its own. A mention inside a sentence of the help does not count.
    for (const char* word : {"TEST_NOW", "CANCEL_TEST", "AGENT_PAUSED", "AGENT_UNPAUSED", "CHECKSWVER",
                             "BALLOON_CLICKED", "SET_SETTINGS", "GET_CONNECTION_DETAILS", "QUIT"}) {
      EXPECT_NE(std::string::npos, r.out.find("\n  " + std::string(word) + " ")) << word << "\n" << r.out;
    }
  }
  auto version = testsupport::Run({kTool, "--version"});
  EXPECT_EQ(0, version.exitCode);
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test. The digits after "1." are left open, so a new minor version does not break it.
  EXPECT_EQ(0u, version.out.rfind("quorlane-send 1.", 0)) << version.out;
}

TEST(SendTool, RefusesWhatItDoesNotKnowAndTellsAnUnreachableAgentInOneLine) {
  testsupport::TempRoot root;  // no agent runs under it
  const std::vector<std::string> env = {"QUORLANE_ROOT=" + root.path()};
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{}, "a word is missing, such as TEST_NOW"},
      {{"TEST_LATER"}, "unknown word 'TEST_LATER'"},
      {{"test_now"}, "unknown word 'test_now'"},
      {{"TEST_NOW", "please"}, "TEST_NOW takes no argument"},
      {{"AGENT_PAUSED"}, "AGENT_PAUSED needs an argument"},
      {{"AGENT_PAUSED", "ten"}, "AGENT_PAUSED takes a number of minutes, not 'ten'"},
      {{"SET_SETTINGS"}, "SET_SETTINGS needs an argument"},
  };
  // The table covers a missing word, an unknown one, lower case (words are matched by case), one
  // argument too many, one too few and one that is not a number.
  for (const auto& c : refused) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv, env, 5000);
    EXPECT_EQ(2, r.exitCode) << c.err;
    // The whole error output is compared, so a second line or a printed help text would fail the
    // case too.
    EXPECT_EQ("quorlane-send: " + c.err + " (quorlane-send --help lists the words)\n", r.err);
  }
  // The same empty root with a well-formed command: it passes the argument checks, and the status
  // changes from 2 to 1.
  auto r = testsupport::Run({kTool, "TEST_NOW"}, env, 30000);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(
      "quorlane-send: the agent cannot be reached over its channel: is the service running? "
      "(systemctl status quorlane_svc)\n",
      r.err);
  EXPECT_EQ("", r.out);
}

}  // namespace
