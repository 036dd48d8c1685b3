// Every system location, resolved under QUORLANE_ROOT (default "/") so tests,
// benchmarks and the demo run whole agents inside a temporary folder.
#pragma once
#include <cstdint>
#include <string>

namespace platform::paths {

// QUORLANE_ROOT without a trailing slash ("" for "/"); read at every call.
std::string Root();
// Common application data folder: $ROOT/var/lib/ (with trailing slash).
std::string CommonAppDataFolder();
// Data folder: $ROOT/var/lib/Coravel/ (with trailing slash).
std::string DataFolder();
// $ROOT/var/lib/quorlane/registry.db: the writers' store, readable only by its owner.
std::string RegistryDatabase();
// $ROOT/run/quorlane/ and its locks/ folder (with trailing slash). The locks
// folder is the service's own (0700): no other user can hold its locks.
std::string RunFolder();
std::string LocksFolder();
// $ROOT/etc/quorlane/ (salt, publisher key) and $ROOT/etc/systemd/system/.
std::string EtcFolder();
std::string SystemdUnitFolder();
// $TMPDIR, else /tmp (with trailing slash).
std::string TempFolder();
// The running executable's full path and its folder (with trailing slash).
std::string ExecutablePath();
std::string ProgramFolder();
// The user's runtime folder ($XDG_RUNTIME_DIR, else the temporary folder).
std::string UserRuntimeFolder();

// mkdir -p: missing parents are created 0755, the folder itself with `mode`;
// true when the folder exists afterwards.
bool CreateFolders(const std::string& path, unsigned mode = 0755);
// As CreateFolders, and an existing folder owned by this user is set to `mode`
// too. False when the path is no folder of this user's (or root's) own, so a
// folder someone else prepared is never used for private files.
bool CreateOwnedFolder(const std::string& path, unsigned mode);
bool FolderExists(const std::string& path);
bool FileExists(const std::string& path);  // a regular file
// True when anything (file, folder, FIFO, link target) is at the path.
bool PathExists(const std::string& path);
// Size in bytes of what is at the path, 0 when nothing is.
std::uint64_t FileSize(const std::string& path);
// Appends "/" when missing.
std::string WithSlash(std::string path);
// Final path component.
std::string FileName(const std::string& path);

}  // namespace platform::paths
