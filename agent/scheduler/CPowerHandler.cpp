/*
 * Tracks three intervals, machine up, service up and user logged on, each as a start and an end
 * time where 0 means unset. Event methods stamp these times, and ReportUptime turns each pair that
 * is complete into a result row, clears the pair and, if asked, posts the store. The latest start
 * also decides, together with a requested pause, whether IsInactive tells its caller to hold
 * still. The times are written to the registry as well as to memory, and one recursive lock guards
 * the times and the pause.
 */
#include "agent/scheduler/CPowerHandler.h"

#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/CorrectedClock.h"
#include "agent/foundation/RegistryDate.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "platform/boot_time.h"
#include "platform/text.h"

namespace {

// Registry value names: dates already stored are found only under exactly these names.
constexpr const char* kMachineUp = "MachineUp";
constexpr const char* kMachineDown = "MachineDn";
constexpr const char* kServiceUp = "ServiceUp";
constexpr const char* kServiceDown = "ServiceDn";
constexpr const char* kLogin = "Login";
constexpr const char* kLogout = "Logout";

// An unset time gives an empty text, which ReportUptime takes as a reason to write no row.
std::u16string UptimeText(std::time_t t) {
  if (t == 0) return {};
  const std::tm fields = platform::UtcTime(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return platform::Utf8ToUtf16(text);
}

}  // namespace

CPowerHandler::CPowerHandler(const platform::Clock* clock, UptimeSource uptime, TraySender tray)
    : clock_(clock ? clock : &ProcessCorrectedClock()),
      uptime_(uptime ? std::move(uptime) : UptimeSource(&platform::SecondsSinceBoot)),
      tray_(tray ? std::move(tray) : TraySender([](const std::u16string& m) { ServiceComms().Send(m); })) {
  // Login and logout are not read back, so a login interval is only measured within one process.
  SetName("CPowerHandler");
  // A missing or corrupt date counts as unset; the reader logs the corruption.
  ParseRegistryDate("", kMachineUp, &times_.machineUp, false, this);
  ParseRegistryDate("", kMachineDown, &times_.machineDown, false, this);
  ParseRegistryDate("", kServiceUp, &times_.serviceUp, false, this);
  ParseRegistryDate("", kServiceDown, &times_.serviceDown, false, this);
  // Steps are reported only by a CorrectedClock; with another clock the stamps stay as they are.
  // The listener is added last, when the times it may move have been read.
  if (const auto* corrected = dynamic_cast<const CorrectedClock*>(clock_))
    stepListener_ = corrected->AddStepListener([this](std::int64_t step) { ClockStepped(step); });
}

CPowerHandler::~CPowerHandler() {
  // The listener captures this object and must be gone before the object is.
  if (const auto* corrected = dynamic_cast<const CorrectedClock*>(clock_)) corrected->RemoveStepListener(stepListener_);
}

// The service start is stamped before the first sync; without this a PC clock
// an hour ahead puts the start an hour into the corrected future.
void CPowerHandler::ClockStepped(std::int64_t step) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Only starts stamped by this process move with the step; a date read from the registry was not
  // stamped by this process's clock. A start of 0 is unset and must stay 0, or the step itself
  // would become a start time.
  const auto follow = [&](bool stamped, std::time_t* member, const char* valueName) {
    if (stamped && *member != 0) SetTime(member, valueName, *member + static_cast<std::time_t>(step));
  };
  follow(machineUpStamped_, &times_.machineUp, kMachineUp);
  follow(serviceUpStamped_, &times_.serviceUp, kServiceUp);
  follow(loginStamped_, &times_.login, kLogin);
  // Moving the start along keeps the rest of the pause the same length.
  if (pauseStart_ != 0) pauseStart_ += static_cast<std::time_t>(step);
}

void CPowerHandler::OnConfigLoaded() {
  ApplyConfig(Updater().GetString("Uptime", "ResultsURL"), Updater().GetInt("Uptime", "InitialActivityPeriod"));
}

HRESULT CPowerHandler::ValidateConfig(std::string* /*errorText*/) { return S_OK; }

