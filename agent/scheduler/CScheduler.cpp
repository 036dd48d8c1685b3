/*
 * Runs the agent's poll loop on its own thread: ThreadStart settles identity, configuration and a
 * random poll interval, then each LoopIteration either takes a load sample or makes a poll. A poll
 * runs on a worker thread under a time limit and goes from the configuration timer through the
 * adapters and the route check to the connection state, and only with a live route on to the
 * tasks. Commands from the service channel arrive on the side: they start a forced run on a
 * further thread or set the quit and cancel flags. lock_ keeps loop turns and forced runs apart,
 * deviceLock_ guards the strings shared between threads, and ringLock_ the load samples. Tasks are
 * added before Start, and Stop joins the threads before anything is torn down.
 */
#include "agent/scheduler/CScheduler.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>

#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/CorrectedClock.h"
#include "agent/foundation/PerfCounterUtils.h"
#include "agent/maintenance/CConfigUpdate.h"
#include "agent/scheduler/CGatewayDetection.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "agent/server/UrlSplit.h"
#include "IfaceScope.h"
#include "platform/ip_address.h"
#include "platform/net.h"
#include "platform/text.h"
#include "platform/working_set.h"

namespace {

// String resource ids for the tray balloons. The text of kTextConnectedIsp carries a %s that
// ShowConnectedBalloon replaces with the ISP name.
constexpr unsigned kTextConnectedUnknownIsp = 1014;
constexpr unsigned kTextConnectedIsp = 1015;
constexpr unsigned kTextRegistered = 1016;
constexpr unsigned kTextNotRegistered = 1017;
constexpr unsigned kTextNotReachable = 1040;
constexpr std::uint32_t kSampleSleepMs = 1000;
// The longest wait for the reachability host's IPv6 address, after its IPv4 one failed.
constexpr std::uint32_t kLookupMs = 10000;

std::u16string U16(const std::string& text) { return platform::Utf8ToUtf16(text); }

// An abandoned lock counts as obtained: its last owner ended without releasing it, and the waiter
// now owns it and must release it.
bool Obtained(platform::WaitResult result) {
  return result == platform::WaitResult::Obtained || result == platform::WaitResult::Abandoned;
}

// The casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool EqualNoCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  // Both texts must end together, so a mere prefix such as "unknow" does not match "unknown".
  return i == a.size() && !b[i];
}

}  // namespace

// Call it between initialising and uninitialising the adapters, as PollSteps does.
AdapterFacts ReadInterfaceFacts() {
  AdapterFacts facts;
  facts.speed = IfaceScope_getConnectionSpeed64();
  facts.name = IfaceScope_getDeviceName();
  facts.type = IfaceScope_getDeviceType();
  facts.ip = IfaceScope_getDeviceIP();
  facts.dns1 = IfaceScope_getDeviceDNSIP1();
  facts.dns2 = IfaceScope_getDeviceDNSIP2();
  return facts;
}

// Fills each hook the caller left empty with the real implementation; the two sampling hooks
// follow in ThreadStart, once their samplers exist. gateway_ is created only for the default
// detection and stays null when the caller brings its own.
CScheduler::CScheduler(Environment environment) : env_(std::move(environment)) {
  SetName("Scheduler");
  SetShowThreadId(true);
  if (!env_.initialiseAdapters) env_.initialiseAdapters = [] { return std::string(IfaceScope_Initialise()); };
  if (!env_.uninitialiseAdapters) env_.uninitialiseAdapters = [] { IfaceScope_Uninitialise(); };
  if (!env_.readAdapter) env_.readAdapter = [] { return ReadInterfaceFacts(); };
  if (!env_.resolves) {
    env_.resolves = &CScheduler::HostResolves;
  }
  if (!env_.detectGateway) {
    gateway_ = std::make_unique<CGatewayDetection>();
    // The facts are copied out whether or not detection succeeded, so after a failure the caller
    // gets what gateway_ holds at that point.
    env_.detectGateway = [this](GatewayFacts* facts) {
      const bool ok = gateway_->RunGatewayDetection();
      facts->agentId = gateway_->AgentId();
      facts->profileId = gateway_->ProfileId();
      facts->gatewayIp = gateway_->GatewayIp();
      facts->ispName = gateway_->IspName();
      return ok;
    };
  }
  if (!env_.updateConfig) env_.updateConfig = [] { return CConfigUpdate().UpdateConfig(); };
  if (!env_.isInactive) env_.isInactive = [] { return false; };
  if (!env_.setIdentity) env_.setIdentity = [this](long agent, long profile) { Config().SetIdentity(agent, profile); };
  if (!env_.tickMs) env_.tickMs = [] { return platform::MonotonicMs(); };
  // std::_Exit skips destructors and exit handlers, so a stuck worker thread cannot hold up or
  // disturb the end of the process.
  if (!env_.exitProcess) env_.exitProcess = [](int code) { std::_Exit(code); };
  if (!env_.trimMemory) env_.trimMemory = [] { platform::working_set::Trim(); };
  // Subscribed last, so a command finds the hooks above in place.
  ServiceComms().Subscribe(this);
}

