#include "agent/scheduler/CScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryDate.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "platform/debug_output.h"
#include "platform/text.h"
#include "FakeWorld.h"
#include "support/TempRoot.h"
#include "support/TricklePeer.h"

namespace {

constexpr std::time_t kNow = 1241173230;  // 1 May 2009 10:20:30 UTC

class FakeTask : public CScheduledTask {
 public:
  explicit FakeTask(const std::string& name) : CScheduledTask(name, "Task." + name) {}
  int Prepare(bool forced, CScheduler*, bool) override {
    prepared.push_back(forced);
    return prepareResult;
  }
  bool Execute(const std::string& isp, bool* stop) override {
    ++executed;
    ispSeen = isp;
    if (onExecute) onExecute();
    if (stopAfter) *stop = true;
    return true;
  }
  bool Finished(CScheduler*, bool last) override {
    finished.push_back(last);
    return true;
  }

  int prepareResult = 0;
  std::vector<bool> prepared;
  int executed = 0;
  std::string ispSeen;
  std::vector<bool> finished;
  bool stopAfter = false;
  std::function<void()> onExecute;
};

const char* const kSchedulerSection =
    "[Scheduler]\nGatewayDetectionUrl=http://gw.q13.test:8080/gateway\nIdleCPU%=50\nIdleNICBytesSec=1024\n";

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
    ASSERT_EQ(S_OK, CRegHelper().CreatePath(kAgentKey));
    ASSERT_TRUE(CResourceLibrary::Load(std::string(QUORLANE_BIN_DIR) + "/Resource.so")) << CResourceLibrary::LastError();
    platform::SetDebugOutputSink([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(lock);
      log += line;
    });
  }
  void TearDown() override {
    scheduler.reset();
    platform::SetDebugOutputSink({});
  }

  CScheduler::Environment Fakes() { return world.Environment(); }
  // A scheduler over the fakes, configured and given the tasks.
  void Make(const std::string& config, std::vector<FakeTask*> taskList) {
    ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), kSchedulerSection + config));
    ASSERT_EQ(S_OK, updater.LoadConfiguration());
    scheduler = std::make_unique<CScheduler>(Fakes());
    scheduler->SetConfigSource(&updater);
    scheduler->SetClock(&clock);
    for (FakeTask* task : taskList) scheduler->AddTask(task);
    if (taskList.empty()) scheduler->OnConfigLoaded();  // the first task would have registered it
  }
  std::vector<std::string> Sent() { return world.Sent(); }
  bool WasSent(const std::string& message) { return world.WasSent(message); }
  std::string Log() {
    std::lock_guard<std::mutex> guard(lock);
    return log;
  }
  static std::string Text(unsigned id) { return platform::Utf16ToUtf8(CResourceLibrary::LoadString(id)); }

  testsupport::TempRoot root;
  CUpdater updater{root.Join("opt/QuorlaneAgent")};
  platform::ManualClock clock{kNow};
  std::unique_ptr<CScheduler> scheduler;

  schedulertest::FakeWorld world;
  std::string& adapterAnswer = world.adapterAnswer;
  AdapterFacts& adapter = world.adapter;
  std::atomic<bool>& reachable = world.reachable;
  std::atomic<bool>& gatewayWorks = world.gatewayWorks;
  std::string& isp = world.isp;
  std::atomic<int>& configUpdates = world.configUpdates;
  std::atomic<std::uint64_t>& tick = world.tick;

  std::mutex lock;
  std::string log;
};

const char* const kTwoSets =
    "[Task.ExecuteTests.1]\nType=1\nPeriod=60\nAllowForced=1\n"
    "[Task.ExecuteTests.2]\nType=1\nPeriod=60\nAllowForced=1\n";

