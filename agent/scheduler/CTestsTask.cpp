/*
 * Takes one test set from its configuration section to posted results. Loading the configuration
 * registers the chosen modules with the framework, which holds bare pointers to objects this task
 * owns. Prepare either refuses with a non-zero code or announces the tests, and it records who
 * asked for the run; Execute uses that record for the session type and the posting address.
 * Session values and byte counts meet in the shared results store, which is read for the tray
 * before it is posted and cleared.
 */
#include "agent/scheduler/CTestsTask.h"

#include <cstdio>

#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CUpdater.h"
#include "agent/measure/CTestModule.h"
#include "agent/measure/ResultTime.h"
#include "agent/measure/TestSetFigures.h"
#include "agent/scheduler/CScheduler.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/locale.h"
#include "platform/text.h"

namespace {

std::u16string U16(const std::string& text) { return platform::Utf8ToUtf16(text); }

std::string Formatted(const char* format, const std::tm& fields) {
  char text[64] = {};
  std::strftime(text, sizeof text, format, &fields);
  return text;
}

void Send(const std::u16string& message) { ServiceComms().Send(message); }

}  // namespace

CTestsTask::CTestsTask(int number, Modules modules)
    : CCappedTask("ExecuteTests." + std::to_string(number), "Task.ExecuteTests." + std::to_string(number)),
      modules_(std::move(modules)) {
  poster_.SetName(RegistryName().c_str());
  SetSpreadStarts(true);
}

// framework_ is declared before modules_ and so outlives it; unregistering here keeps it from
// holding pointers to destroyed modules.
CTestsTask::~CTestsTask() { framework_.ClearModules(); }

void CTestsTask::OnConfigLoaded() {
  resultsUrl_ = Config().GetString(SectionName().c_str(), "ResultsURL");
  resultsUrlUser_ = Config().GetString(SectionName().c_str(), "ResultsURLUser");
  SelectModules();
  CCappedTask::OnConfigLoaded();
}

// Each kind takes part at most once, with the first number that names it;
// the run order follows the numbers.
void CTestsTask::SelectModules() {
  // Each load starts from an empty framework, so a module whose key has left the configuration no
  // longer takes part.
  framework_.ClearModules();
  for (auto& module : modules_)
    if (module) module->Reset();
  // Numbers form the outer loop, so ping under number 1 registers before HTTP under number 2; with
  // equal numbers the order of modules_ decides.
  for (int k = 1; k <= CTestFramework::kMaxInstances; ++k) {
    for (auto& module : modules_) {
      if (!module) continue;
      const std::string key = module->GetName(false) + "." + std::to_string(k);
      if (Config().GetString(SectionName().c_str(), key.c_str()).empty()) continue;
      if (module->Select(k)) framework_.Register(module.get());
    }
  }
}

