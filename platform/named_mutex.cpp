#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/types.h"

namespace platform {
namespace {

// Names may hold characters a file name cannot.
std::string LockFileName(const std::string& name) {
  std::string out;
  for (char c : name) out.push_back((c == '/' || c == '\\' || c == '\0') ? '_' : c);
  return out + ".lock";
}

// Lock files are private to their folder's owner: a lock another user could
// open, they could also hold (flock needs no write access), and hang the owner.
int OpenLockFile(const std::string& path, std::uint32_t* error) {
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0600);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid != ::geteuid()) {
    // Left by someone else (an older, world-writable lock folder): replace it.
    ::close(fd);
    fd = -1;
    if (::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags | O_EXCL, 0600);
  }
  if (fd < 0) {
    *error = LastWin32Error();
    return -1;
  }
  ::fchmod(fd, 0600);
  return fd;
}

// The machine-wide lock folder is the service's alone (0700), inside a run
// folder no other user may write; an older build made both world-writable, so
// they are narrowed when found so. Any other folder (a user's runtime folder,
// which may be a shared one like /tmp) is left as it is; a missing one is made 0700.
bool PrepareLockFolder(const std::string& folder, std::uint32_t* error) {
  errno = 0;
  bool ok;
  if (paths::WithSlash(folder) == paths::LocksFolder()) {
    ok = paths::CreateOwnedFolder(paths::RunFolder(), 0755) && paths::CreateOwnedFolder(folder, 0700);
  } else {
    ok = paths::CreateFolders(folder, 0700);
  }
  if (!ok) *error = errno ? LastWin32Error() : ERROR_ACCESS_DENIED;
  return ok;
}

}  // namespace

// One state per lock file in the process: flock belongs to the open file
// description, so threads of one process are kept apart by the in-process part.
struct NamedMutex::State {
  std::mutex lock;
  std::condition_variable released;
  std::thread::id owner;
  unsigned depth = 0;
  int fd = -1;
};

namespace {
std::mutex gStatesLock;
std::map<std::string, std::weak_ptr<NamedMutex::State>>& States() {
  static std::map<std::string, std::weak_ptr<NamedMutex::State>> states;
  return states;
}
}  // namespace

NamedMutex::NamedMutex(const std::string& name) : NamedMutex(name, paths::LocksFolder()) {}

NamedMutex::NamedMutex(const std::string& name, const std::string& folder) {
  std::string dir = paths::WithSlash(folder);
  path_ = dir + LockFileName(name);
  if (!PrepareLockFolder(dir, &error_)) return;
  std::lock_guard<std::mutex> guard(gStatesLock);
  auto& weak = States()[path_];
  state_ = weak.lock();
  if (state_) return;
  auto state = std::make_shared<State>();
  state->fd = OpenLockFile(path_, &error_);
  if (state->fd < 0) return;
  state_ = state;
  weak = state_;
}

NamedMutex::~NamedMutex() {
  if (!state_) return;
  std::lock_guard<std::mutex> guard(gStatesLock);
  if (state_.use_count() == 1) {
    {
      std::lock_guard<std::mutex> stateGuard(state_->lock);
      if (state_->depth > 0) ::flock(state_->fd, LOCK_UN);
    }
    ::close(state_->fd);
    States().erase(path_);
  }
  state_.reset();
}

bool NamedMutex::IsValid() const { return state_ != nullptr; }
std::uint32_t NamedMutex::error() const { return error_; }
const std::string& NamedMutex::LockFilePath() const { return path_; }

WaitResult NamedMutex::Wait(std::uint32_t timeoutMs) {
  if (!state_) return WaitResult::Failed;
  using Clock = std::chrono::steady_clock;
  const bool infinite = timeoutMs == kInfinite;
  const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
  const auto self = std::this_thread::get_id();

  std::unique_lock<std::mutex> lock(state_->lock);
  if (state_->depth > 0 && state_->owner == self) {
    ++state_->depth;
    return WaitResult::Obtained;
  }
  auto free = [this] { return state_->depth == 0; };
  if (infinite) {
    state_->released.wait(lock, free);
  } else if (!state_->released.wait_until(lock, deadline, free)) {
    return WaitResult::Timeout;
  }
  // This thread is the process's contender now; take the machine-wide lock.
  state_->depth = 1;
  state_->owner = self;
  lock.unlock();
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(state_->fd, LOCK_EX | LOCK_NB) == 0) return WaitResult::Obtained;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (!infinite && Clock::now() >= deadline) {
      lock.lock();
      state_->depth = 0;
      state_->released.notify_one();
      return WaitResult::Timeout;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause += std::chrono::milliseconds(1);
  }
  lock.lock();
  state_->depth = 0;
  state_->released.notify_one();
  return WaitResult::Failed;
}

void NamedMutex::Release() {
  if (!state_) return;
  std::lock_guard<std::mutex> guard(state_->lock);
  if (state_->depth == 0 || state_->owner != std::this_thread::get_id()) return;
  if (--state_->depth == 0) {
    ::flock(state_->fd, LOCK_UN);
    state_->released.notify_one();
  }
}

InstanceLock::InstanceLock(const std::string& name, const std::string& folder)
    : path_(paths::WithSlash(folder) + LockFileName(name)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) {
    // Emptying the holder's id is a courtesy to readers; the lock is what counts.
    [[maybe_unused]] const int emptied = ::ftruncate(fd_, 0);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

InstanceLock::Result InstanceLock::Acquire() {
  if (fd_ >= 0) return Result::Acquired;
  auto slash = path_.rfind('/');
  if (!PrepareLockFolder(path_.substr(0, slash + 1), &error_)) return Result::Failed;
  int fd = OpenLockFile(path_, &error_);
  if (fd < 0) return Result::Failed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Result::AlreadyHeld;
    error_ = Win32FromErrno(err);
    return Result::Failed;
  }
  fd_ = fd;
  // The holder's id lets another process find the running instance.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) == 0) {
    ssize_t ignored = ::pwrite(fd_, pid.data(), pid.size(), 0);
    (void)ignored;
  }
  return Result::Acquired;
}

long InstanceLock::ReadHolderPid(const std::string& name, const std::string& folder) {
  std::string path = paths::WithSlash(folder) + LockFileName(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[32] = {};
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  return n > 0 ? std::strtol(buffer, nullptr, 10) : 0;
}

}  // namespace platform