// Stop comes first because the threads use the tasks and members released after it. A TEST_NOW
// that still arrives before Unsubscribe is refused, since quit_ is set by then.
CScheduler::~CScheduler() {
  Stop();
  ServiceComms().Unsubscribe(this);
  // The tasks outlive the scheduler: configuration loads no longer reach them through it.
  for (CScheduledTask* task : tasks_)
    if (!task->SectionName().empty()) Config().RemoveConsumer(task);
  if (consumerRegistered_) Config().RemoveConsumer(this);
}

CUpdater& CScheduler::Config() const { return config_ ? *config_ : Updater(); }

std::time_t CScheduler::CorrectedNow() const { return clock_ ? clock_->Now() : ProcessCorrectedClock().Now(); }

// A host of either family will do: on an IPv6-only line the services are
// reached over IPv6.
bool CScheduler::HostResolves(const std::string& host) {
  // Only success counts and the addresses are dropped. An empty host never resolves, so without a
  // configured host the route is taken as dead.
  std::uint32_t address = 0;
  platform::IpAddress address6;
  return !host.empty() && (platform::ResolveIPv4(host, &address) == 0 ||
                           platform::ResolveAddress(host, platform::IpFamily::V6, &address6, kLookupMs) == 0);
}

// The scheduler keeps the pointer without owning the task. ReloadChangedSchedules walks tasks_
// without a lock, so tasks are to be added before Start.
void CScheduler::AddTask(CScheduledTask* task) {
  if (!consumerRegistered_) {
    consumerRegistered_ = true;
    Config().AddConsumer(this);
  }
  // Both sources are set before LoadSchedule, which stamps a missing NextRun with the task's
  // corrected time.
  if (config_) task->SetConfigSource(config_);
  if (clock_) task->SetClock(clock_);
  tasks_.push_back(task);
  task->LoadSchedule(true);
  if (!task->SectionName().empty()) Config().AddConsumer(task);
}

void CScheduler::OnConfigLoaded() {
  const CUpdater& config = Config();
  std::string url = config.GetString("Scheduler", "GatewayDetectionUrl");
  std::string host = config.GetString("Scheduler", "ReachabilityHost");
  // A constant public host would be a third party the operator does not
  // control: the gateway service's own host is reachable whenever tests can run.
  if (host.empty()) host = SplitHttpUrl(url).server;
  {
    // The poll worker reads the host while a configuration load may replace it, so both strings
    // change under the lock.
    std::lock_guard<std::mutex> guard(deviceLock_);
    gatewayUrl_ = std::move(url);
    reachabilityHost_ = std::move(host);
  }
  idleCpu_ = config.GetInt("Scheduler", "IdleCPU%");
  idleNicBytes_ = config.GetInt("Scheduler", "IdleNICBytesSec");
  const int timeout = config.GetInt("Scheduler", "PollTimeout");
  // A missing, zero or negative time-out keeps the previous one. A new value applies even to the
  // poll in progress, because RunUnderPollTimeout reads it again at each check.
  if (timeout > 0) pollTimeoutMs_ = static_cast<std::uint32_t>(timeout);
}