// The reachability host is the gateway address's host as written there: an
// IPv6 literal in brackets, or a name with only an IPv6 address, is reachable.
TEST(SchedulerReachability, HostsOfEitherFamilyResolve) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"[::1]", true}, {"::1", true}, {"", false}, {"[::1", false}, {"no-such-host.invalid", false},
  };
  for (const auto& [host, resolves] : cases) EXPECT_EQ(resolves, CScheduler::HostResolves(host)) << host;
}

TEST_F(SchedulerTest, PollIntervalIsDrawnBetweenTwentyAndSixtySeconds) {
  Make("", {});
  for (std::uint64_t seed : {0ull, 1ull, 7ull, 39999ull, 40000ull, 123456789ull, 987654321987ull}) {
    tick = seed;
    scheduler->ThreadStart();
    EXPECT_GE(scheduler->PollIntervalMs(), 20000u) << seed;
    EXPECT_LE(scheduler->PollIntervalMs(), 59999u) << seed;
  }
  const std::string line = "Poller randomised to " + std::to_string(scheduler->PollIntervalMs() / 1000) + " sec polls";
  EXPECT_NE(std::string::npos, Log().find(line));
}

TEST_F(SchedulerTest, BusyAboveTheIdleThresholds) {
  Make("", {});
  struct Case {
    const char* name;
    std::vector<int> cpu;
    std::vector<long> nic;
    bool busy;
    std::uint32_t cpuAverage;
  } cases[] = {
      {"cpu at the threshold", std::vector<int>(20, 50), {}, false, 50},
      {"cpu above the threshold", std::vector<int>(20, 51), {}, true, 51},
      {"unfilled slots count as 0", std::vector<int>(10, 100), {}, false, 50},
      {"nic at the threshold", {}, std::vector<long>(20, 1024), false, 0},
      {"nic above the threshold", {}, std::vector<long>(20, 1025), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < CScheduler::kRingSize; ++i) scheduler->AddSamples(0, 0);  // a clean ring
    for (int v : c.cpu) scheduler->AddSamples(v, -1);
    for (long v : c.nic) scheduler->AddSamples(0, v);
    // Samples beyond 20 wrap: what was there before is overwritten.
    EXPECT_EQ(c.busy, scheduler->IsBusy());
    EXPECT_EQ(c.cpuAverage, static_cast<std::uint32_t>(ResultsStore().GetCommonLong("cpu_avg")));
    EXPECT_EQ(c.busy ? 1 : 0, ResultsStore().GetCommonLong("cpu_busy") + ResultsStore().GetCommonLong("nic_busy"));
  }
}

TEST_F(SchedulerTest, ConnectionStatesFollowTheInterfaceAndTheIsp) {
  Make("", {});
  struct Step {
    const char* name;
    std::string answer;
    std::string ip;
    std::string isp;
    int state;
  } steps[] = {
      {"no interface yet", CScheduler::kNoInterface, "10.13.0.2", "Lab ISP", kNoInternetDevice},
      {"interface shows up", "", "10.13.0.2", "Lab ISP", kJustConnected},
      {"same device", "", "10.13.0.2", "Lab ISP", kConnected},
      {"new address, same ISP", "", "10.13.0.3", "Lab ISP", kConnected},
      {"new address, other ISP", "", "10.13.0.4", "Other ISP", kNewDevice},
      {"settled", "", "10.13.0.4", "Other ISP", kConnected},
      {"other adapter failure leaves the state", "Could not match NIC", "10.13.0.4", "Other ISP", kConnected},
      {"interface gone", CScheduler::kNoInterface, "10.13.0.4", "Other ISP", kNoInternetDevice},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    adapterAnswer = s.answer;
    adapter.ip = s.ip;
    isp = s.isp;
    scheduler->PollOnce();
    EXPECT_EQ(s.state, scheduler->ConnectionState());
  }
  EXPECT_EQ("", scheduler->DeviceName());
  EXPECT_EQ("gw.q13.test", world.ResolvedHost());  // the gateway service's host by default
  EXPECT_NE(std::string::npos, Log().find("Internet device just connected"));
  EXPECT_NE(std::string::npos, Log().find("New Internet device just connected"));
  EXPECT_NE(std::string::npos, Log().find("Internet device not connected"));
}

