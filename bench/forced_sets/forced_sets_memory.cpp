// Runs N forced test sets ("TEST_NOW", as the tray sends it) in one process,
// through the real scheduler, tests task and results poster, posting to the
// lab web services; modules are scripted so no set touches the network but
// for its post. After each set it prints the process's resident set and
// address space (VmRSS and VmSize of /proc/self/status, kB):
//   forced-sets-memory LAB_URL [SETS]     QUORLANE_ROOT must be a scratch folder
// bench/forced_sets/run.sh starts the lab and summarises the growth.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FakeWorld.h"
#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/measure/CTestModule.h"
#include "agent/scheduler/CTestsTask.h"
#include "agent/scheduler/CTestsTaskContainer.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace {

std::atomic<int> gModuleRuns{0};

// Writes one cell and moves no bytes.
class ScriptedModule : public CTestModule {
 public:
  explicit ScriptedModule(const std::string& base) : CTestModule(base, u"Scripted", u"") {}
  bool Run(int instance, std::uint64_t* sent, std::uint64_t* received, TestRecord*) override {
    *sent = 1000;
    *received = 2000;
    ResultsStore().SetResultLong(GetName(false), instance, "status", 0, false);
    ++gModuleRuns;
    return true;
  }
};

CTestsTask::Modules ScriptedModules() {
  CTestsTask::Modules modules;
  const char* bases[] = {"Test.HTTP", "Test.DNS", "Test.Ping", "Test.Traceroute", "Test.Speed"};
  for (int i = 0; i < CTestsTask::kModuleKinds; ++i)
    modules[static_cast<std::size_t>(i)] = std::make_unique<ScriptedModule>(bases[i]);
  return modules;
}

long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::getenv("QUORLANE_ROOT")) {
    std::fprintf(stderr, "usage: QUORLANE_ROOT=SCRATCH forced-sets-memory LAB_URL [SETS]\n");
    return 2;
  }
  const std::string lab = argv[1];
  const int sets = argc > 2 ? std::atoi(argv[2]) : 100;
  platform::SetDebugOutputSink([](const std::string&) {});
  CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
  CRegHelper().CreatePath(kAgentKey);
  const std::string config = "[Scheduler]\nGatewayDetectionUrl=" + lab + "/gateway\nIdleCPU%=50\nIdleNICBytesSec=1024\n"
                             "MonthlyCapMb=100000\n[Task.ExecuteTests.1]\nResultsURL=" + lab + "/results\nResultsURLUser=" +
                             lab + "/results_user\nType=1\nPeriod=60\nAllowForced=1\nCapAllowance=0\n"
                             "Test.Ping.1=1\n[Test.Ping.1.1]\nMaxDuration=10\n";
  platform::paths::CreateFolders(platform::paths::DataFolder());
  if (!platform::WriteFileAtomically(CUpdater::ConfigFilePath(), config) || Updater().LoadConfiguration() != S_OK) {
    std::fprintf(stderr, "cannot load the configuration\n");
    return 1;
  }

  schedulertest::FakeWorld world;
  platform::ManualClock clock{1796000000};
  auto scheduler = std::make_unique<CScheduler>(world.Environment());
  scheduler->SetClock(&clock);
  auto container = std::make_unique<CTestsTaskContainer>(scheduler.get(), nullptr, ScriptedModules);
  scheduler->PollOnce();  // connects: device, identity
  const int before = gModuleRuns.load();

  std::printf("set rss_kb vm_kb\n");
  std::printf("0 %ld %ld\n", StatusKb("VmRSS"), StatusKb("VmSize"));
  for (int set = 1; set <= sets; ++set) {
    clock.Advance(60);
    ServiceComms().PostLocal(u"TEST_NOW");
    // The set has run when its module has, and has posted when the pass let go of its task.
    for (int i = 0; i < 3000 && gModuleRuns.load() - before < set; ++i) platform::SleepMs(5);
    for (int i = 0; i < 3000 && !scheduler->CurrentTaskName().empty(); ++i) platform::SleepMs(5);
    platform::SleepMs(50);
    if (gModuleRuns.load() - before < set) {
      std::fprintf(stderr, "set %d did not run\n", set);
      return 1;
    }
    std::printf("%d %ld %ld\n", set, StatusKb("VmRSS"), StatusKb("VmSize"));
    std::fflush(stdout);
  }
  scheduler->Stop();
  return 0;
}