// Refuses what OnConfigLoaded could not use. PollTimeout is checked only for fitting an int, since
// a value of 0 or less is ignored on load.
HRESULT CScheduler::ValidateConfig(std::string* errorText) {
  const CUpdater& config = Config();
  bool fits = true;
  for (const char* key : {"IdleCPU%", "IdleNICBytesSec", "PollTimeout", "MonthlyCapMb"})
    fits = fits && config.IntFits("Scheduler", key);
  // A processor share outside 1 to 100 or a negative byte rate would make
  // every idle-only task wait for ever.
  const int idleCpu = config.GetInt("Scheduler", "IdleCPU%");
  if (!fits || config.GetString("Scheduler", "GatewayDetectionUrl").empty() || idleCpu <= 0 || idleCpu > 100 ||
      config.GetInt("Scheduler", "IdleNICBytesSec") <= 0) {
    if (errorText) *errorText = "Scheduler section";
    return E_FAIL;
  }
  return S_OK;
}

// Words are matched exactly and others are ignored. QUIT only raises the flags and wakes the loop,
// while joining the threads is left to Stop. CANCEL_TEST leaves the loop running.
void CScheduler::OnServiceCommand(std::u16string word, std::u16string) {
  if (word == u"TEST_NOW") {
    StartForcedRun();
  } else if (word == u"QUIT") {
    quit_ = true;
    cancel_ = true;
    quitEvent_.notify_all();
  } else if (word == u"CANCEL_TEST") {
    cancel_ = true;
  }
}

// Allows one forced run at a time: forcedActive_ is set here and cleared by the run's thread, both
// under forcedLock_, so a second request during a run starts nothing.
void CScheduler::StartForcedRun() {
  std::lock_guard<std::mutex> guard(forcedLock_);
  if (quit_) return;
  if (forcedActive_) {
    Report("Test already requested; the request joins it");
    return;
  }
  // The previous run has ended (it cleared forcedActive_ as its last step).
  if (forcedRun_.joinable()) forcedRun_.join();
  // Raised before the thread exists, so LoopIteration starts giving way at once.
  forcedActive_ = true;
  ++forcedWaiting_;
  try {
    forcedRun_ = std::thread([this] {
      // An exception leaving a thread function would end the process, so it is logged here, and
      // forcedActive_ is still cleared afterwards.
      try {
        ForcedRun(true);
      } catch (const std::exception& e) {
        ReportError("Forced run failed: %s", e.what());
      }
      std::lock_guard<std::mutex> done(forcedLock_);
      forcedActive_ = false;
    });
  } catch (const std::system_error& e) {
    // No thread started, so both marks are taken back; otherwise the loop would keep giving way
    // and later requests would join a run that does not exist.
    --forcedWaiting_;
    forcedActive_ = false;
    ReportError("Cannot start the forced run: %s", e.what());
  }
}

bool CScheduler::ForcedRunActive() {
  std::lock_guard<std::mutex> guard(forcedLock_);
  return forcedActive_;
}

// Settings replace the defaults only where they are present. The IDs must be read before the
// thread starts, because ThreadStart takes an agent ID of 0 for a first start.
void CScheduler::Start() {
  bool flag = false;
  if (Settings().GetBool("ShowConnectedBubble", &flag)) showConnectedBalloon_ = flag;
  if (Settings().GetBool("ShowNetDownBubble", &flag)) showNetDownBalloon_ = flag;
  long value = 0;
  if (Settings().GetLong("AgentID", &value)) agentId_ = value;
  if (Settings().GetLong("Profile", &value)) profileId_ = value;
  if (gateway_) gateway_->LoadIdentity();
  thread_ = std::thread([this] { ThreadMain(); });
}

void CScheduler::Stop() {
  quit_ = true;
  cancel_ = true;
  quitEvent_.notify_all();
  // A peer that answers slowly must not hold the stop: transfers end at once.
  CWebAccess::BeginStop();
  if (thread_.joinable()) thread_.join();
  // The handle is moved out under the lock but joined outside it: the run's last step takes
  // forcedLock_, so joining while holding it would deadlock.
  std::thread forced;
  {
    std::lock_guard<std::mutex> guard(forcedLock_);
    forced.swap(forcedRun_);
  }
  if (forced.joinable()) forced.join();
  // Only after both joins, so no transfer of these threads begins anew during the stop.
  CWebAccess::EndStop();
}