TEST_F(SchedulerTest, FirstPollAfterConnectIsBusySoIdleTasksWait) {
  FakeTask idle("ExecuteTests.1");
  Make("[Task.ExecuteTests.1]\nType=5\nPeriod=60\n", {&idle});
  scheduler->PollOnce();  // interface shows up
  EXPECT_EQ(kJustConnected, scheduler->ConnectionState());
  EXPECT_EQ(90, ResultsStore().GetCommonLong("cpu_avg"));
  EXPECT_EQ(0, idle.executed);
  EXPECT_NE(std::string::npos, Log().find("Machine is busy (just connected)"));

  scheduler->PollOnce();  // the same device: idle again
  EXPECT_EQ(1, idle.executed);
  EXPECT_EQ("Lab ISP", idle.ispSeen);
  EXPECT_TRUE(WasSent("SVC_POLL"));
  std::string lastRun;
  EXPECT_EQ(S_OK, CRegHelper().GetString(std::string(kAgentKey) + "\\ExecuteTests.1", "LastRun", &lastRun));
  EXPECT_EQ(FormatRegistryDate(kNow), lastRun);
}

TEST_F(SchedulerTest, ReachabilityHostSettingIsResolvedInsteadOfTheGatewayHost) {
  Make("ReachabilityHost=reach.q13.test\n", {});
  reachable = false;
  gatewayWorks = false;
  scheduler->PollOnce();
  EXPECT_EQ("reach.q13.test", world.ResolvedHost());
  // The first poll cannot reach the Internet and detection fails.
  EXPECT_TRUE(WasSent("PERSISTENT_COMMS_FAILURE"));
  EXPECT_EQ(kNoInternetDevice, scheduler->ConnectionState());
}

TEST_F(SchedulerTest, ForcedRunRefusalsReachTheTray) {
  struct Case {
    const char* name;
    bool agentKnown;
    int allowForced;
    int firstPrepare;
    unsigned text;  // 0: the sets ran
  } cases[] = {
      {"no agent ID", false, 1, 0, 1010},
      {"no set allows forced runs", true, 0, 0, 1012},
      {"configuration update failed", true, 1, 4, 1013},
      {"clock or gateway refused", true, 1, 2, 1011},
      {"both sets run", true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTask one("ExecuteTests.1"), two("ExecuteTests.2");
    one.prepareResult = c.firstPrepare;
    const std::string config =
        c.allowForced ? kTwoSets : "[Task.ExecuteTests.1]\nType=1\nPeriod=60\n[Task.ExecuteTests.2]\nType=1\nPeriod=60\n";
    gatewayWorks = c.agentKnown;
    Make(config, {&one, &two});
    scheduler->PollOnce();  // learns the device and, from the gateway, the agent ID
    one.executed = two.executed = 0;
    one.finished.clear();
    two.finished.clear();
    world.ClearSent();
    scheduler->ForcedRun();
    std::vector<std::string> errors;
    for (const std::string& m : Sent())
      if (m.rfind("TEST_ERROR ", 0) == 0) errors.push_back(m);
    if (c.text) {
      EXPECT_EQ(std::vector<std::string>{"TEST_ERROR " + Text(c.text)}, errors);
      EXPECT_EQ(0, one.executed + two.executed);
    } else {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(1, one.executed);
      EXPECT_EQ(1, two.executed);
      EXPECT_EQ(std::vector<bool>({false}), one.finished);
      EXPECT_EQ(std::vector<bool>({true}), two.finished);
    }
    scheduler.reset();
    gatewayWorks = true;
  }
}

TEST_F(SchedulerTest, TestNowMessageRunsTheSetsOnItsOwnThread) {
  FakeTask one("ExecuteTests.1");
  Make(kTwoSets, {&one});
  scheduler->PollOnce();
  scheduler->PollOnce();  // ran once as scheduled
  ASSERT_EQ(1, one.executed);
  ServiceComms().PostLocal(u"TEST_NOW");
  for (int i = 0; i < 500 && one.executed < 2; ++i) platform::SleepMs(10);
  EXPECT_EQ(2, one.executed);
  EXPECT_TRUE(one.prepared.back());  // prepared as a forced run
  scheduler->Stop();  // the forced run has ended before its task goes
}

// The process's threads and address space in kB, from /proc/self/status.
void ThreadsAndAddressSpace(long* threads, long* vmSizeKb) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) *threads = std::stol(line.substr(8));
    if (line.rfind("VmSize:", 0) == 0) *vmSizeKb = std::stol(line.substr(7));
  }
}

