// A whole agent process and a tray end in the test: the agent's channel
// commands and the "QUIT" a tray sees when the agent goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent/comms/CServiceComms.h"
#include "platform/clock.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

const std::string kAgent = std::string(QUORLANE_BIN_DIR) + "/QuorlaneAgent";

class QuitWatch : public CServiceCommsNotify {
 public:
  void OnServiceCommand(std::u16string word, std::u16string) override {
    if (word == u"QUIT") quit = true;
  }
  std::atomic<bool> quit{false};
};

bool WaitFor(const std::atomic<bool>& flag, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs && !flag; waited += 20) platform::SleepMs(20);
  return flag;
}

// The service role runs only under a service manager: a notify socket path stands in for it.
struct AgentWithTray {
  AgentWithTray(const testsupport::TempRoot& root, const std::string& verb)
      : agent({kAgent, verb}, {"QUORLANE_ROOT=" + root.path(),
                               "NOTIFY_SOCKET=" + (verb == "-svc" ? root.path() + "/notify" : std::string())}) {
    tray.SetWriteDelayMs(5);
    tray.SetConnectPauseMs(200);
    tray.Subscribe(&watch);
  }
  testsupport::Child agent;
  CServiceComms tray;
  QuitWatch watch;
};

void WriteConfiguration(const testsupport::TempRoot& root) {
  testsupport::WriteFile(root.path() + "/var/lib/Coravel/AGC.bin",
                         "[Task.ConfigUpdate]\nConfigUrl=http://127.0.0.1:9/config\n");
}

TEST(AgentChannel, TheTrayIsToldQuitWhenTheAgentStops) {
  testsupport::TempRoot root;
  WriteConfiguration(root);
  AgentWithTray run(root, "-debug");
  ASSERT_TRUE(run.agent.WaitForOutput("Created pipe", 10000)) << run.agent.Err();
  ASSERT_TRUE(run.tray.ConnectClient());
  EXPECT_TRUE(run.tray.Send(u"AGENT_PAUSED 30"));
  EXPECT_TRUE(run.agent.WaitForOutput("CPowerHandler : AgentIsPausing", 10000));

  run.agent.Signal(SIGTERM);
  EXPECT_TRUE(WaitFor(run.watch.quit, 10000)) << "the agent's sockets went away";
  testsupport::ProcessResult result;
  ASSERT_TRUE(run.agent.Wait(10000, &result));
  EXPECT_EQ(result.exitCode, 0);
}

TEST(AgentChannel, QuitFromTheTrayEndsTheAgentInEachRole) {
  for (const char* verb : {"-debug", "-svc"}) {
    testsupport::TempRoot root;
    WriteConfiguration(root);
    AgentWithTray run(root, verb);
    ASSERT_TRUE(run.agent.WaitForOutput("Created pipe", 10000)) << verb << run.agent.Err();
    ASSERT_TRUE(run.tray.ConnectClient()) << verb;
    EXPECT_TRUE(run.tray.Send(u"CANCEL_TEST"));
    EXPECT_TRUE(run.tray.Send(u"QUIT"));
    testsupport::ProcessResult result;
    ASSERT_TRUE(run.agent.Wait(15000, &result)) << verb;
    EXPECT_EQ(result.exitCode, 0) << verb;
    if (std::string(verb) == "-svc") {
      EXPECT_NE(result.err.find("CPowerHandler : ServiceExiting"), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("Service Stopped, posting WM_QUIT"), std::string::npos) << result.err;
    }
    EXPECT_FALSE(run.watch.quit) << "a tray that sent the quit word closed its own end";
  }
}

}  // namespace
