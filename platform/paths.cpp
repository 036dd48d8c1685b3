/*
 * Builds the agent's folder and file paths from the environment and offers small stat and mkdir
 * helpers. The fixed locations are Root() plus an absolute path, so one environment variable moves
 * them together, while the temporary, runtime and executable paths do not depend on it. Nothing is
 * cached, so a changed environment shows at the next call. CreateOwnedFolder builds on
 * CreateFolders and adds the check of who owns the result.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform::paths {

std::string Root() {
  const char* root = std::getenv("QUORLANE_ROOT");
  // An unset and an empty variable both mean "/", which the loop below strips to an empty string;
  // "/tmp/a//" becomes "/tmp/a", so callers can append "/var/lib/" without doubling the slash.
  std::string r = (root && *root) ? root : "/";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

std::string CommonAppDataFolder() { return Root() + "/var/lib/"; }
std::string DataFolder() { return CommonAppDataFolder() + "Coravel/"; }
std::string RegistryDatabase() { return Root() + "/var/lib/quorlane/registry.db"; }
std::string RunFolder() { return Root() + "/run/quorlane/"; }
std::string LocksFolder() { return RunFolder() + "locks/"; }
std::string EtcFolder() { return Root() + "/etc/quorlane/"; }
std::string SystemdUnitFolder() { return Root() + "/etc/systemd/system/"; }

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return WithSlash((tmp && *tmp) ? tmp : "/tmp");
}

std::string UserRuntimeFolder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return (dir && *dir) ? WithSlash(dir) : TempFolder();
}

std::string ExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    // readlink does not report a cut result, so one that fills the buffer counts as cut: 256 bytes
    // in a buffer of 256 lead to another try with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string ProgramFolder() {
  std::string exe = ExecutablePath();
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool CreateFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (FolderExists(path)) return true;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string walked;
  std::size_t pos = 0;
  // Visits each prefix from the left: "/a/b" gives "", "/a" and "/a/b", and the empty one is
  // skipped. After the last, pos is size + 1 and ends the loop.
  while (pos <= trimmed.size()) {
    std::size_t next = trimmed.find('/', pos);
    if (next == std::string::npos) next = trimmed.size();
    walked = trimmed.substr(0, next);
    if (!walked.empty() && !FolderExists(walked)) {
      // Parents only need to be passable; the folder asked for gets its own mode.
      const unsigned wanted = next == trimmed.size() ? mode : 0755;
      if (::mkdir(walked.c_str(), wanted) != 0) {
        // EEXIST can mean that another process made the folder first. If something other than a
        // folder has the name, a later mkdir or the final FolderExists gives false.
        if (errno != EEXIST) return false;
      } else {
        ::chmod(walked.c_str(), wanted);  // not narrowed by the umask
      }
    }
    pos = next + 1;
  }
  return FolderExists(path);
}

bool CreateOwnedFolder(const std::string& path, unsigned mode) {
  if (!CreateFolders(path, mode)) return false;
  // Without its trailing slash, so lstat looks at the name itself, not a link's target.
  std::string bare = path;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  struct stat st {};
  if (::lstat(bare.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) return false;
  // A folder of root's is accepted with the mode it has; only this user's own folder is changed.
  if (st.st_uid == self && (st.st_mode & 07777) != mode && ::chmod(bare.c_str(), mode) != 0) return false;
  return true;
}

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

std::string FileName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace platform::paths
