/*
 * Drives the registered modules one after another. For each it walks the numbered configuration
 * sections, picks those meant for the caller's context, hands the module a row and an IP family
 * through SetPass, and calls Run. Each returned record is folded into a Summary, which ends up as
 * columns of the session row. Module pointers are borrowed, so the modules must outlive their use
 * here. cancel_ and running_ are atomic because a cancel command can arrive on another thread
 * while a module runs.
 */
#include "agent/measure/CTestFramework.h"

#include <algorithm>
#include <exception>

#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/CorrectedClock.h"
#include "agent/measure/AddressFamily.h"
#include "agent/measure/ModuleColumns.h"
#include "agent/measure/ResultTime.h"
#include "agent/measure/SpeedHistory.h"
#include "agent/server/DatabasePost.h"
#include "platform/text.h"

namespace {

// Start of the search for a minimum: the largest 32-bit unsigned value, so that a smaller
// measurement replaces it. WriteSummary puts 0 in its place when no instance succeeded.
constexpr double kStartMinimum = 4294967295.0;
constexpr const char* kSessionTable = "session";
const char* const kFigureSuffix[3] = {"_result1", "_result2", "_result3"};
// "An address incompatible with the requested protocol was used."
constexpr std::uint32_t kBadAddressFamily = 10047;

}  // namespace

// A module's figures over its successful instances, and its flags and last error.
struct CTestFramework::Summary {
  TestFigures figures[3] = {{kStartMinimum, 0, 0}, {kStartMinimum, 0, 0}, {kStartMinimum, 0, 0}};
  int count = 0;
  std::uint32_t flags = 0;
  std::int32_t error = 0;

  // Flags are merged before the error check, so a failed instance still contributes its flags but
  // none of its figures. Of several failures the last one's code remains.
  void Fold(const TestRecord& record) {
    flags |= record.flags;
    if (record.errorCode != 0) {
      error = record.errorCode;
      return;
    }
    for (int i = 0; i < 3; ++i) {
      if (record.result[i].minimum <= figures[i].minimum) figures[i].minimum = record.result[i].minimum;
      if (record.result[i].maximum >= figures[i].maximum) figures[i].maximum = record.result[i].maximum;
      // Holds a running sum until WriteSummary divides it by count: instances averaging 10 and 20
      // give 30 / 2 = 15, however many samples each of them took.
      figures[i].average += record.result[i].average;
    }
    ++count;
  }
};

CTestFramework::CTestFramework() {
  SetName("TestFramework");
  ServiceComms().Subscribe(this);
}

CTestFramework::~CTestFramework() { ServiceComms().Unsubscribe(this); }

void CTestFramework::Register(CTestModule* module) {
  Report("New test registered: %s", module->GetName(true).c_str());
  modules_.push_back(module);
}

void CTestFramework::ClearModules() { modules_.clear(); }

// Names come out in registration order, as in GetDisplayNames, so the same index in both lists
// means the same module.
void CTestFramework::GetInstanceNames(std::vector<std::string>* names) const {
  names->clear();
  for (const CTestModule* module : modules_) names->push_back(module->GetName(true));
}

void CTestFramework::GetDisplayNames(std::vector<std::u16string>* names) const {
  names->clear();
  for (const CTestModule* module : modules_) names->push_back(module->DisplayName());
}

void CTestFramework::ClearModuleTables() const {
  for (const CTestModule* module : modules_) {
    const std::string& table = module->GetName(false);
    ResultsStore().ClearTable(table);
    // The speed module's side tables go with its own, or old rows would be posted again.
    if (table == "Test.Speed") {
      ResultsStore().ClearTable(table + "_Detail");
      ResultsStore().ClearTable(table + "_Latency");
    }
  }
}

void CTestFramework::OnServiceCommand(std::u16string word, std::u16string /*argument*/) {
  if (word != u"CANCEL_TEST") return;
  // Set before the running module is asked to stop, so the loops in RunTests and RunModule end
  // even when the module's Cancel does nothing.
  cancel_ = true;
  // Modules live as long as the framework, so the pointer stays valid.
  if (CTestModule* module = running_.load()) module->Cancel();
}

bool CTestFramework::RunTests(const std::string& context, std::uint64_t* bytesSent, std::uint64_t* bytesReceived,
                              bool* allDone) {
  *bytesSent = 0;
  *bytesReceived = 0;
  *allDone = true;
  // A cancel left over from an earlier run must not stop this one.
  cancel_ = false;
  for (CTestModule* module : modules_) {
    if (cancel_) break;
    RunModule(*module, context, bytesSent, bytesReceived, allDone);
  }
  RecordSpeedHistory();
  return !cancel_;
}

// Once the whole set has run, so the pings of the set go with its speed.
void CTestFramework::RecordSpeedHistory() const {
  // Tells only that the speed module is listed; whether there is a sample to store is for
  // SpeedSampleFromResults to say. RunTests comes here after a cancelled run too.
  const bool speedRan = std::any_of(modules_.begin(), modules_.end(),
                                    [](const CTestModule* m) { return m->GetName(false) == "Test.Speed"; });
  SpeedSample sample;
  if (speedRan && SpeedSampleFromResults(ResultsStore(), ProcessCorrectedClock().Now(), &sample))
    SpeedHistoryStore().Append(sample);
}

