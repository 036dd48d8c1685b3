/*
 * Checks the two halves of command-line parsing: JoinArguments flattens argv after the program
 * name into one tail, and ParseVerb maps a whole tail to a verb. They meet in "-trayapp quiet",
 * which the first can produce and the second must call Invalid.
 */
#include "agent/app/CommandLine.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, VerbTable) {
  struct Case {
    const char* tail;
    AgentVerb verb;
  } cases[] = {
      {"", AgentVerb::Foreground},
      {"-debug", AgentVerb::Foreground},
      {"/DEBUG", AgentVerb::Foreground},
      {"-Service", AgentVerb::Service},
      {"/svc", AgentVerb::ServiceNoTray},
      {"-trayapp", AgentVerb::Tray},
      {"-TrayAppQuiet", AgentVerb::TrayQuiet},
      {"-install", AgentVerb::Install},
      {"/remove", AgentVerb::Remove},
      {"-uninstall", AgentVerb::Remove},
      {"-sw_update", AgentVerb::SoftwareUpdate},
      {"-trayapp quiet", AgentVerb::Invalid},
      {"-debug ", AgentVerb::Invalid},
      {"debug", AgentVerb::Invalid},
      {"--debug", AgentVerb::Invalid},
      {"-", AgentVerb::Invalid},
      {"-bogus", AgentVerb::Invalid},
      {"-d\xC3\xA9" "bug", AgentVerb::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(c.verb, ParseVerb(c.tail)) << "'" << c.tail << "'";
  // An absent argument and one empty argument both give the tail "", so the second parameter
  // carries the difference and turns Foreground into Invalid.
  EXPECT_EQ(AgentVerb::Invalid, ParseVerb("", true)) << "one empty argument is no foreground run";
}

TEST(CommandLine, ArgumentsJoinIntoOneTail) {
  char prog[] = "QuorlaneAgent", a[] = "-trayapp", b[] = "quiet";
  char* argv[] = {prog, a, b};
  EXPECT_EQ("-trayapp quiet", JoinArguments(3, argv));
  EXPECT_EQ("", JoinArguments(1, argv));
}

}  // namespace