// True as soon as quit_ is set, also when it was set before the call; false after the full time.
// The predicate keeps a spurious wake-up from cutting the wait short.
bool CScheduler::WaitQuit(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(quitLock_);
  return quitEvent_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return quit_.load(); });
}

void CScheduler::Send(const std::u16string& message) { ServiceComms().Send(message); }

void CScheduler::SendBalloon(long seconds, int icon, unsigned textId) {
  Send(msg::ShowBalloon(seconds, icon, CResourceLibrary::LoadString(textId)));
}

// Runs on the scheduler's thread before the first loop turn. Its network work passes through
// RunUnderPollTimeout, so a start that hangs also ends the process.
void CScheduler::ThreadStart() {
  if (agentId_ == 0) Send(u"DISABLE_TESTNOW");
  cpuSampler_ = std::make_unique<PerfCounterUtils>();
  nicSampler_ = std::make_unique<PerfCounterUtils>();
  if (!env_.sampleCpu) env_.sampleCpu = [this] { return cpuSampler_->SampleCpu(); };
  if (!env_.sampleNic) env_.sampleNic = [this](const std::string& name) { return nicSampler_->SampleNic(name); };

  hostName_ = platform::HostName();
  {
    std::lock_guard<std::mutex> guard(ringLock_);
    for (int i = 0; i < kRingSize; ++i) cpuRing_[i] = 0, nicRing_[i] = 0;
    cpuIndex_ = nicIndex_ = 0;
  }

  env_.setIdentity(agentId_, profileId_);
  // The start's requests are bounded like a poll's: a peer that answers
  // slowly must not keep the loop from ever starting.
  RunUnderPollTimeout("Start-up", [this] {
    UpdateConfig();
    // First start: the install date is stamped anew and detection is expected to deliver an agent
    // ID. INITIATE_TESTS is sent only when it succeeds.
    if (agentId_ == 0) {
      installTime_ = CScheduledTask::InitInstallTime(false, clock_ ? *clock_ : ProcessCorrectedClock());
      if (RunGatewayDetection()) {
        SendBalloon(30, 1, kTextRegistered);
        Send(u"INITIATE_TESTS");
      } else {
        SendBalloon(30, 3, kTextNotRegistered);
      }
    } else {
      installTime_ = CScheduledTask::InitInstallTime(true, clock_ ? *clock_ : ProcessCorrectedClock());
    }
  });

  // Set after the start-up work, because gateway detection may just have changed the IDs.
  ResultsStore().SetCommonULong("profile_id", static_cast<std::uint32_t>(profileId_), 0);
  ResultsStore().SetCommonULong("agent_id", static_cast<std::uint32_t>(agentId_), 0);
  ResultsStore().SetCommonText("host_name", U16(hostName_), kCommonText, 0);
  Report("Scheduler starting for Agent ID %ld", agentId_.load());

  // The host name joins the seed so that machines started at the same tick still poll at different
  // times. The interval lies between 20000 and 59999 ms: a draw of 12345678 leaves 25678, giving
  // 45678 ms, logged as 45 sec. CScheduledTask::SpreadStart counts on polls at most a minute
  // apart.
  std::minstd_rand random(static_cast<unsigned>(env_.tickMs()) + static_cast<unsigned>(std::hash<std::string>()(hostName_)));
  pollIntervalMs_ = static_cast<std::uint32_t>(random() % 40000 + 20000);
  Report("Poller randomised to %ld sec polls", static_cast<long>(pollIntervalMs_ / 1000));
  // Makes the first loop turn poll at once instead of waiting out an interval.
  firstPoll_ = true;
  lastPollTick_ = env_.tickMs();
  env_.trimMemory();
}

void CScheduler::ThreadMain() {
  ThreadStart();
  while (!quit_) LoopIteration();
}

