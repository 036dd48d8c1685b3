// The scheduler's runs of tasks: the busy test, the poll's task pass and the
// forced run the tray asks for with "TEST_NOW".
#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/scheduler/CScheduler.h"
#include "agent/server/DatabasePost.h"

namespace {

// Runs tasks in two ways, both collecting a run list first, then executing it in order and telling
// its tasks the pass has finished. The poll's pass asks each task whether it is due, handing it
// the busy answer; the forced pass picks tasks by name and disregards that answer. Both clear the
// shared cancel flag and publish the running task's name under the device lock. Only the forced
// run takes the scheduler lock here.
constexpr unsigned kTextNoAgentOrRoute = 1010;

// Text told to the tray for a forced pass's result; 0 for none.
unsigned RefusalText(int result) {
  // Results 1 to 4 map to consecutive text IDs, so 3 gives 1010 + 3 - 1 = 1012; anything else
  // gives 0.
  return result >= 1 && result <= 4 ? kTextNoAgentOrRoute + static_cast<unsigned>(result) - 1 : 0;
}

}  // namespace

bool CScheduler::IsBusy() {
  DatabasePost& store = ResultsStore();
  // A fresh connection counts as busy whatever the samples say, so fixed values are stored and the
  // rings are not read.
  if (connectionState_ == kJustConnected) {
    Report("Machine is busy (just connected)");
    store.SetCommonULong("cpu_avg", 90, 0);
    store.SetCommonULong("cpu_busy", 1, 0);
    store.SetCommonULong("nic_avg", 0, 0);
    store.SetCommonULong("nic_busy", 0, 0);
    return true;
  }
  long cpuSum = 0;
  long long nicSum = 0;
  {
    std::lock_guard<std::mutex> guard(ringLock_);
    for (int i = 0; i < kRingSize; ++i) {
      cpuSum += cpuRing_[i];
      nicSum += nicRing_[i];
    }
  }
  // Integer division drops the remainder and the limits are exclusive: a CPU sum of 1019 gives 50,
  // which is not busy at the default limit of 50.
  const int cpuAverage = static_cast<int>(cpuSum / kRingSize);
  const long nicAverage = static_cast<long>(nicSum / kRingSize);
  const bool cpuBusy = cpuAverage > idleCpu_;
  const bool nicBusy = nicAverage > idleNicBytes_;
  store.SetCommonULong("cpu_avg", static_cast<std::uint32_t>(cpuAverage), 0);
  store.SetCommonULong("cpu_busy", cpuBusy ? 1 : 0, 0);
  store.SetCommonULong("nic_avg", static_cast<std::uint32_t>(nicAverage), 0);
  store.SetCommonULong("nic_busy", nicBusy ? 1 : 0, 0);
  if (!cpuBusy && !nicBusy) return false;
  Report("Machine is busy (CPU: %d, NIC: %ld)", cpuAverage, nicAverage);
  return true;
}

void CScheduler::RunTaskPass() {
  cancel_ = false;
  CScheduledTask::Poll poll;
  poll.busy = IsBusy();
  poll.connectionState = connectionState_;
  poll.installTime = installTime_;
  poll.scheduler = this;
  bool first = true;
  bool stop = false;

  std::vector<CScheduledTask*> runList;
  for (CScheduledTask* task : tasks_) {
    if (stop || cancel_ || quit_) break;
    // Time is read anew for each task, while the busy answer and connection state stay the same
    // for the whole pass.
    poll.now = CorrectedNow();
    poll.tickMs = env_.tickMs();
    if (task->IsDue(poll, &first)) runList.push_back(task);
  }
  if (!runList.empty()) {
    RunGatewayDetection();
    UpdateConfig();
  }

  // Read after gateway detection, which can change the name.
  const std::string isp = IspName();
  for (CScheduledTask* task : runList) {
    if (stop || cancel_ || quit_) break;
    Report("Running Task: %s", task->RegistryName().c_str());
    {
      // Held only for the assignment, so readers of the name don't wait for the task to end.
      std::lock_guard<std::mutex> guard(deviceLock_);
      currentTask_ = task->RegistryName();
    }
    const bool succeeded = task->Execute(isp, &stop);
    task->UpdateAfterRun(succeeded);
  }
  // Every task of the run list hears the pass ended, also those a cancel skipped.
  for (std::size_t i = 0; i < runList.size(); ++i) runList[i]->Finished(this, i + 1 == runList.size());
  std::lock_guard<std::mutex> guard(deviceLock_);
  currentTask_.clear();
}

int CScheduler::ForcedPass(const std::string& prefix) {
  if (agentId_ == 0 || DeviceName().empty() || !env_.resolves(ReachabilityHost())) return 1;
  IsBusy();  // refreshes the common values; a forced run ignores the answer

  bool first = true;
  std::vector<CScheduledTask*> runList;
  for (CScheduledTask* task : tasks_) {
    if (task->Type() == 0 || task->Type() == -1 || !task->AllowForced()) continue;
    if (task->RegistryName().find(prefix) == std::string::npos) continue;
    const int result = task->Prepare(true, this, first);
    first = false;
    // A result of 2 or more abandons the pass before any task has run; 1 merely leaves this task
    // out.
    if (result >= 2) return result;
    if (result == 0) runList.push_back(task);
  }
  if (runList.empty()) return 3;

  cancel_ = false;
  const std::string isp = IspName();
  for (CScheduledTask* task : runList) {
    if (cancel_) break;
    {
      std::lock_guard<std::mutex> guard(deviceLock_);
      currentTask_ = task->RegistryName();
    }
    // Fresh for each task: unlike in the poll's pass, a task's stop request doesn't end the run,
    // only a cancel does.
    bool stop = false;
    task->Execute(isp, &stop);
    task->UpdateAfterForcedRun();
  }
  for (std::size_t i = 0; i < runList.size(); ++i) runList[i]->Finished(this, i + 1 == runList.size());
  std::lock_guard<std::mutex> guard(deviceLock_);
  currentTask_.clear();
  return 0;
}

void CScheduler::ForcedRun(bool announced) {
  const platform::WaitResult wait = lock_.Wait(kLockWaitMs);
  // Counted down whether or not the lock was obtained, so a failed wait doesn't leave the count
  // raised.
  if (announced) --forcedWaiting_;
  // An abandoned mutex still passes to the waiter, so it counts as obtained and must be released
  // below.
  if (wait != platform::WaitResult::Obtained && wait != platform::WaitResult::Abandoned) {
    ServiceComms().Send(u"TEST_ERROR " + CResourceLibrary::LoadString(RefusalText(3)));
    return;
  }
  const unsigned text = RefusalText(ForcedPass(kForcedPrefix));
  if (text != 0) ServiceComms().Send(u"TEST_ERROR " + CResourceLibrary::LoadString(text));
  lock_.Release();
}