void CPowerHandler::ApplyConfig(const std::string& resultsUrl, long initialActivityMinutes) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  resultsUrl_ = resultsUrl;
  // Widened before multiplying, since a long may have only 32 bits. With a period of 0 IsInactive
  // never reports a start as inactive.
  initialActivitySeconds_ = static_cast<std::int64_t>(initialActivityMinutes) * 60;
}

// Memory and registry change together here, and every caller holds the lock.
void CPowerHandler::SetTime(std::time_t* member, const char* valueName, std::time_t value) {
  *member = value;
  WriteRegistryDate(kAgentKey, valueName, value, false, this);
}

void CPowerHandler::ServiceStarting() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Report("ServiceStarting");
  // Has to come before the new stamp, which would otherwise pair this start with the end of the
  // previous run.
  ReportUptime(false);  // intervals completed before this start
  // A previous run that left no end time was not reported above; its start is overwritten here and
  // yields no row.
  SetTime(&times_.serviceUp, kServiceUp, Now());
  serviceUpStamped_ = true;
  SetTime(&times_.serviceDown, kServiceDown, 0);
  if (times_.machineUp == 0 && times_.machineDown == 0) {
    // The machine came up when the kernel booted, not when the service started.
    const long long up = uptime_();
    // With 300 seconds since boot and a clock at 1000000, the start becomes 999700. A negative
    // uptime, or one that reaches back to 0 or beyond, falls back to the present time.
    const std::time_t now = Now();
    SetTime(&times_.machineUp, kMachineUp, up >= 0 && up < now ? now - static_cast<std::time_t>(up) : now);
    machineUpStamped_ = true;
    SetTime(&times_.machineDown, kMachineDown, 0);
  }
}

void CPowerHandler::ServiceExiting() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Report("ServiceExiting");
  // The end is stamped first, because ReportUptime handles only pairs that have both times.
  SetTime(&times_.serviceDown, kServiceDown, Now());
  ReportUptime(true);
}

void CPowerHandler::MachineShuttingDown() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Report("MachineIsShuttingDown");
  CRegHelper().SetDWORD(kAgentKey, "Suspend", 0);
  SetTime(&times_.machineDown, kMachineDown, Now());
  ReportUptime(true);
}

void CPowerHandler::UserLoggedOn() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Report("MachineIsLoggingOn");
  // A second logon before a logoff moves the start, so the interval runs from the latest logon.
  SetTime(&times_.login, kLogin, Now());
  loginStamped_ = true;
}

void CPowerHandler::UserLoggedOff() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Report("MachineIsLoggingOff");
  SetTime(&times_.logout, kLogout, Now());
  ReportUptime(true);
}

bool CPowerHandler::PauseRequest(const std::string& minutesText) {
  // Digits only, and few enough that the number cannot overflow.
  const bool digits = !minutesText.empty() && minutesText.size() <= 5 &&
                      minutesText.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) {
    Report("Refused a pause of \"%.32s\" minutes: from 1 to %ld", minutesText.c_str(), kMaxPauseMinutes);
    return false;
  }
  // One to five digits cannot make stol throw. The range is left to Pause, which is where "0" is
  // refused.
  return Pause(std::stol(minutesText));
}

bool CPowerHandler::Pause(long minutes) {
  if (minutes < 1 || minutes > kMaxPauseMinutes) {
    Report("Refused a pause of %ld minutes: from 1 to %ld", minutes, kMaxPauseMinutes);
    return false;
  }
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Report("AgentIsPausing");
  // A pause during a pause starts over from now; the two are not added up.
  pauseStart_ = Now();
  pauseMinutes_ = minutes;
  return true;
}

void CPowerHandler::Unpause() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Report("AgentIsUnpausing");
  // Clearing the start is enough, since pauseMinutes_ is read only while the start is set.
  pauseStart_ = 0;
}

