/*
 * Compares the machine's current facts with those last reported and posts one row when any of them
 * differs. The constructor loads the last reported values from the registry, and Store later
 * renews registry and members together, so Execute compares against memory alone. The row is built
 * in the shared results store, turned into a post body and removed again before the poster sends
 * it.
 */
#include "agent/maintenance/RuntimeEnvironmentTask.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/maintenance/NTPSyncTask.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

constexpr const char* kSection = "Task.RuntimeEnvironment";

// The pattern gives 19 characters for a four-digit year, which fits the 32 bytes with its
// terminator.
std::string Formatted(const std::tm& fields) {
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return text;
}

std::u16string U16(const std::string& text) { return platform::Utf8ToUtf16(text); }

}  // namespace

RuntimeEnvironmentTask::RuntimeEnvironmentTask() : CScheduledTask("RuntimeEnvironmentTask", kSection) {
  SetName("RuntimeEnvironmentTask");
  poster_.SetName("RuntimeEnvironmentTask");
  ReadStored();
}

void RuntimeEnvironmentTask::OnConfigLoaded() {
  resultsUrl_ = Config().GetString(kSection, "ResultsURL");
  CScheduledTask::OnConfigLoaded();
}

// Missing values read as empty and 0, so a first run always reports.
void RuntimeEnvironmentTask::ReadStored() {
  CRegHelper registry;
  const std::string key = RegistryKeyPath();
  if (registry.ValueMissing(key, "os") == 0) registry.GetString(key, "os", &os_);
  if (registry.ValueMissing(key, "cpu") == 0) registry.GetString(key, "cpu", &cpu_);
  // Memory is kept as REG_QWORD: machines have more than 4 GB. A REG_DWORD still reads.
  if (registry.ValueMissing(key, "ram") == 0) registry.GetQWORD(key, "ram", &ram_);
}

void RuntimeEnvironmentTask::Store(const std::string& os, const std::string& cpu, std::uint64_t ram) {
  CRegHelper registry;
  const std::string key = RegistryKeyPath();
  registry.CreatePath(key);
  registry.SetString(key, "os", os.c_str());
  registry.SetString(key, "cpu", cpu.c_str());
  registry.SetQWORD(key, "ram", ram);
  os_ = os;
  cpu_ = cpu;
  ram_ = ram;
}

// The result is also what gets stored and compared, so a changed MHz figure alone causes a new
// report, while a processor that stays unknown does not.
std::string RuntimeEnvironmentTask::ProcessorText(const platform::MachineFacts& facts) {
  if (facts.processorName.empty() || facts.processorMhz <= 0) return kUnknownCpu;
  return platform::Format("%s %ld MHz", facts.processorName.c_str(), facts.processorMhz);
}

void RuntimeEnvironmentTask::FillRecord(const std::string& os, const std::string& cpu, std::uint64_t ram) {
  DatabasePost& store = ResultsStore();
  const double offset = ntp_ ? ntp_->LastOffset() : 0.0;
  // The clock is corrected by whole seconds, cut toward zero: an offset of 2.9 adds 2 and -2.9
  // takes off 2. Both time columns come from this one value, while "ntp_offset" keeps the
  // fraction. Without a clock source the offset is 0.
  const std::time_t now = platform::ProcessClock().Now() + static_cast<std::time_t>(std::trunc(offset));
  long agentId = 0;
  Settings().GetLong("AgentID", &agentId);
  store.SetResult(kTable, 1, "agent_id", U16(std::to_string(agentId)), true);
  store.SetResult(kTable, 1, "gmt_time", U16(Formatted(platform::UtcTime(now))), false);
  store.SetResult(kTable, 1, "local_time", U16(Formatted(platform::LocalTime(now))), false);
  store.SetResult(kTable, 1, "agent_type", u"desktop", false);
  store.SetResult(kTable, 1, "os", U16(os), false);
  store.SetResult(kTable, 1, "cpu", U16(cpu), false);
  store.SetResult(kTable, 1, "ram", U16(std::to_string(ram)), false);
  // Beside the machine: the clock offset the times carry and the internet
  // interface as the scheduler's last poll found it.
  store.SetResultDouble(kTable, 1, "ntp_offset", offset, false);
  for (const char* column : {"device_name", "device_type", "connection_speed"})
    store.SetResult(kTable, 1, column, DatabasePost::kNoValue, true);
}

bool RuntimeEnvironmentTask::Execute(const std::string&, bool*) {
  Report("Updating Environment Settings");
  const platform::MachineFacts facts = facts_ ? facts_() : platform::ReadMachineFacts();
  const std::string cpu = ProcessorText(facts);
  // All three must match to skip the report; a single difference sends the whole row again, not
  // just the changed value.
  if (facts.osText == os_ && cpu == cpu_ && facts.memoryBytes == ram_) return true;

  // From here on the new facts count as reported, so a later run with the same facts returns above
  // and does not post them again.
  Store(facts.osText, cpu, facts.memoryBytes);
  DatabasePost& store = ResultsStore();
  // Cleared first so that the body carries no earlier row of this table, and again once the body
  // is built so that this row does not linger in the shared store.
  store.ClearTable(kTable);
  FillRecord(facts.osText, cpu, facts.memoryBytes);
  const std::string body = store.BuildPostBody();
  store.ClearTable(kTable);

  poster_.SetConfigSource(&Config());
  poster_.PostDurably(resultsUrl_, body, "Environment results successfully posted");
  return true;
}
