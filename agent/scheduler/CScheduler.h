// The service's poll loop: one thread that samples how busy the machine and
// its internet interface are about once a second and, every 20 to 60
// seconds, polls: finds the internet interface, checks reachability, follows
// the connection state (refreshing the gateway information when it changes),
// tells the tray, and runs the due tasks. The start's and each poll's network
// work runs on a worker thread bounded by the poll time-out. Also serves the tray's "TEST_NOW" and "CANCEL_TEST".
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/comms/CServiceCommsNotify.h"
#include "agent/foundation/CReporter.h"
#include "agent/foundation/CUpdateConsumer.h"
#include "agent/scheduler/CScheduledTask.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/types.h"

class CGatewayDetection;
class CUpdater;
class PerfCounterUtils;

// What the adapter library reports about the internet interface.
struct AdapterFacts {
  std::int64_t speed = 0;
  std::string name;
  std::string type;
  std::string ip;
  std::string dns1;
  std::string dns2;
};

// The interface of the adapter library's current snapshot (after IfaceScope_Initialise).
AdapterFacts ReadInterfaceFacts();

// What gateway detection leaves behind.
struct GatewayFacts {
  long agentId = 0;
  long profileId = 0;
  std::string gatewayIp;
  std::string ispName;
};

class CScheduler : public CReporter, public CUpdateConsumer, public CServiceCommsNotify {
 public:
  static constexpr const char* kLockName = "quorlaneSchedulerLock";
  static constexpr std::uint32_t kLockWaitMs = 5000;
  static constexpr int kRingSize = 20;
  static constexpr std::uint32_t kDefaultPollTimeoutMs = 21600000;  // six hours
  static constexpr const char* kNoInterface = "No suitable Internet interface found";
  static constexpr const char* kForcedPrefix = "ExecuteTests.";
  // The configuration is fetched at start and at least this often, whether
  // or not a task is due or the route is live: a configuration that
  // disables every task must not leave the agent deaf to the next one.
  static constexpr std::uint64_t kConfigUpdateIntervalMs = 3600000;
  // How long a stop waits for a running poll or start before leaving it behind
  // (the service manager gives a stop 10 seconds), and how often it looks.
  static constexpr std::uint32_t kStopGraceMs = 6000;
  static constexpr std::uint32_t kStopCheckMs = 200;

  // The parts of the agent the scheduler works with. An empty entry takes
  // the real one (adapter library, resolver, tick count, process exit);
  // gateway detection, the configuration update and the inactivity question
  // are given by the application, and do nothing until then.
  struct Environment {
    // Empty text when an internet interface was found, else the reason.
    std::function<std::string()> initialiseAdapters;
    std::function<void()> uninitialiseAdapters;
    std::function<AdapterFacts()> readAdapter;
    std::function<bool(const std::string& host)> resolves;
    // Runs gateway detection; fills what it learned, true on success.
    std::function<bool(GatewayFacts*)> detectGateway;
    std::function<HRESULT()> updateConfig;
    // Inside the initial machine activity period or paused.
    std::function<bool()> isInactive;
    // Called with the agent ID and profile ID before the first configuration update.
    std::function<void(long, long)> setIdentity;
    // Processor use in percent and the byte rate through an interface.
    std::function<int()> sampleCpu;
    std::function<long(const std::string&)> sampleNic;
    std::function<std::uint64_t()> tickMs;
    std::function<void(int)> exitProcess;
    // After the start and after each poll: the loop is idle until the next.
    std::function<void()> trimMemory;
  };

  explicit CScheduler(Environment environment = {});
  // The real "resolves": true when the host is an address of either family
  // (an IPv6 literal also in brackets) or a name with an address of either.
  static bool HostResolves(const std::string& host);
  ~CScheduler() override;
  CScheduler(const CScheduler&) = delete;
  CScheduler& operator=(const CScheduler&) = delete;

  // Appends a task (not owned), loads its schedule and has it follow the configuration.
  void AddTask(CScheduledTask* task);
  // Reads the balloon flags and the identity from the settings store and starts the thread.
  void Start();
  // Sets the quit and cancel flags and joins the scheduler and forced-run threads.
  void Stop();
  // True while a forced run waits for the scheduler or runs.
  bool ForcedRunActive();

  void OnConfigLoaded() override;
  HRESULT ValidateConfig(std::string* errorText) override;
  void OnServiceCommand(std::u16string word, std::u16string argument) override;

  bool RunGatewayDetection();
  // The configuration update the scheduler was given; 0 when the configuration is current.
  HRESULT UpdateConfig();
  // Busy test: also puts "cpu_avg", "cpu_busy", "nic_avg" and "nic_busy".
  bool IsBusy();

