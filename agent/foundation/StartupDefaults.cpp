#include "agent/foundation/StartupDefaults.h"

#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "platform/paths.h"

HRESULT WriteStartupDefaults() {
  CRegHelper reg;
  HRESULT hr = S_OK;
  if (reg.KeyMissing(kAgentKey)) hr = reg.CreatePath(kAgentKey);
  if (Failed(hr)) return hr;
  if (reg.ValueMissing(kAgentKey, "Log To File")) reg.SetBool(kAgentKey, "Log To File", true);
  if (reg.ValueMissing(kAgentKey, "Log Cycle Days")) reg.SetDWORD(kAgentKey, "Log Cycle Days", 7);

  // The data folder holds the configuration and the logs; other users' trays read it.
  std::string dataFolder;
  if (platform::paths::CreateFolders(platform::paths::CommonAppDataFolder(), 0755)) {
    dataFolder = platform::paths::DataFolder();
    platform::paths::CreateFolders(dataFolder, 0755);  // the reporter falls back when it is missing
  }
  return reg.SetString(kAgentKey, "Log Path", dataFolder.c_str());
}