TEST_F(SchedulerTest, TestNowWhileARunWaitsOrRunsJoinsIt) {
  FakeTask one("ExecuteTests.1");
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  one.onExecute = [&] {
    ++entered;
    for (int i = 0; i < 1000 && !release; ++i) platform::SleepMs(5);
  };
  Make(kTwoSets, {&one});
  scheduler->PollOnce();  // the agent ID, the device; the scheduled run
  release = true;
  scheduler->PollOnce();
  ASSERT_EQ(1, one.executed);
  release = false;
  // Asked twice before the run could start, and ten times while it runs.
  ServiceComms().PostLocal(u"TEST_NOW");
  ServiceComms().PostLocal(u"TEST_NOW");
  for (int i = 0; i < 1000 && entered < 2; ++i) platform::SleepMs(5);
  ASSERT_EQ(2, entered.load());
  for (int i = 0; i < 10; ++i) ServiceComms().PostLocal(u"TEST_NOW");
  EXPECT_TRUE(scheduler->ForcedRunActive());
  release = true;
  for (int i = 0; i < 1000 && scheduler->ForcedRunActive(); ++i) platform::SleepMs(5);
  EXPECT_FALSE(scheduler->ForcedRunActive());
  EXPECT_EQ(2, one.executed);  // one forced run for all twelve requests
  // Once it has ended, the next request runs again.
  ServiceComms().PostLocal(u"TEST_NOW");
  for (int i = 0; i < 1000 && one.executed < 3; ++i) platform::SleepMs(5);
  EXPECT_EQ(3, one.executed);
  scheduler->Stop();
}

TEST_F(SchedulerTest, ManyTestNowRequestsLeaveThreadsAndAddressSpaceFlat) {
  Make("", {});  // no agent ID: each forced run is refused at once
  ServiceComms().SetWriteDelayMs(0);  // the refusal's write to the (absent) tray
  auto requestAndWait = [&] {
    ServiceComms().PostLocal(u"TEST_NOW");
    for (int i = 0; i < 2000 && scheduler->ForcedRunActive(); ++i) platform::SleepMs(1);
  };
  for (int i = 0; i < 50; ++i) requestAndWait();
  long threadsBefore = 0, vmBefore = 0, threadsAfter = 0, vmAfter = 0;
  ThreadsAndAddressSpace(&threadsBefore, &vmBefore);
  for (int i = 0; i < 5000; ++i) requestAndWait();
  ThreadsAndAddressSpace(&threadsAfter, &vmAfter);
  std::printf("5000 TEST_NOW: threads %ld -> %ld, address space %ld kB -> %ld kB\n", threadsBefore, threadsAfter,
              vmBefore, vmAfter);
  EXPECT_LE(threadsAfter, threadsBefore + 1);
  // One thread stack is 8 MB; a leak of one per request would be 40 GB.
  EXPECT_LT(vmAfter - vmBefore, 64 * 1024);
  EXPECT_TRUE(WasSent("TEST_ERROR " + Text(1010)));
  ServiceComms().SetWriteDelayMs(CNamedPipe::kWriteDelayMs);
}

