// A whole agent process and a tray end in the test: the agent's channel
// commands and the "QUIT" a tray sees when the agent goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

// Runs the agent as a real child process in a temporary root and talks to it through a tray-side
// CServiceComms in the test itself. Each test writes the configuration first, starts the agent by
// constructing AgentWithTray, waits for "Created pipe" in its output, and only then connects.
// Replies come back through subscribed listeners, which the test body polls with a time limit.
// Exit codes, agent output and stored settings then show what the commands did.
const std::string kAgent = std::string(QUORLANE_BIN_DIR) + "/QuorlaneAgent";

class QuitWatch : public CServiceCommsNotify {
 public:
  void OnServiceCommand(std::u16string word, std::u16string) override {
    if (word == u"QUIT") quit = true;
  }
  // Atomic because WaitFor polls it while the callback may set it from another thread.
  std::atomic<bool> quit{false};
};

// Every message the tray end receives, in order.
class Answers : public CServiceCommsNotify {
 public:
  void OnServiceCommand(std::u16string word, std::u16string argument) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Word and argument are joined by one space, so a test can compare the whole message; a bare
    // word gets no trailing space.
    received_.push_back(platform::Utf16ToUtf8(argument.empty() ? word : word + u" " + argument));
  }
  // The first message beginning with `word` that arrives within the time.
  std::string Next(const std::string& word, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
      {
        // Held only for the search, so messages can still be added during the sleep.
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = received_.begin(); it != received_.end(); ++it) {
          if (it->compare(0, word.size(), word) != 0) continue;
          std::string message = *it;
          received_.erase(it);
          return message;
        }
      }
      platform::SleepMs(20);
    }
    return "(no " + word + ")";
  }

 private:
  std::mutex lock_;
  std::vector<std::string> received_;
};

bool WaitFor(const std::atomic<bool>& flag, int timeoutMs) {
  // The flag is read again on return, so a change during the last sleep still counts.
  for (int waited = 0; waited < timeoutMs && !flag; waited += 20) platform::SleepMs(20);
  return flag;
}

// The service role runs only under a service manager: a notify socket path stands in for it.
struct AgentWithTray {
  // The agent is launched in the initializer list and may not be listening yet when the
  // constructor returns.
  AgentWithTray(const testsupport::TempRoot& root, const std::string& verb)
      : agent({kAgent, verb}, {"QUORLANE_ROOT=" + root.path(),
                               "NOTIFY_SOCKET=" + (verb == "-svc" ? root.path() + "/notify" : std::string())}) {
    tray.SetWriteDelayMs(5);
    tray.SetConnectPauseMs(200);
    // Subscribed before any connection exists, so an early "QUIT" is not missed.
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
  // Shows the agent acted on the command before the signal is sent.
  EXPECT_TRUE(run.agent.WaitForOutput("CPowerHandler : AgentIsPausing", 10000));

  run.agent.Signal(SIGTERM);
  EXPECT_TRUE(WaitFor(run.watch.quit, 10000)) << "the agent's sockets went away";
  testsupport::ProcessResult result;
  ASSERT_TRUE(run.agent.Wait(10000, &result));
  EXPECT_EQ(result.exitCode, 0);
}

TEST(AgentChannel, QuitFromTheTrayEndsTheAgentInEachRole) {
  for (const char* verb : {"-debug", "-svc"}) {
    // A fresh root for each role, so the second run inherits no files from the first.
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

TEST(AgentChannel, TheTrayChangesItsSettingsAndReadsTheConnectionDetails) {
  testsupport::TempRoot root;
  WriteConfiguration(root);
  const std::time_t now = platform::ProcessClock().Now();
  // Two results, a day and a minute old. The details expected below carry the newer one: 48250
  // down, 9100 up, ping 21.0, idle 20.5, loaded 180.0.
  testsupport::WriteFile(root.path() + "/var/lib/Coravel/SpeedHistory.txt",
                         std::to_string(now - 86400) + " 20000 2000 - - -\n" + std::to_string(now - 60) +
                             " 48250 9100 21.0 20.5 180.0\n");
  AgentWithTray run(root, "-debug");
  Answers answers;
  run.tray.Subscribe(&answers);
  ASSERT_TRUE(run.agent.WaitForOutput("Created pipe", 10000)) << run.agent.Err();
  ASSERT_TRUE(run.tray.ConnectClient());

  EXPECT_TRUE(run.tray.Send(u"SET_SETTINGS ShowTestBubble=0|ShowConnectedBubble=0"));
  // The shared prefix matches both outcomes, so an unexpected refusal shows at once instead of as
  // a timeout.
  EXPECT_EQ(answers.Next("SETTINGS_", 10000), "SETTINGS_SAVED");
  // One permitted setting beside a forbidden one: the whole message must be refused, leaving
  // ShowTestBubble at the 0 saved before.
  EXPECT_TRUE(run.tray.Send(u"SET_SETTINGS ShowTestBubble=1|AgentID=5"));
  EXPECT_EQ(answers.Next("SETTINGS_", 10000), "SETTINGS_REFUSED setting 'AgentID' cannot be changed from the tray");

  EXPECT_TRUE(run.tray.Send(u"GET_CONNECTION_DETAILS"));
  const std::string details = answers.Next("CONNECTION_DETAILS", 10000);
  EXPECT_NE(details.find("download_kbps=48250|upload_kbps=9100|ping_ms=21.0|tested_utc="), std::string::npos)
      << details;
  EXPECT_NE(details.find("|idle_latency_ms=20.5|loaded_latency_ms=180.0"), std::string::npos) << details;
  // No second request is sent: the history follows from GET_CONNECTION_DETAILS, and Next finds it
  // even if it arrived first.
  const std::string history = answers.Next("SPEED_HISTORY", 10000);
  EXPECT_NE(history.find(":48250"), std::string::npos) << history;

  run.agent.Signal(SIGTERM);
  ASSERT_TRUE(run.agent.Wait(10000));
  // `answers` is declared after `run` and so destroyed before it; the tray must not keep a pointer
  // to it.
  run.tray.Unsubscribe(&answers);
  // Neither 0 nor 1, so a value that was never filled in cannot pass for a stored one.
  std::uint32_t value = 99;
  EXPECT_EQ(CRegHelper(platform::RegRoot::LocalMachine).GetDWORD(kAgentKey, "ShowTestBubble", &value), S_OK);
  EXPECT_EQ(value, 0u) << "the refused message changed nothing";
  EXPECT_EQ(CRegHelper(platform::RegRoot::LocalMachine).GetDWORD(kAgentKey, "ShowConnectedBubble", &value), S_OK);
  EXPECT_EQ(value, 0u);
}

}  // namespace
