// The uninstaller's clean-up verbs. Silent: whatever cannot be removed stays.
#pragma once
#include <string>

namespace tidyaction {

// Deletes the folder tree (links inside it are removed, never followed).
void DeleteDir(const std::string& folder);
// Deletes the agent's registry values and its task keys that have no subkeys.
void DeleteReg();
// Deletes the agent's data folder ($ROOT/var/lib/Coravel).
void DeleteApps();

}  // namespace tidyaction