// Returns 1 without tests, 2 when time, gateway or common values fail, 4 when the configuration
// update fails and 3 without an agent ID. The environment checks run only with `first` set, the
// agent ID check on each call.
int CTestsTask::Prepare(bool forced, CScheduler* scheduler, bool first) {
  bool flag = false;
  if (Settings().GetBool("ShowTestBubble", &flag)) showTestBalloon_ = flag;
  startedByUser_ = forced;

  std::vector<std::string> names;
  std::vector<std::u16string> displayNames;
  framework_.GetInstanceNames(&names);
  framework_.GetDisplayNames(&displayNames);
  if (names.empty()) {
    ReportError("No tests present in this task, aborting");
    return 1;
  }

  DatabasePost& store = ResultsStore();
  if (first) {
    Send(u"STARTING_TEST");
    // A starts-with test: "1" or "10" stops the run, while "0" or an empty text lets it go on.
    if (platform::Utf16ToUtf8(store.GetCommonText("ntp_status")).rfind('1', 0) == 0) {
      ReportError("NTP time sync failure, aborting test");
      return 2;
    }
    if (!scheduler->RunGatewayDetection()) {
      ReportError("Cannot get gateway info, aborting");
      return 2;
    }
    if (store.GetCommonText("country").empty() || store.GetCommonText("ip_address").empty() ||
        store.GetCommonText("isp").empty()) {
      ReportError("Cannot get mandatory common values");
      return 2;
    }
    if (scheduler->UpdateConfig() != S_OK) {
      ReportError("Cannot retrieve config, aborting");
      return 4;
    }
  }
  if (store.GetCommonLong("agent_id") == 0) {
    ReportError("No agent ID, aborting");
    return 3;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    Send(u"REGISTER_TEST " + U16(names[i]) + u" " + (i < displayNames.size() ? displayNames[i] : u""));
  if (first) {
    Send(u"RUNNING_TEST");
    Send(u"DISABLE_TESTNOW");
  }
  return 0;
}

bool CTestsTask::Finished(CScheduler*, bool last) {
  if (last) {
    Send(u"FINISHED_TEST");
    Send(u"ENABLE_TESTNOW");
  }
  return true;
}

std::string CTestsTask::SessionId(long agentId, std::time_t correctedNow) {
  char text[64] = {};
  // The precision caps the time part at 12 characters: agent 42 at 07:08:09 UTC gives "42.", six
  // date digits, then "070809".
  std::snprintf(text, sizeof text, "%ld.%.12s", agentId,
                Formatted("%y%m%d%H%M%S", platform::UtcTime(correctedNow)).c_str());
  return text;
}

void CTestsTask::PutSessionValues() {
  DatabasePost& store = ResultsStore();
  // Read once, so that the UTC time, the local time and the session ID describe the same moment.
  const std::time_t now = CorrectedNow();
  store.SetCommonText("ISO3166_region", U16(platform::LocaleTerritory()), kCommonText, 0);
  store.SetCommonText("gmt_time", U16(FormatResultTime(platform::UtcTime(now))), kCommonText, 0);
  const std::string local = FormatResultTime(platform::LocalTime(now));
  store.SetCommonText("local_time", U16(local), kCommonText, 0);
  Report("Corrected NTP local time is %s", local.c_str());
  std::string version;
  Updater().GetFileVersion(&version, true);
  store.SetCommonText("sw_ver", U16(version), kCommonText, 0);
  store.SetCommonText("agent_type", u"desktop", kCommonText, 0);
  store.SetCommonULong("session_type", startedByUser_ ? 2 : 1, 0);
  store.SetCommonText("agent_session_id", U16(SessionId(store.GetCommonLong("agent_id"), now)), kCommonText, 0);
}

bool CTestsTask::Execute(const std::string& ispName, bool*) {
  if (showTestBalloon_) Send(U16(kTestBalloon));
  // Must come before this set is posted: without a spool, PostDurably overwrites the queue file,
  // and an older body would be lost without its retry.
  poster_.RetryQueuedResults(resultsUrl_);

  DatabasePost& store = ResultsStore();
  store.ClearTable("session");
  framework_.ClearModuleTables();
  PutSessionValues();
  for (const auto& [name, value] : store.CopyCommon()) store.SetResult("session", 1, name, value.text, true);

  // Start and end come from the same clock, as PostResults drops the set when their difference
  // reaches 1800 seconds.
  const std::time_t started = platform::ProcessClock().Now();
  Report("Running tests");
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool allDone = true;
  framework_.RunTests(ispName, &sent, &received, &allDone);
  // The figures go to the tray before the store is posted and cleared.
  Send(TestResultsMessage(store, CorrectedNow()));

  // Counted before posting, so the traffic of a set that is then dropped as too long still adds to
  // the usage.
  AddUsage(sent + received);
  store.SetResultInt64("session", 1, "test_bytes_up", static_cast<std::int64_t>(sent), false);
  store.SetResultInt64("session", 1, "test_bytes_down", static_cast<std::int64_t>(received), false);
  store.SetResultInt64("session", 1, "test_bytes_total", static_cast<std::int64_t>(sent + received), false);

  poster_.PostResults(resultsUrl_, resultsUrlUser_, startedByUser_, started, platform::ProcessClock().Now());
  store.ClearTable("uptime");
  store.ClearTable("session");
  framework_.ClearModuleTables();
  // Reports on the tests alone; a failed or queued post does not change it.
  return allDone;
}