// One turn, a poll or a sample, made while holding lock_. It first gives way to a waiting forced
// run for up to 250 waits of 20 ms, about 5 seconds.
void CScheduler::LoopIteration() {
  // A forced run waiting for the lock gets it before the next iteration.
  for (int i = 0; i < 250 && forcedWaiting_ > 0 && !quit_; ++i) WaitQuit(20);
  // Without the lock the turn is skipped, and ThreadMain checks quit_ before trying again.
  if (!Obtained(lock_.Wait(kLockWaitMs))) return;

  const bool inactive = env_.isInactive();
  // The exchange returns the previous state, so the tray hears of changes only.
  if (inactive != inactive_.exchange(inactive)) Send(inactive ? u"AGENT_INACTIVE" : u"AGENT_ACTIVE");

  if (firstPoll_ || env_.tickMs() - lastPollTick_ > pollIntervalMs_) {
    PollOnce();
  } else {
    const int cpu = env_.sampleCpu();
    // Without a device the reading is -1, which AddSamples leaves out; a failed processor reading
    // is counted as 0 instead.
    const long nic = connectionState_ != kNoInternetDevice ? env_.sampleNic(DeviceName()) : -1;
    AddSamples(cpu < 0 ? 0 : cpu, nic);
    WaitQuit(kSampleSleepMs);
  }
  lock_.Release();
}

// Each ring overwrites its oldest sample once full. The indexes move separately, because a
// negative network reading is skipped while the processor sample is still stored.
void CScheduler::AddSamples(int cpuPercent, long nicBytesPerSecond) {
  std::lock_guard<std::mutex> guard(ringLock_);
  cpuRing_[cpuIndex_] = cpuPercent;
  cpuIndex_ = (cpuIndex_ + 1) % kRingSize;
  if (nicBytesPerSecond >= 0) {
    nicRing_[nicIndex_] = nicBytesPerSecond;
    nicIndex_ = (nicIndex_ + 1) % kRingSize;
  }
}

void CScheduler::UpdateConfigOnTimer() {
  if (env_.tickMs() - lastConfigUpdateTick_.load() < kConfigUpdateIntervalMs) return;
  Report("Configuration update due by its timer");
  UpdateConfig();
}

// Logs changes only. The "live again" line needs a previous state of 0, so a first live result
// from any other start value passes silently.
void CScheduler::FollowRoute(bool live) {
  const int state = live ? 1 : 0;
  if (state == routeLive_) return;
  if (!live) Report("Internet route is no longer live!");
  else if (routeLive_ == 0) Report("Internet route is live again");
  routeLive_ = state;
}

void CScheduler::PollOnce() {
  Send(u"SVC_POLL");
  // Gateway detection, the configuration update and the task pass all run
  // under the poll time-out, off this thread.
  RunUnderPollTimeout("Poll", [this] { PollSteps(); });
  // Taken after the work, so the interval runs from the end of a poll: with 30 s, a poll of 40 s
  // is followed by 30 s of sampling.
  lastPollTick_ = env_.tickMs();
  // Cleared only now, because Unreachable asks for it during the poll.
  firstPoll_ = false;
  env_.trimMemory();
}

// Works by the adapters' answer: kNoInterface means disconnected, an empty text means success, and
// any other text leaves the connection state alone and does no task work. The adapters are
// released after each of these.
void CScheduler::PollSteps() {
  UpdateConfigOnTimer();
  const std::string answer = env_.initialiseAdapters();
  if (answer == kNoInterface) {
    if (connectionState_ != kNoInternetDevice) {
      Report("Internet device not connected");
      connectionState_ = kNoInternetDevice;
      {
        std::lock_guard<std::mutex> guard(deviceLock_);
        deviceName_.clear();
      }
      std::lock_guard<std::mutex> guard(ringLock_);
      // Traffic of the lost device must not count towards the load of the next one.
      for (long& slot : nicRing_) slot = 0;
      nicIndex_ = 0;
    }
  } else if (answer.empty()) {
    const bool live = env_.resolves(ReachabilityHost());
    FollowRoute(live);
    if (live) {
      FollowConnection();
      AfterReachablePoll();
    } else {
      Unreachable();
    }
  }
  env_.uninitialiseAdapters();
}