TEST_F(SchedulerTest, CancelDuringAPassStopsBeforeTheNextTaskAndFinishesAll) {
  FakeTask one("ExecuteTests.1"), two("ExecuteTests.2");
  one.onExecute = [] { ServiceComms().PostLocal(u"CANCEL_TEST"); };
  Make(kTwoSets, {&one, &two});
  scheduler->PollOnce();  // just connected: not busy-sensitive tasks run
  EXPECT_EQ(1, one.executed);
  EXPECT_EQ(0, two.executed);
  EXPECT_EQ(std::vector<bool>({false}), one.finished);
  EXPECT_EQ(std::vector<bool>({true}), two.finished);
  EXPECT_EQ(1, configUpdates);  // once for the pass, gateway detection before it
  EXPECT_EQ("", scheduler->CurrentTaskName());
}

TEST_F(SchedulerTest, SchedulerSectionIsChecked) {
  struct Case {
    const char* name;
    std::string section;
  } cases[] = {
      {"no IdleNICBytesSec", "[Scheduler]\nGatewayDetectionUrl=http://gw/\nIdleCPU%=50\n"},
      {"no IdleCPU%", "[Scheduler]\nGatewayDetectionUrl=http://gw/\nIdleNICBytesSec=1024\n"},
      {"no gateway URL", "[Scheduler]\nIdleCPU%=50\nIdleNICBytesSec=1024\n"},
      // Hostile values a downloaded configuration may carry.
      {"IdleCPU% negative", "[Scheduler]\nGatewayDetectionUrl=http://gw/\nIdleCPU%=-1\nIdleNICBytesSec=1024\n"},
      {"IdleCPU% above 100", "[Scheduler]\nGatewayDetectionUrl=http://gw/\nIdleCPU%=101\nIdleNICBytesSec=1024\n"},
      {"IdleNICBytesSec negative", "[Scheduler]\nGatewayDetectionUrl=http://gw/\nIdleCPU%=50\nIdleNICBytesSec=-1\n"},
      {"IdleNICBytesSec wraps", "[Scheduler]\nGatewayDetectionUrl=http://gw/\nIdleCPU%=50\nIdleNICBytesSec=4294967297\n"},
      {"PollTimeout overflows",
       "[Scheduler]\nGatewayDetectionUrl=http://gw/\nIdleCPU%=50\nIdleNICBytesSec=1024\nPollTimeout=2147483648\n"},
  };
  CScheduler plain(Fakes());
  plain.SetConfigSource(&updater);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), c.section));
    updater.LoadConfiguration();
    std::string text;
    EXPECT_EQ(E_FAIL, plain.ValidateConfig(&text));
    EXPECT_EQ("Scheduler section", text);
  }
  ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), kSchedulerSection));
  updater.LoadConfiguration();
  EXPECT_EQ(S_OK, plain.ValidateConfig(nullptr));
}

