// Machine, service and login intervals: kept as registry dates, reported as
// rows of the "uptime" table when they complete, and the agent's inactive
// state (a user's pause, or the quiet period after something came up).
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "agent/foundation/CReporter.h"
#include "agent/foundation/CUpdateConsumer.h"
#include "platform/clock.h"

class CPowerHandler : public CReporter, public CUpdateConsumer {
 public:
  // Seconds the machine has been up; negative when unknown.
  using UptimeSource = std::function<long long()>;
  // Where messages to the tray go ("AGENT_ACTIVE manual").
  using TraySender = std::function<void(const std::u16string&)>;

  static constexpr const char* kTable = "uptime";
  static constexpr std::uint32_t kPostTimeoutMs = 2000;

  // Reads the machine and service dates from the registry. `clock` is the
  // corrected clock unless a test gives its own; `uptime` the kernel's boot
  // time unless given; `tray` the channel unless given.
  explicit CPowerHandler(const platform::Clock* clock = nullptr, UptimeSource uptime = {}, TraySender tray = {});
  ~CPowerHandler() override;
  CPowerHandler(const CPowerHandler&) = delete;
  CPowerHandler& operator=(const CPowerHandler&) = delete;

  void OnConfigLoaded() override;
  HRESULT ValidateConfig(std::string* errorText) override;
  // The configuration's "Uptime" section: results address and initial activity period in minutes.
  void ApplyConfig(const std::string& resultsUrl, long initialActivityMinutes);

  void ServiceStarting();
  void ServiceExiting();
  void MachineShuttingDown();
  void UserLoggedOn();
  void UserLoggedOff();
  static constexpr long kMaxPauseMinutes = 65535;
  // A pause of 1 to 65535 minutes; anything else is refused with a log line (false).
  bool Pause(long minutes);
  // The tray's "AGENT_PAUSED" argument: decimal minutes only, in that range.
  bool PauseRequest(const std::string& minutesText);
  void Unpause();
  // True while paused or inside the initial activity period.
  bool IsInactive();

  struct Times {
    std::time_t machineUp = 0, machineDown = 0;
    std::time_t serviceUp = 0, serviceDown = 0;
    std::time_t login = 0, logout = 0;
  };
  Times Snapshot() const;
  bool Paused() const;

 private:
  enum class Interval { Machine, Service, Login };
  void ReportUptime(bool post);
  void SetTime(std::time_t* member, const char* valueName, std::time_t value);
  std::time_t Now() const { return clock_->Now(); }
  // The corrected clock stepped: the times this process stamped follow it.
  void ClockStepped(std::int64_t step);

  const platform::Clock* clock_;
  UptimeSource uptime_;
  TraySender tray_;
  mutable std::recursive_mutex lock_;
  Times times_;
  std::time_t pauseStart_ = 0;
  long pauseMinutes_ = 0;
  std::string resultsUrl_;
  std::int64_t initialActivitySeconds_ = 0;
  // Which of the times this process stamped (those from an earlier process
  // were stamped on the clock of their day).
  bool machineUpStamped_ = false, serviceUpStamped_ = false, loginStamped_ = false;
  int stepListener_ = 0;
};

// The process's power handler, created on first use.
CPowerHandler& PowerHandler();