void CTestFramework::RunModule(CTestModule& module, const std::string& context, std::uint64_t* bytesSent,
                               std::uint64_t* bytesReceived, bool* allDone) {
  Report("Looking for tests in configuration that match '%s'", module.GetName(true).c_str());
  Summary summary;
  int addedRows = 0;  // rows of "AddressFamily" both beyond one per instance
  for (int n = 1; n <= kMaxInstances && !cancel_; ++n) {
    const std::string section = module.Section(n);
    // The first section whose MaxDuration reads as 0 ends the search, so sections numbered after
    // it are not run.
    if (Updater().GetInt(section.c_str(), "MaxDuration") == 0) break;
    const std::string wanted = Updater().GetString(section.c_str(), "Context");
    // A section without a context fits every user. One for another context is skipped but keeps
    // its number, so later instances do not move up into its row.
    if (!wanted.empty() && wanted != context) continue;
    Report("%s valid for this users context", section.c_str());

    const measure::FamilyPlan plan = measure::ReadAddressFamily(section);
    if (!plan.valid) {
      RefuseFamily(module, section, n + addedRows, &summary);
      *allDone = false;
      continue;
    }
    bool threw = false;
    for (std::size_t f = 0; f < plan.families.size() && !cancel_ && !threw; ++f) {
      // Only a second family shifts the rows that follow: if instance 1 measures both, it takes
      // rows 1 and 2, addedRows becomes 1, and instance 2 starts at row 3.
      if (f > 0) ++addedRows;
      module.SetPass({n + addedRows, plan.families[f], plan.present});
      threw = !RunInstance(module, section, n, bytesSent, bytesReceived, allDone, &summary);
    }
    // Done after an exception as well, so that ResultRow falls back to the instance number and no
    // family carries over to a later use of the module.
    module.SetPass({});
    if (threw) break;
  }
  WriteSummary(module, summary);
}

// One instance over the pass's family; false when it threw (the module's
// remaining instances are then skipped).
bool CTestFramework::RunInstance(CTestModule& module, const std::string& section, int n, std::uint64_t* bytesSent,
                                 std::uint64_t* bytesReceived, bool* allDone, Summary* summary) {
  const int row = module.ResultRow(n);
  // Stamped before Run, so this has been done even for an instance that throws.
  StampRow(module, section, row);
  module.StampFamily(ResultsStore(), module.GetName(false), row);
  ServiceComms().Send(u"PERFORMING_TEST " + platform::Utf8ToUtf16(module.GetName(true)));
  std::u16string description = module.Description(n);
  if (!description.empty()) ServiceComms().Send(u"TEST_STATUS " + description);

  // Local counters and a local record: an instance that throws adds nothing to the totals or the
  // summary.
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  TestRecord record;
  bool done = false;
  // Visible to OnServiceCommand just for the length of Run. Each way out clears it, so a later
  // cancel does not reach a module that has finished.
  running_ = &module;
  try {
    done = module.Run(n, &sent, &received, &record);
    running_ = nullptr;
  } catch (const std::exception& error) {
    running_ = nullptr;
    ReportError("Test %s raised std::exception %s", section.c_str(), error.what());
    return false;
  } catch (...) {
    running_ = nullptr;
    ReportError("Test %s raised an unknown exception", section.c_str());
    return false;
  }
  if (!done) *allDone = false;
  *bytesSent += sent;
  *bytesReceived += received;
  summary->Fold(record);
  Report("%s complete", section.c_str());
  return true;
}

// A row that says the instance was not measured: its "AddressFamily" is not 4, 6 or both.
void CTestFramework::RefuseFamily(const CTestModule& module, const std::string& section, int row,
                                  Summary* summary) const {
  ReportError("%s: AddressFamily must be 4, 6 or both; the test is not run", section.c_str());
  StampRow(module, section, row);
  measure::RowWriter(ResultsStore(), module.GetName(false), row).Status(kBadAddressFamily);
  TestRecord record;
  // Folded as an error, so the refusal shows in the module's "err_" column unless an instance
  // succeeds or a later one fails with another code.
  record.errorCode = static_cast<std::int32_t>(kBadAddressFamily);
  summary->Fold(record);
}


void CTestFramework::StampRow(const CTestModule& module, const std::string& section, int row) const {
  DatabasePost& store = ResultsStore();
  const std::string& table = module.GetName(false);
  StampResultRow(store, table, row);
  WriteDbEntries(store, table, section, row);
}

void CTestFramework::WriteSummary(const CTestModule& module, const Summary& summary) const {
  DatabasePost& store = ResultsStore();
  const std::string& base = module.GetName(false);
  for (int i = 0; i < 3; ++i) {
    const TestFigures& f = summary.figures[i];
    // Without a success the minimum is still at its starting value and the average would be
    // divided by zero, so the figures are written as 0.
    const bool any = summary.count > 0;
    store.SetResultDouble(kSessionTable, 1, "min_" + base + kFigureSuffix[i], any ? f.minimum : 0, false);
    store.SetResultDouble(kSessionTable, 1, "max_" + base + kFigureSuffix[i], any ? f.maximum : 0, false);
    store.SetResultDouble(kSessionTable, 1, "avg_" + base + kFigureSuffix[i], any ? f.average / summary.count : 0,
                          false);
  }
  store.SetResultLong(kSessionTable, 1, "flags_" + base, static_cast<std::int32_t>(summary.flags), false);
  // One success is enough to report 0; an error shows only when no instance succeeded.
  store.SetResultLong(kSessionTable, 1, "err_" + base, summary.count > 0 ? 0 : summary.error, false);
}