// A configuration that disables every task, served while the route is dead,
// is replaced by the next good one within the update timer, and the dead
// route is logged once, not at every poll.
TEST_F(SchedulerTest, ConfigurationTimerPicksUpAGoodConfigurationWhenNoTaskIsDue) {
  FakeTask one("ExecuteTests.1");
  const std::string good = "[Task.ExecuteTests.1]\nType=1\nPeriod=60\n";
  CScheduler::Environment env = Fakes();
  std::atomic<int> fetched{0};
  env.updateConfig = [&] {
    // The first fetch, at start, gets the silencing configuration; later ones the good one.
    if (++fetched >= 2) {
      EXPECT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), kSchedulerSection + good));
      EXPECT_EQ(S_OK, updater.LoadConfiguration());
    }
    return S_OK;
  };
  ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(),
                                     kSchedulerSection + std::string("[Task.ExecuteTests.1]\nType=-1\n")));
  ASSERT_EQ(S_OK, updater.LoadConfiguration());
  scheduler = std::make_unique<CScheduler>(env);
  scheduler->SetConfigSource(&updater);
  scheduler->SetClock(&clock);
  scheduler->AddTask(&one);
  scheduler->ThreadStart();
  EXPECT_EQ(1, fetched.load());

  reachable = false;
  const std::uint64_t start = tick;
  while (fetched < 2 && tick - start < 2 * CScheduler::kConfigUpdateIntervalMs) {
    tick += 30000;
    clock.Advance(30);
    scheduler->PollOnce();
  }
  EXPECT_EQ(2, fetched.load());
  EXPECT_LE(tick - start, CScheduler::kConfigUpdateIntervalMs + 30000) << "within the timer";
  reachable = true;
  tick += 30000;
  scheduler->PollOnce();
  EXPECT_EQ(1, one.executed) << "the good configuration's task runs";

  const std::string log = Log();
  std::size_t dead = 0;
  for (auto at = log.find("Internet route is no longer live!"); at != std::string::npos;
       at = log.find("Internet route is no longer live!", at + 1))
    ++dead;
  EXPECT_EQ(1u, dead) << "once for the change, not at each of the " << (tick - start) / 30000 << " polls";
  EXPECT_NE(std::string::npos, log.find("Internet route is live again"));
}

TEST_F(SchedulerTest, FirstStartRegistersAndAsksForTests) {
  Make("", {});
  scheduler->ThreadStart();
  EXPECT_TRUE(WasSent("DISABLE_TESTNOW"));
  EXPECT_TRUE(WasSent("SHOW_BALLOON 30|1|" + Text(1016)));
  EXPECT_TRUE(WasSent("INITIATE_TESTS"));
  EXPECT_EQ(4711, scheduler->AgentId());
  EXPECT_EQ(1, configUpdates);
  std::string installed;
  EXPECT_EQ(S_OK, CRegHelper().GetString(std::string(kAgentKey) + "\\Install", "InstallDate", &installed));

  gatewayWorks = false;
  Make("", {});
  scheduler->ThreadStart();
  EXPECT_TRUE(WasSent("SHOW_BALLOON 30|3|" + Text(1017)));
}

TEST_F(SchedulerTest, ThreadPollsAtOnceAndEndsOnQuit) {
  FakeTask one("ExecuteTests.1");
  Make(kTwoSets, {&one});
  scheduler->Start();
  for (int i = 0; i < 500 && one.executed == 0; ++i) platform::SleepMs(10);
  EXPECT_EQ(1, one.executed);  // the first iteration polls without waiting for the interval
  EXPECT_TRUE(WasSent("AGENT_ACTIVE"));
  EXPECT_TRUE(WasSent("SVC_POLL"));
  ServiceComms().PostLocal(u"QUIT");
  EXPECT_TRUE(scheduler->QuitRequested());
  const std::uint64_t start = platform::MonotonicMs();
  scheduler->Stop();
  EXPECT_LT(platform::MonotonicMs() - start, 10000u);
}

