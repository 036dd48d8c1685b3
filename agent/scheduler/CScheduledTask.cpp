#include "agent/scheduler/CScheduledTask.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "agent/foundation/CUpdater.h"
#include "agent/foundation/CorrectedClock.h"
#include "agent/foundation/RegistryDate.h"
#include "agent/foundation/RegistryKeys.h"

namespace {

std::atomic<bool> gSchedulesChanged{false};

std::mutex gRandomLock;
std::mt19937& RetryRandom() {
  static std::mt19937 generator{std::random_device{}()};
  return generator;
}

// In 64 bits: the span of two configured ints overflows an int.
std::int64_t DrawRetryDelay(int minimum, int maximum) {
  if (maximum <= minimum) return minimum;
  std::lock_guard<std::mutex> guard(gRandomLock);
  const std::int64_t span = static_cast<std::int64_t>(maximum) - minimum;
  std::uniform_int_distribution<std::int64_t> spread(0, span - 1);
  return static_cast<std::int64_t>(minimum) + spread(RetryRandom());
}

// A uniform draw in [0, span].
std::int64_t DrawSpread(std::int64_t span) {
  if (span <= 0) return 0;
  std::lock_guard<std::mutex> guard(gRandomLock);
  std::uniform_int_distribution<std::int64_t> spread(0, span);
  return spread(RetryRandom());
}

// The decimal number at `pos`, read up to the first non-digit (0 without digits).
int NumberAt(const std::string& text, std::size_t pos) {
  int value = 0;
  for (std::size_t i = pos; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

int MinuteOfDay(const std::tm& t) { return t.tm_hour * 60 + t.tm_min; }

}  // namespace

CScheduledTask::CScheduledTask(std::string registryName, std::string sectionName)
    : registryName_(std::move(registryName)), sectionName_(std::move(sectionName)) {
  SetName(registryName_.c_str());
}

CScheduledTask::~CScheduledTask() = default;

const CUpdater& CScheduledTask::Config() const { return config_ ? *config_ : Updater(); }

std::time_t CScheduledTask::CorrectedNow() const { return clock_ ? clock_->Now() : ProcessCorrectedClock().Now(); }

std::string CScheduledTask::RegistryKeyPath() const { return std::string(kAgentKey) + "\\" + registryName_; }

int CScheduledTask::ReadKey(const char* key) const { return Config().GetInt(sectionName_.c_str(), key); }

std::vector<std::string> CScheduledTask::ReadTimeslotTexts() const {
  std::vector<std::string> texts;
  for (int i = 1; i <= kMaxTimeslots; ++i) {
    std::string key = "Timeslot" + std::to_string(i);
    std::string text = Config().GetString(sectionName_.c_str(), key.c_str());
    if (text.empty()) break;
    texts.push_back(std::move(text));
  }
  return texts;
}

void CScheduledTask::ResetTiming() {
  type_ = 0;
  period_ = 0;
  lastRun_ = 0;
  nextRun_ = 0;
  // The next load that enables the task again rebuilds its timing.
  readType_ = 0;
  readPeriod_ = 0;
}

void CScheduledTask::Disable() { ResetTiming(); }

void CScheduledTask::OnConfigLoaded() {
  const int type = ReadKey("Type");
  if (type == 0) {
    ResetTiming();
    return;
  }
  const int period = ReadKey("Period");
  const int elapseFromInstall = ReadKey("ElapseFromInstall");
  allowForced_ = ReadKey("AllowForced") == 1;
  retryDelay_ = DrawRetryDelay(ReadKey("RetryDelayMin"), ReadKey("RetryDelayMax"));

  std::vector<std::string> texts = ReadTimeslotTexts();
  const bool timeslotsChanged = texts != timeslotTexts_;
  timeslotTexts_ = std::move(texts);

  if (type == -1) {
    ResetTiming();
    return;
  }
  // Compared with what the last load read (not with the bits kept), so keys
  // the task does not use cannot make every load look like a change.
  if (!timeslotsChanged && type == readType_ && period == readPeriod_) return;
  readType_ = type;
  readPeriod_ = period;

  // The dates are reloaded from the registry by the scheduler.
  gSchedulesChanged = true;
  lastRun_ = 0;
  nextRun_ = 0;
  type_ = 0;
  period_ = 0;
  if (type & (kPeriodic | kPeriodicOnConnect)) {
    type_ |= type & (kPeriodic | kPeriodicOnConnect);
    period_ = period;
    elapseFromInstall_ = elapseFromInstall;
  }
  if (type & kOnIdle) type_ |= kOnIdle;
  if (type & kTimeslots) {
    ParseTimeslots();
    type_ |= kTimeslots;
  }
}

void CScheduledTask::ParseTimeslots() {
  timeslots_.clear();
  slotDraws_.clear();
  const std::time_t now = CorrectedNow();
  for (std::size_t i = 0; i < timeslotTexts_.size(); ++i) {
    const std::string& text = timeslotTexts_[i];
    if (text.size() != 7 && text.size() != 13) continue;
    Timeslot slot;
    slot.text = text;
    slot.weekday = NumberAt(text, 0);
    slot.startHour = NumberAt(text, 2);
    slot.startMinute = NumberAt(text, 5);
    if (slot.startHour > 23 || slot.startMinute > 59) {
      ReportError("Timeslot%zu '%s' of %s has no valid start time; it and the timeslots after it are ignored", i + 1,
                  text.c_str(), sectionName_.c_str());
      break;
    }
    const int hours = text.size() == 13 ? NumberAt(text, 8) : 0;
    const int minutes = text.size() == 13 ? NumberAt(text, 11) : 0;
    slot.start = LocalDateAt(now, slot.startHour, slot.startMinute);
    slot.duration = (static_cast<std::int64_t>(hours) * 60 + minutes) * 60;
    timeslots_.push_back(slot);
  }
}

// A 7 or 13 character text (others are ignored) with a weekday 0 to 7, a
// real time of day and a duration of at most a day.
bool CScheduledTask::TimeslotTextValid(const std::string& text) {
  if (text.size() != 7 && text.size() != 13) return true;
  const int weekday = NumberAt(text, 0), hour = NumberAt(text, 2), minute = NumberAt(text, 5);
  if (weekday > 7 || hour > 23 || minute > 59) return false;
  if (text.size() == 7) return true;
  const int hours = NumberAt(text, 8), minutes = NumberAt(text, 11);
  return minutes <= 59 && hours * 60 + minutes <= 24 * 60;
}

HRESULT CScheduledTask::ValidateConfig(std::string* errorText) {
  const int type = ReadKey("Type");
  bool valid = true;
  if (type != 0) {
    const int retryMin = ReadKey("RetryDelayMin");
    const int retryMax = ReadKey("RetryDelayMax");
    valid = !(retryMin != 0 && retryMax < retryMin) && type != kOnIdle && retryMin >= 0 && retryMax >= 0;
    // A number that does not fit would be read wrapped: -5 from 4294967291.
    for (const char* key : {"Type", "Period", "ElapseFromInstall", "RetryDelayMin", "RetryDelayMax"})
      valid = valid && Config().IntFits(sectionName_.c_str(), key);
  }
  if (valid && type != 0 && type != -1) {
    // A period of 0 or less would make the task due at every poll.
    valid = ((type & (kPeriodic | kPeriodicOnConnect)) && ReadKey("Period") > 0) ||
            ((type & kTimeslots) && !Config().GetString(sectionName_.c_str(), "Timeslot1").empty());
    if (valid && (type & (kPeriodic | kPeriodicOnConnect))) valid = ReadKey("Period") > 0;
    if (valid && (type & kTimeslots))
      for (const std::string& text : ReadTimeslotTexts()) valid = valid && TimeslotTextValid(text);
  }
  if (valid) return S_OK;
  if (errorText) *errorText = sectionName_ + " section";
  return E_FAIL;
}

std::int64_t CScheduledTask::GetImposedDelay() { return 0; }

int CScheduledTask::Prepare(bool, CScheduler*, bool) { return 0; }

bool CScheduledTask::Finished(CScheduler*, bool) { return true; }

void CScheduledTask::LoadSchedule(bool verbose) {
  const std::string key = RegistryKeyPath();
  std::time_t t = 0;
  // A store that cannot be read still holds the dates: they are not overwritten.
  StoredDate read = ReadRegistryDate(registryName_, "LastRun", &t, verbose, this);
  lastRun_ = read == StoredDate::Read ? t : 0;
  if (read == StoredDate::Absent || read == StoredDate::Corrupt) WriteRegistryDate(key, "LastRun", lastRun_, verbose, this);
  read = ReadRegistryDate(registryName_, "NextRun", &t, verbose, this);
  nextRun_ = read == StoredDate::Read ? t : CorrectedNow();
  if (read == StoredDate::Absent || read == StoredDate::Corrupt) WriteRegistryDate(key, "NextRun", nextRun_, verbose, this);
  if (ParseRegistryDate(registryName_, "NextRunImposed", &t, verbose, this)) nextRunImposed_ = t;
}

std::time_t CScheduledTask::LocalDateAt(std::time_t now, int hour, int minute) {
  std::tm fields = platform::LocalTime(now);
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = 0;
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

// Open from the start minute to the end minute of today, both included. The
// start is placed on today's date, so a change of daylight saving time since
// the configuration was read does not shift the window. A window that passes
// midnight never opens.
bool CScheduledTask::SlotOpen(const Timeslot& slot, std::time_t now) const {
  const std::time_t start = LocalDateAt(now, slot.startHour, slot.startMinute);
  const int nowMinute = MinuteOfDay(platform::LocalTime(now));
  return MinuteOfDay(platform::LocalTime(start)) <= nowMinute &&
         nowMinute <= MinuteOfDay(platform::LocalTime(start + slot.duration));
}

std::int64_t CScheduledTask::LongestWait() const {
  std::int64_t longest = 0;
  if (type_ & (kPeriodic | kPeriodicOnConnect)) longest = static_cast<std::int64_t>(period_) * 60;
  // A slot moves NextRun past its window's end: at most a day and a minute ahead.
  if (type_ & kTimeslots) longest = std::max<std::int64_t>(longest, 86400 + 60);
  // A failed run waits the retry delay instead.
  return std::max(longest, retryDelay_);
}

void CScheduledTask::MoveDates(std::int64_t seconds, const char* why) {
  Report("Clock step: %s; schedule of %s moved by %lld s", why, registryName_.c_str(), static_cast<long long>(seconds));
  if (lastRun_ != 0) lastRun_ += seconds;
  if (nextRun_ != 0) nextRun_ += seconds;
  if (dueAt_ != 0) dueAt_ += seconds;
  WriteRegistryDate(RegistryKeyPath(), "LastRun", lastRun_, false, this);
  WriteRegistryDate(RegistryKeyPath(), "NextRun", nextRun_, false, this);
}

void CScheduledTask::FollowClockSteps(const Poll& poll) {
  const std::time_t now = poll.now;
  if (poll.tickMs != 0 && lastPollTick_ != 0 && poll.tickMs >= lastPollTick_) {
    // Monotonic time only runs forward, and stops during suspend: only a
    // corrected clock that fell behind it is certainly a step back.
    const std::int64_t elapsed = static_cast<std::int64_t>((poll.tickMs - lastPollTick_) / 1000);
    const std::int64_t step = static_cast<std::int64_t>(now - lastPollNow_) - elapsed;
    if (step < -1) MoveDates(step, "corrected clock went back");
  }
  lastPollNow_ = now;
  lastPollTick_ = poll.tickMs;

  if (lastRun_ > now) {
    // The last run cannot lie ahead: the clock went back by at least this much.
    MoveDates(static_cast<std::int64_t>(now - lastRun_), "LastRun is in the future");
  }
  const std::int64_t longest = LongestWait();
  if (longest > 0 && nextRun_ > now + longest) {
    Report("Clock step: NextRun of %s is beyond one period; clamped", registryName_.c_str());
    nextRun_ = now + longest;
    WriteRegistryDate(RegistryKeyPath(), "NextRun", nextRun_, false, this);
  }
}

std::time_t CScheduledTask::SpreadStart(std::size_t index, std::time_t now) {
  const Timeslot& slot = timeslots_[index];
  const std::time_t windowStart = LocalDateAt(now, slot.startHour, slot.startMinute);
  if (slotDraws_.size() != timeslots_.size()) slotDraws_.assign(timeslots_.size(), SlotDraw{});
  SlotDraw& draw = slotDraws_[index];
  if (draw.windowStart != windowStart) {
    // Drawn anew each day, so one agent is not always the first of the panel.
    draw.windowStart = windowStart;
    // Up to the start of the end minute: a poll (at most a minute apart)
    // still meets the open window after the drawn point.
    draw.offset = DrawSpread(slot.duration);
    const std::tm at = platform::LocalTime(windowStart + draw.offset);
    Report("Timeslot%zu of %s starts at %02d:%02d:%02d today, spread over its window", index + 1,
           registryName_.c_str(), at.tm_hour, at.tm_min, at.tm_sec);
  }
  return windowStart + static_cast<std::time_t>(draw.offset);
}

bool CScheduledTask::IsDue(const Poll& poll, bool* first) {
  if (type_ == 0 || type_ == -1) return false;
  FollowClockSteps(poll);

  const std::int64_t imposed = GetImposedDelay();
  if (imposed > 0 && poll.now < lastRun_ + imposed) {
    const std::time_t imposedTime = lastRun_ + imposed + 60;
    if (imposedTime != nextRunImposed_) {
      nextRunImposed_ = imposedTime;
      WriteRegistryDate(RegistryKeyPath(), "NextRunImposed", nextRunImposed_, true, this);
    }
    return false;
  }
  if (elapseFromInstall_ > 0 && poll.now < poll.installTime + static_cast<std::time_t>(elapseFromInstall_) * 60)
    return false;
  if ((type_ & kOnIdle) && poll.busy) {
    Report("Task %s has ONIDLE flag, and machine too busy for tests in this poll", registryName_.c_str());
    return false;
  }

  bool joins = false;
  if (type_ & kTimeslots) {
    const int today = platform::LocalTime(poll.now).tm_wday + 1;  // 1 = Sunday
    for (std::size_t i = 0; i < timeslots_.size(); ++i) {
      const Timeslot& slot = timeslots_[i];
      if (slot.weekday != 0 && slot.weekday != today) continue;
      if (!(poll.now > nextRun_) || !SlotOpen(slot, poll.now)) continue;
      if (spreadStarts_ && poll.now < SpreadStart(i, poll.now)) continue;
      joins = Prepare(false, poll.scheduler, *first) == 0;
      *first = false;
      // Past the window end, so the task does not run again in the same window.
      nextRun_ = LocalDateAt(poll.now, slot.startHour, slot.startMinute) + slot.duration + 60;
      break;
    }
  }

  const bool justConnected = poll.connectionState == kJustConnected || poll.connectionState == kNewDevice;
  if (spreadStarts_ && (type_ & kPeriodic) && !firstRunSpread_ && period_ > 0 && lastRun_ != 0) {
    // Agents restarted together (a power cut, an update) must not all run at
    // their first poll: the first run waits a random share of the period. A
    // first run ever is not held back: installs are spread by themselves.
    firstRunSpread_ = true;
    const std::int64_t wait = DrawSpread(static_cast<std::int64_t>(period_) * 60 - 1);
    if (nextRun_ < poll.now + wait) nextRun_ = poll.now + static_cast<std::time_t>(wait);
    Report("%s: first run after start spread by %lld s of its %d min period", registryName_.c_str(),
           static_cast<long long>(wait), period_);
  }
  if ((type_ & kPeriodic) || ((type_ & kPeriodicOnConnect) && justConnected)) {
    if (poll.now >= nextRun_) {
      joins = Prepare(false, poll.scheduler, *first) == 0 || joins;
      *first = false;
      if (nextRun_ != 0) dueAt_ = nextRun_;
      nextRun_ = 0;  // a declined task is asked again at the next poll
    }
  }
  return joins;
}

void CScheduledTask::UpdateAfterRun(bool succeeded) {
  const std::time_t now = CorrectedNow();
  if (succeeded || retryDelay_ == 0) {
    lastRun_ = now;
    if (nextRun_ == 0) {
      // Counted from when the run was due, not from its end: a run's length
      // and the poll's lag do not add up, so hourly is 168 runs a week. A due
      // time a whole period back (the agent was off or busy) counts from now.
      const std::time_t period = static_cast<std::time_t>(period_) * 60;
      nextRun_ = dueAt_ != 0 && dueAt_ + period > now ? dueAt_ + period : now + period;
    }
    WriteRegistryDate(RegistryKeyPath(), "LastRun", lastRun_, true, this);
  } else {
    nextRun_ = now + retryDelay_;
  }
  WriteRegistryDate(RegistryKeyPath(), "NextRun", nextRun_, true, this);
  dueAt_ = 0;
}

void CScheduledTask::UpdateAfterForcedRun() {
  const std::time_t now = CorrectedNow();
  lastRun_ = now;
  nextRun_ = now + ((type_ & kTimeslots) ? kForcedTimeslotPause : static_cast<std::time_t>(period_) * 60);
  WriteRegistryDate(RegistryKeyPath(), "LastRun", lastRun_, true, this);
  WriteRegistryDate(RegistryKeyPath(), "NextRun", nextRun_, true, this);
}

std::time_t CScheduledTask::InitInstallTime(bool agentIdKnown, const platform::Clock& clock) {
  static const CReporter log = [] {
    CReporter r;
    r.SetName("Scheduler");
    return r;
  }();
  const std::string key = std::string(kAgentKey) + "\\Install";
  std::time_t installed = 0;
  const StoredDate read = agentIdKnown ? ReadRegistryDate("Install", "InstallDate", &installed, true, &log)
                                       : StoredDate::Absent;
  if (read == StoredDate::Read) return installed;
  installed = clock.Now();
  if (read != StoredDate::StoreError) WriteRegistryDate(key, "InstallDate", installed, true, &log);
  return installed;
}

bool CScheduledTask::SchedulesChanged() { return gSchedulesChanged.load(); }

void CScheduledTask::ClearSchedulesChanged() { gSchedulesChanged = false; }

void CScheduledTask::SeedRetryDelays(unsigned seed) {
  std::lock_guard<std::mutex> guard(gRandomLock);
  RetryRandom().seed(seed);
}
