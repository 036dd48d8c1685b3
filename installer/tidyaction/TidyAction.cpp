/*
 * Clears away the agent's traces: a given folder tree, its registry entries and its application
 * data. DeleteReg goes through two tables, first deleting single values and then whole subkeys,
 * with AgentSubkey building the full key for both. The three entry points share no changing state
 * and return no result, so a caller does not learn what was removed.
 */
#include "installer/tidyaction/TidyAction.h"

#include <string>
#include <vector>

#include "agent/foundation/RegistryKeys.h"
#include "platform/folder_tree.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace tidyaction {

namespace {


const std::vector<std::string> kLastAndNextRun{"LastRun", "NextRun"};

struct KeyValues {
  std::string key;  // below the agent's key; empty for the agent's key itself
  std::vector<std::string> values;
};

std::vector<KeyValues> ValuesToDelete() {
  std::vector<KeyValues> table{
      {"SoftwareUpdate", kLastAndNextRun},
      {"RuntimeEnvironmentTask", {"LastRun", "NextRun", "cpu", "os", "ram"}},
      {"NTPSync", kLastAndNextRun},
      {"Install", {"InstallDate"}},
      {"FailureDetectionTask", kLastAndNextRun},
  };
  // Both ends count, giving ExecuteTests.1 to ExecuteTests.10. These keys are not in
  // kSubkeysToDelete, so only the values named here are removed from them.
  for (int set = 1; set <= 10; ++set) {
    table.push_back({"ExecuteTests." + std::to_string(set),
                     {"LastRun", "NextRun", "CumulativeUnitSize", "CurrentMonth", "NextRunImposed", "TestsLeft",
                      "UnitSize"}});
  }
  table.push_back({"BubbleHelp", kLastAndNextRun});
  // The empty name stands for the agent's own key. That key is not deleted later, so values
  // missing from this list stay in it.
  table.push_back({"",
                   {"PostedGWDetectLogs", "PostedConfigLogs", "Log To File", "Log Path", "Log Cycle Days", "Defs",
                    "CriticalSWUpdateFailures", "CriticalPOSTFailures", "CriticalGWDetectFailures",
                    "CriticalConfigFailures", "CriticalLoggedFailures", "DaysToPost", "LastSpeedMbs",
                    "LogAvailableForPosting", "ServiceRestart", "ShownRegistration", "LastSpeedbps", "MachineUp",
                    "MachineDn", "ServiceUp", "ServiceDn", "Suspend", "login", "logout", "MD5Check",
                    "ShowConnectedBubble", "ShowDynamicBubble", "ShowNetDownBubble", "ShowTestBubble"}});
  return table;
}

// The two bandwidth test keys have no entry in ValuesToDelete; they are handled by key deletion
// alone.
const std::vector<std::string> kSubkeysToDelete{"SoftwareUpdate",        "RuntimeEnvironmentTask",   "NTPSync",
                                                "Install",               "FailureDetectionTask",     "ExecuteLowBandwidthTests",
                                                "ExecuteHighBandwidthTests", "BubbleHelp"};

std::string AgentSubkey(const std::string& name) {
  // An empty name must not leave a trailing backslash, so it gives the agent's key itself;
  // "NTPSync" gives that key, a backslash and "NTPSync".
  return name.empty() ? kAgentKey : std::string(kAgentKey) + "\\" + name;
}

}  // namespace

void DeleteDir(const std::string& folder) { platform::DeleteFolderTree(folder); }

void DeleteReg() {
  // An uninstaller must not leave a fresh, empty store behind.
  if (!platform::paths::FileExists(platform::paths::RegistryDatabase())) return;
  platform::Registry registry(platform::paths::RegistryDatabase());
  constexpr auto root = platform::RegRoot::LocalMachine;
  for (const KeyValues& entry : ValuesToDelete()) {
    const std::string key = AgentSubkey(entry.key);
    // KeyExists answers 0 for a key that is there, so any other result skips the entry.
    if (registry.KeyExists(root, key) != 0) continue;
    // Values go before keys, so a subkey that DeleteKey has to leave has already lost its listed
    // values.
    for (const std::string& value : entry.values) registry.DeleteValue(root, key, value);
  }
  // DeleteKey leaves a key that still has subkeys.
  for (const std::string& name : kSubkeysToDelete) registry.DeleteKey(root, AgentSubkey(name));
}

// Only "Coravel" goes; the "quorlane" folder beside it is not touched here.
void DeleteApps() { platform::DeleteFolderTree(platform::paths::CommonAppDataFolder() + "Coravel"); }

}  // namespace tidyaction