// A stop ends the agent within the service manager's 10 seconds even while a
// task waits on a peer that answers a byte at a time (the default request
// deadline is minutes), and even when a task ignores the cancel.
TEST_F(SchedulerTest, StopEndsWithinTenSecondsWhateverAPeerDoes) {
  testsupport::TricklePeer peer(200);
  ASSERT_NE(0, peer.Port());
  FakeTask web("ExecuteTests.1");
  std::atomic<int> result{0};
  web.onExecute = [&] {
    CWebAccess access;
    std::string out;
    result = access.GetPage(peer.Url("/page"), &out);
  };
  Make(kTwoSets, {&web});
  scheduler->Start();
  for (int i = 0; i < 500 && peer.Accepted() == 0; ++i) platform::SleepMs(10);
  ASSERT_EQ(1, peer.Accepted());
  platform::SleepMs(500);
  std::uint64_t start = platform::MonotonicMs();
  scheduler->Stop();
  EXPECT_LT(platform::MonotonicMs() - start, 3000u);
  EXPECT_EQ(12017, result.load());
  scheduler.reset();

  // A task that sleeps through the cancel is left behind after the grace.
  FakeTask deaf("ExecuteTests.2");  // the first set ran already
  std::atomic<bool> release{false};
  deaf.onExecute = [&] {
    for (int i = 0; i < 3000 && !release; ++i) platform::SleepMs(10);
  };
  Make(kTwoSets, {&deaf});
  scheduler->Start();
  for (int i = 0; i < 500 && deaf.executed == 0; ++i) platform::SleepMs(10);
  ASSERT_EQ(1, deaf.executed);
  start = platform::MonotonicMs();
  scheduler->Stop();
  const std::uint64_t took = platform::MonotonicMs() - start;
  EXPECT_LT(took, 10000u);
  EXPECT_GE(took, CScheduler::kStopGraceMs - 100u);
  EXPECT_NE(std::string::npos, Log().find("Poll did not end within")) << Log();
  release = true;
  platform::SleepMs(100);  // the worker ends before its task goes
}

// A pass that hangs past "PollTimeout" ends the process with exit code 1, so
// the service manager starts a fresh one.
TEST_F(SchedulerTest, HangingPassEndsTheProcessAfterThePollTimeout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::SetDebugOutputSink({});  // the log line goes to standard error
        FakeTask hanging("ExecuteTests.1");
        hanging.onExecute = [] {
          for (;;) platform::SleepMs(1000);
        };
        testsupport::WriteFile(CUpdater::ConfigFilePath(),
                               std::string(kSchedulerSection) + "PollTimeout=300\n" + kTwoSets);
        updater.LoadConfiguration();
        CScheduler::Environment env = Fakes();
        env.exitProcess = {};  // the real exit
        CScheduler loop(env);
        loop.SetConfigSource(&updater);
        loop.SetClock(&clock);
        loop.AddTask(&hanging);
        loop.PollOnce();
        std::_Exit(0);  // not reached when the time-out works
      },
      ::testing::ExitedWithCode(1), "Poll took too long.  Service being recycled");
}

// Gateway detection and the configuration update are bounded like the task
// pass: one that hangs at start-up or in a poll (a new connection, the
// update's own timer) ends the process after "PollTimeout" too.
TEST_F(SchedulerTest, HangingStartOrPollRequestsEndTheProcessAfterThePollTimeout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool hangUpdate;
    bool inPoll;
  } const cases[] = {
      {"configuration update at start", true, false},
      {"gateway detection at start", false, false},
      {"gateway detection on a new connection", false, true},
      {"configuration update by its timer", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          platform::SetDebugOutputSink({});  // the log line goes to standard error
          // A bound of its own: without the time-out the call never returns.
          std::thread([] {
            platform::SleepMs(5000);
            std::_Exit(2);
          }).detach();
          testsupport::WriteFile(CUpdater::ConfigFilePath(), std::string(kSchedulerSection) + "PollTimeout=300\n");
          updater.LoadConfiguration();
          CScheduler::Environment env = Fakes();
          env.exitProcess = {};  // the real exit
          if (c.hangUpdate) {
            env.updateConfig = []() -> HRESULT {
              for (;;) platform::SleepMs(1000);
            };
          } else {
            env.detectGateway = [](GatewayFacts*) -> bool {
              for (;;) platform::SleepMs(1000);
            };
          }
          // Past the update's interval, so that a poll's timer asks for one.
          tick = CScheduler::kConfigUpdateIntervalMs + 1;
          CScheduler loop(env);
          loop.SetConfigSource(&updater);
          loop.SetClock(&clock);
          loop.OnConfigLoaded();
          if (c.inPoll) {
            loop.PollOnce();  // the first poll finds the interface just connected
          } else {
            loop.ThreadStart();  // no agent ID yet: it registers
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "Poll took too long.  Service being recycled");
  }
}

}  // namespace