// No timer ends a pause; the first call after its time does, and that call alone sends the tray
// message. A pause of 2 minutes begun at 1000 gives true up to 1119 and ends with a call at 1120
// or later. That call returns false without looking at the activity period.
bool CPowerHandler::IsInactive() {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const std::time_t now = Now();
    if (pauseStart_ != 0) {
      if (now < pauseStart_ + static_cast<std::time_t>(pauseMinutes_) * 60) return true;
      Report("AgentIsUnpausing");
      pauseStart_ = 0;
      pauseMinutes_ = 0;
    } else {
      // The latest of the three starts counts, so a logon long after boot begins a new period.
      std::time_t latest = times_.serviceUp > times_.machineUp ? times_.serviceUp : times_.machineUp;
      if (times_.login > latest) latest = times_.login;
      // A start that lies ahead of now was stamped before the clock went
      // back: its period counts as over, or the agent would idle for the step.
      const std::int64_t elapsed = static_cast<std::int64_t>(now - latest);
      // With a start at 1000 and a period of 300 seconds the answer is true up to 1299 and false
      // from 1300. Without any start it is false.
      return latest != 0 && elapsed >= 0 && elapsed < initialActivitySeconds_;
    }
  }
  // Sent outside the lock: a send waits before it writes.
  tray_(u"AGENT_ACTIVE manual");
  return false;
}

// The caller holds the lock. Once a pair has been handled its times are cleared, so it is reported
// once; after a failed post the rows in the store carry the result, not the times.
void CPowerHandler::ReportUptime(bool post) {
  struct Pending {
    std::time_t* start;
    std::time_t* end;
    const char* startName;
    const char* endName;
    const char* type;
    const char* logLine;
  };
  // The entries point into times_, so the loop below can clear the very pair it has handled.
  const Pending intervals[] = {
      {&times_.machineUp, &times_.machineDown, kMachineUp, kMachineDown, "pc",
       "Posting completed machine uptime result"},
      {&times_.serviceUp, &times_.serviceDown, kServiceUp, kServiceDown, "service",
       "Posting completed service uptime result"},
      {&times_.login, &times_.logout, kLogin, kLogout, "login", "Posting completed login uptime result"},
  };
  bool anyComplete = false;
  for (const Pending& p : intervals) anyComplete = anyComplete || (*p.start != 0 && *p.end != 0);
  // Without a newly completed interval nothing is posted either; rows from an earlier failed post
  // wait for the next one.
  if (!anyComplete) return;

  DatabasePost& store = ResultsStore();
  // Rows of an earlier report whose post failed stay in the table: add after them.
  // The post names a table's columns once, from its first row, so every row
  // holds all five: the agent id in each, and no subtype except for the machine.
  int row = store.RowCount(kTable) + 1;
  for (const Pending& p : intervals) {
    // A pair with only a start is still running and keeps its start for a later report.
    if (*p.start == 0 || *p.end == 0) continue;
    const std::u16string start = UptimeText(*p.start);
    const std::u16string end = UptimeText(*p.end);
    if (!start.empty() && !end.empty()) {
      Report("%s", p.logLine);
      const bool machine = p.start == &times_.machineUp;
      store.SetResult(kTable, row, "agent_id", u"", true);
      store.SetResult(kTable, row, "type", platform::Utf8ToUtf16(p.type), false);
      store.SetResult(kTable, row, "subtype", machine ? u"power" : DatabasePost::kNoValue, false);
      store.SetResult(kTable, row, "start_date_gmt", start, false);
      store.SetResult(kTable, row, "end_date_gmt", end, false);
      ++row;
    }
    SetTime(p.start, p.startName, 0);
    SetTime(p.end, p.endName, 0);
  }

  if (!post || resultsUrl_.empty()) return;
  const std::string body = store.BuildPostBody();
  CWebAccess web;
  // The lock is still held during the post, so these limits also bound how long other callers
  // wait.
  web.SetTimeouts(kPostTimeoutMs, kPostTimeoutMs, kPostTimeoutMs, false);
  web.SetDeadline(2 * kPostTimeoutMs);  // it runs while the service stops
  std::string answer;
  const int result = web.PostForm(resultsUrl_, body, &answer);
  web.Close();
  if (result == CWebAccess::kSuccess) {
    Report("Posted result");
    // Cleared only on success, so that the rows of a failed post go out with a later one.
    store.ClearTable(kTable);
  }
}

// Returns a copy, so the caller reads a consistent set of times without holding the lock.
CPowerHandler::Times CPowerHandler::Snapshot() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return times_;
}

bool CPowerHandler::Paused() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return pauseStart_ != 0;
}

// Created on first use and never deleted, so it stays usable while other static objects are
// destroyed at exit.
CPowerHandler& PowerHandler() {
  static CPowerHandler* handler = new CPowerHandler();
  return *handler;
}
