// Base of every periodic job: reads its timing from its configuration
// section, keeps LastRun/NextRun/NextRunImposed in its registry subkey, and
// answers the scheduler's due test. Times are seconds since 1970 UTC on the
// corrected clock; hours, minutes and weekdays are local.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"
#include "agent/foundation/CUpdateConsumer.h"
#include "platform/clock.h"
#include "platform/types.h"

class CScheduler;
class CUpdater;

// What the scheduler knows about the Internet device at a poll.
enum ConnectionState : int {
  kNoInternetDevice = 0,
  kConnected = 1,      // the same device as at the last poll
  kJustConnected = 2,  // a device showed up
  kNewDevice = 3,      // the device or its address changed, and with it the ISP
};

struct Timeslot {
  std::string text;
  int weekday = 0;         // 0 every day, 1 Sunday to 7 Saturday
  std::time_t start = 0;   // the slot's start on the day the configuration was read
  int startHour = 0;
  int startMinute = 0;
  std::int64_t duration = 0;  // seconds
};

class CScheduledTask : public CUpdateConsumer, public CReporter {
 public:
  enum TypeBits : int {
    kPeriodic = 1,
    kTimeslots = 2,
    kOnIdle = 4,              // skipped while the machine is busy
    kPeriodicOnConnect = 8,   // periodic, but only in the poll a device connected
  };
  static constexpr int kMaxTimeslots = 100;
  static constexpr std::int64_t kForcedTimeslotPause = 1800;

  // A task without a section name is never told of configuration loads.
  CScheduledTask(std::string registryName, std::string sectionName);
  ~CScheduledTask() override;

  // Reads the timing keys; derived tasks read their own keys first, then call this.
  void OnConfigLoaded() override;
  // Checks the timing keys; the error text is the section name and " section".
  HRESULT ValidateConfig(std::string* errorText) override;
  // Seconds that must pass after LastRun before the task may run again.
  virtual std::int64_t GetImposedDelay();
  // 0 when the task should run now. On a forced run 2 or more cancels the whole run.
  virtual int Prepare(bool forced, CScheduler* scheduler, bool first);
  // Called for every task that ran in a poll, after all ran; `last` for the last one.
  virtual bool Finished(CScheduler* scheduler, bool last);
  // Does the work; true on success. Setting *stop keeps further tasks of the poll from starting.
  virtual bool Execute(const std::string& ispName, bool* stop) = 0;

  void Disable();
  // Reads the dates from the registry, replacing missing or corrupt ones.
  void LoadSchedule(bool verbose);

  struct Poll {
    std::time_t now = 0;  // corrected time
    bool busy = false;    // evaluated once per poll
    int connectionState = kNoInternetDevice;
    std::time_t installTime = 0;
    CScheduler* scheduler = nullptr;
    // Monotonic milliseconds at `now`; 0 when unknown. With it the task
    // measures a step of the corrected clock exactly.
    std::uint64_t tickMs = 0;
  };
  // The due test: true when the task joins the poll's run list. `first` is
  // true until some task of the poll was prepared.
  bool IsDue(const Poll& poll, bool* first);
  // After Execute of a scheduled run returned.
  void UpdateAfterRun(bool succeeded);
  // After Execute of an on-demand run returned, whatever it returned.
  void UpdateAfterForcedRun();

  // The install time: the corrected time on a first start (no agent ID yet),
  // else the stored one (replaced when missing or corrupt).
  static std::time_t InitInstallTime(bool agentIdKnown, const platform::Clock& clock);
  // Set when a configuration load changed some task's timing; the scheduler
  // then reloads every task's dates.
  static bool SchedulesChanged();
  static void ClearSchedulesChanged();
  static void SeedRetryDelays(unsigned seed);
  static bool TimeslotTextValid(const std::string& text);

  const std::string& RegistryName() const { return registryName_; }
  const std::string& SectionName() const { return sectionName_; }
  std::string RegistryKeyPath() const;
  int Type() const { return type_; }
  int Period() const { return period_; }
  int ElapseFromInstall() const { return elapseFromInstall_; }
  bool AllowForced() const { return allowForced_; }
  std::int64_t RetryDelay() const { return retryDelay_; }
  const std::vector<Timeslot>& Timeslots() const { return timeslots_; }
  std::time_t LastRun() const { return lastRun_; }
  std::time_t NextRun() const { return nextRun_; }
  std::time_t NextRunImposed() const { return nextRunImposed_; }

  // Spreads a panel's load (test sets turn it on): a timeslot run starts at a
  // point drawn in its window, and the first periodic run after start waits
  // a random share of the period.
  void SetSpreadStarts(bool spread) { spreadStarts_ = spread; }

  // Where the configuration and the corrected time come from (the process's
  // updater and corrected clock unless a test gives others).
  void SetConfigSource(const CUpdater* updater) { config_ = updater; }
  void SetClock(const platform::Clock* clock) { clock_ = clock; }

 protected:
  const CUpdater& Config() const;
  std::time_t CorrectedNow() const;

 private:
  int ReadKey(const char* key) const;
  std::vector<std::string> ReadTimeslotTexts() const;
  void ParseTimeslots();
  void ResetTiming();
  // The local date of `now` at hour:minute (the time zone decides daylight saving).
  static std::time_t LocalDateAt(std::time_t now, int hour, int minute);
  bool SlotOpen(const Timeslot& slot, std::time_t now) const;
  // When today's run in slot `index` may start: a point drawn uniformly in
  // the window, once per window, so a panel's agents do not start together.
  std::time_t SpreadStart(std::size_t index, std::time_t now);
  // Keeps the dates in step with a corrected clock that jumped: a measured
  // backward step moves them back by its size; a LastRun in the future or a
  // NextRun further ahead than one period (left by a step before a restart)
  // is clamped. Without this a step back stops the task for its size.
  void FollowClockSteps(const Poll& poll);
  void MoveDates(std::int64_t seconds, const char* why);
  // How far ahead of now a NextRun can lie in normal running.
  std::int64_t LongestWait() const;

  std::string registryName_;
  int type_ = 0;
  int period_ = 0;
  int elapseFromInstall_ = 0;
  std::vector<Timeslot> timeslots_;
  std::vector<std::string> timeslotTexts_;  // as last read, for change detection
  int readType_ = 0;                        // "Type" and "Period" as last read
  int readPeriod_ = 0;
  std::time_t lastRun_ = 0;
  std::time_t nextRun_ = 0;
  std::time_t nextRunImposed_ = 0;
  std::string sectionName_;
  bool allowForced_ = false;
  std::int64_t retryDelay_ = 0;
  struct SlotDraw {
    std::time_t windowStart = 0;
    std::int64_t offset = 0;
  };
  std::vector<SlotDraw> slotDraws_;
  bool spreadStarts_ = false;
  bool firstRunSpread_ = false;
  std::time_t dueAt_ = 0;  // the NextRun that made the task due, until its run is counted
  std::time_t lastPollNow_ = 0;  // the previous due test, to measure clock steps
  std::uint64_t lastPollTick_ = 0;

  const CUpdater* config_ = nullptr;
  const platform::Clock* clock_ = nullptr;
};