  // Steps of the thread, public so tests drive them without the loop.
  void ThreadStart();
  void PollOnce();
  // The due tasks of a poll, in list order; normally on the worker thread.
  void RunTaskPass();
  // The tasks whose registry name contains the prefix, at once: 0 ran,
  // 1 no agent ID/device/route, 3 nothing to run, or Prepare's refusal.
  int ForcedPass(const std::string& prefix);
  // "TEST_NOW": the forced pass under the scheduler lock, refusals told to the tray.
  // `announced`: started by "TEST_NOW", which made the loop give way.
  void ForcedRun(bool announced = false);
  void AddSamples(int cpuPercent, long nicBytesPerSecond);

  // Read by tasks and tests.
  std::string CurrentTaskName() const;
  int ConnectionState() const { return connectionState_.load(); }
  std::string DeviceName() const;
  std::string DeviceType() const;
  std::string DeviceIp() const;
  std::int64_t ConnectionSpeed() const { return connectionSpeed_; }
  std::string IspName() const;
  long AgentId() const { return agentId_.load(); }
  long ProfileId() const { return profileId_.load(); }
  std::uint32_t PollIntervalMs() const { return pollIntervalMs_; }
  std::uint32_t PollTimeoutMs() const { return pollTimeoutMs_.load(); }
  std::string ReachabilityHost() const;
  bool Cancelled() const { return cancel_.load(); }
  bool QuitRequested() const { return quit_.load(); }
  bool Inactive() const { return inactive_.load(); }

  // For tests: where the configuration and the corrected time come from.
  void SetConfigSource(CUpdater* updater) { config_ = updater; }
  void SetClock(const platform::Clock* clock) { clock_ = clock; }

 private:
  void ThreadMain();
  void LoopIteration();
  void ReadAdapterFacts();
  void FollowConnection();
  void AfterReachablePoll();
  // The steps of a poll after "SVC_POLL", on the worker.
  void PollSteps();
  // Runs `work` on a worker thread: past the poll time-out the process ends;
  // after a stop request the worker is left behind once the grace is over.
  void RunUnderPollTimeout(const char* what, const std::function<void()>& work);
  void ReloadChangedSchedules();
  void Unreachable();
  // The configuration update when its timer ran out.
  void UpdateConfigOnTimer();
  // Logs the route's state when it changed since the last poll.
  void FollowRoute(bool live);
  void Send(const std::u16string& message);
  // "SHOW_BALLOON" with the numbered text, no URL.
  void SendBalloon(long seconds, int icon, unsigned textId);
  void ShowConnectedBalloon();
  std::time_t CorrectedNow() const;
  CUpdater& Config() const;
  bool WaitQuit(std::uint32_t ms);
  void StartForcedRun();

  Environment env_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> quit_{false};

  int cpuRing_[kRingSize] = {};
  int cpuIndex_ = 0;
  long nicRing_[kRingSize] = {};
  int nicIndex_ = 0;
  std::mutex ringLock_;

  mutable std::mutex deviceLock_;  // the texts below and the gateway values
  std::int64_t connectionSpeed_ = 0;
  std::string deviceName_;
  std::string deviceType_;
  std::string deviceIp_;
  std::atomic<int> connectionState_{kNoInternetDevice};

  std::vector<CScheduledTask*> tasks_;
  std::atomic<int> idleCpu_{50};
  std::atomic<long> idleNicBytes_{1024};
  std::string gatewayUrl_;
  std::string reachabilityHost_;
  std::string gatewayIp_;
  std::string ispName_;
  bool consumerRegistered_ = false;
  bool showConnectedBalloon_ = false;
  bool showNetDownBalloon_ = false;
  std::atomic<long> agentId_{0};
  std::atomic<long> profileId_{0};
  std::string currentTask_;
  std::time_t installTime_ = 0;
  platform::NamedMutex lock_{kLockName};
  std::atomic<bool> inactive_{true};
  std::atomic<std::uint32_t> pollTimeoutMs_{kDefaultPollTimeoutMs};

  std::string hostName_;
  std::uint32_t pollIntervalMs_ = 0;
  bool firstPoll_ = true;
  std::uint64_t lastPollTick_ = 0;
  std::unique_ptr<PerfCounterUtils> cpuSampler_;
  std::unique_ptr<PerfCounterUtils> nicSampler_;
  std::unique_ptr<CGatewayDetection> gateway_;  // unless the environment detects
  std::atomic<int> forcedWaiting_{0};
  std::atomic<std::uint64_t> lastConfigUpdateTick_{0};
  int routeLive_ = -1;  // unknown until the first poll

  std::thread thread_;
  std::mutex quitLock_;
  std::condition_variable quitEvent_;
  // One forced run at a time: a "TEST_NOW" while one waits or runs joins it.
  // The thread of a finished run is joined before the next starts, or at Stop.
  std::mutex forcedLock_;
  std::thread forcedRun_;
  bool forcedActive_ = false;

  CUpdater* config_ = nullptr;
  const platform::Clock* clock_ = nullptr;
};