void CScheduler::ReadAdapterFacts() {
  // Read before taking deviceLock_, so the getters do not wait for the adapter query.
  const AdapterFacts facts = env_.readAdapter();
  {
    std::lock_guard<std::mutex> guard(deviceLock_);
    connectionSpeed_ = facts.speed;
    deviceName_ = facts.name;
    deviceType_ = facts.type;
    deviceIp_ = facts.ip;
  }
  DatabasePost& store = ResultsStore();
  store.SetCommonText("device_type", U16(facts.type), kCommonText, 0);
  store.SetCommonText("device_name", U16(facts.name), kCommonText, 0);
  store.SetCommonText("local_ip_address", U16(facts.ip), kCommonText, 0);
  store.SetCommonText("local_dns1", U16(facts.dns1), kCommonText, 0);
  store.SetCommonText("local_dns2", U16(facts.dns2), kCommonText, 0);
  // 64-bit: a 10 Gbit/s link's bits per second pass 32 bits.
  store.SetCommonInt64("connection_speed", facts.speed, 0);
}

// Sets the state that periodic-on-connect tasks test in IsDue. After a new connection, the next
// poll with the same name and address returns it to kConnected, so such tasks get their chance in
// the connecting poll.
void CScheduler::FollowConnection() {
  // Kept before ReadAdapterFacts overwrites them, or no change could be seen.
  const std::string previousName = DeviceName();
  const std::string previousIp = DeviceIp();
  ReadAdapterFacts();

  if (connectionState_ == kNoInternetDevice) {
    Report("Internet device just connected");
    connectionState_ = kJustConnected;
    if (!RunGatewayDetection()) ReportError("Refresh of gateway information failed");
  } else if (DeviceName() != previousName || DeviceIp() != previousIp) {
    // A changed name or address alone is not a new device; the ISP found by a fresh detection must
    // differ too.
    const std::string previousIsp = IspName();
    RunGatewayDetection();
    if (IspName() != previousIsp) {
      Report("New Internet device just connected");
      connectionState_ = kNewDevice;
    }
  } else {
    connectionState_ = kConnected;
  }

  if (connectionState_ == kConnected) {
    long failures = 0;
    // While the stored failure count is above 0, detection is repeated at each poll of an
    // unchanged connection.
    if (Settings().GetLong("CriticalGWDetectFailures", &failures) && failures > 0) RunGatewayDetection();
  }
  if ((connectionState_ == kJustConnected || connectionState_ == kNewDevice) && showConnectedBalloon_ &&
      !IspName().empty())
    ShowConnectedBalloon();
}

void CScheduler::ShowConnectedBalloon() {
  const std::string isp = IspName();
  if (EqualNoCase(isp, "unknown")) {
    SendBalloon(10, 1, kTextConnectedUnknownIsp);
    return;
  }
  std::u16string text = CResourceLibrary::LoadString(kTextConnectedIsp);
  const std::size_t at = text.find(u"%s");
  // Replaces the two characters of the first %s; a text without one is shown as it is.
  if (at != std::u16string::npos) text.replace(at, 2, U16(isp));
  Send(msg::ShowBalloon(10, 1, text));
}

// A changed configuration leaves a task's dates at 0, which would make a periodic task due at
// once, so the stored dates are loaded before the tasks are tested. The second call covers a
// configuration load during the pass.
void CScheduler::AfterReachablePoll() {
  ReloadChangedSchedules();
  if (env_.isInactive()) {
    Report("Not polling due to being inside initial machine activity period or Agent paused");
  } else {
    RunTaskPass();
  }
  ReloadChangedSchedules();
}

// The flag does not say which task changed, so all of them read their dates again.
void CScheduler::ReloadChangedSchedules() {
  if (!CScheduledTask::SchedulesChanged()) return;
  for (CScheduledTask* task : tasks_) task->LoadSchedule(false);
  CScheduledTask::ClearSchedulesChanged();
}

