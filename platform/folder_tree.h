// Deleting a folder tree the way the uninstaller does: depth first, stopping
// at the first entry that cannot go. Symbolic links are removed as links; the
// walk never enters the folder a link points to.
#pragma once
#include <string>

namespace platform {

// True when the folder and everything below it are gone. A path that is itself
// a symbolic link is not a folder: nothing is deleted and the result is false.
bool DeleteFolderTree(const std::string& folder);

}  // namespace platform