// Runs the work on its own thread and waits for one of three ends: it finishes and is joined, a
// stop request outlasts its grace time and the worker is detached, or the time-out passes and the
// process exits.
void CScheduler::RunUnderPollTimeout(const char* what, const std::function<void()>& work) {
  struct Done {
    std::mutex lock;
    std::condition_variable event;
    bool done = false;
  };
  // Shared by both threads, so a detached worker that finishes late still has a valid mutex and
  // flag to write to. The work itself is copied into the thread for the same reason.
  auto done = std::make_shared<Done>();
  std::thread worker([work, done] {
    work();
    std::lock_guard<std::mutex> guard(done->lock);
    done->done = true;
    done->event.notify_all();
  });
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> stopSeen;
  std::unique_lock<std::mutex> lock(done->lock);
  while (!done->event.wait_for(lock, std::chrono::milliseconds(kStopCheckMs), [&] { return done->done; })) {
    const auto now = std::chrono::steady_clock::now();
    // The grace time counts from the first check that sees quit_, not from the start of the work.
    if (quit_ && !stopSeen) stopSeen = now;
    if (stopSeen && now - *stopSeen >= std::chrono::milliseconds(kStopGraceMs)) {
      // The stop is not held up by a task that ignores the cancel: the
      // process ends soon and takes the worker with it.
      lock.unlock();
      ReportError("%s did not end within %u ms of the stop request; left behind", what, kStopGraceMs);
      worker.detach();
      return;
    }
    if (now - started >= std::chrono::milliseconds(pollTimeoutMs_.load())) {
      lock.unlock();
      // A stuck network call: the service manager starts a fresh process.
      ReportError("Poll took too long.  Service being recycled");
      worker.detach();
      env_.exitProcess(1);
      // Reached only when a supplied exitProcess hook returns.
      return;
    }
  }
  lock.unlock();
  worker.join();
}

// A host that does not resolve is not yet taken as proof of an outage: the failure message and the
// balloon each depend on gateway detection failing as well.
void CScheduler::Unreachable() {
  if (firstPoll_ && !RunGatewayDetection()) Send(u"PERSISTENT_COMMS_FAILURE");
  if (showNetDownBalloon_) {
    if (!RunGatewayDetection()) SendBalloon(10, 3, kTextNotReachable);
  }
}

// Starts from the current facts, so a field the hook leaves alone keeps its value; the outcome is
// stored even when detection fails. deviceLock_ is free during the detection itself, so readers
// are not blocked by it.
bool CScheduler::RunGatewayDetection() {
  GatewayFacts facts;
  facts.agentId = agentId_;
  facts.profileId = profileId_;
  {
    std::lock_guard<std::mutex> guard(deviceLock_);
    facts.gatewayIp = gatewayIp_;
    facts.ispName = ispName_;
  }
  const bool ok = env_.detectGateway(&facts);
  agentId_ = facts.agentId;
  profileId_ = facts.profileId;
  std::lock_guard<std::mutex> guard(deviceLock_);
  gatewayIp_ = facts.gatewayIp;
  ispName_ = facts.ispName;
  return ok;
}

HRESULT CScheduler::UpdateConfig() {
  // Stamped before the update and whatever its result, so a failed update is not repeated by the
  // timer until a full interval has passed.
  lastConfigUpdateTick_ = env_.tickMs();
  return env_.updateConfig();
}

// This getter and those below return copies made under deviceLock_, as the poll worker may be
// writing. The mutex is not recursive, so they must not be called while holding it.
std::string CScheduler::CurrentTaskName() const {
  std::lock_guard<std::mutex> guard(deviceLock_);
  return currentTask_;
}
std::string CScheduler::DeviceName() const {
  std::lock_guard<std::mutex> guard(deviceLock_);
  return deviceName_;
}
std::string CScheduler::DeviceType() const {
  std::lock_guard<std::mutex> guard(deviceLock_);
  return deviceType_;
}
std::string CScheduler::DeviceIp() const {
  std::lock_guard<std::mutex> guard(deviceLock_);
  return deviceIp_;
}
std::string CScheduler::IspName() const {
  std::lock_guard<std::mutex> guard(deviceLock_);
  return ispName_;
}
std::string CScheduler::ReachabilityHost() const {
  std::lock_guard<std::mutex> guard(deviceLock_);
  return reachabilityHost_;
}
