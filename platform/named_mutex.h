// Machine-wide named mutexes over lock files and flock: waits with a time-out,
// recursive for the owning thread, released by the kernel when the owner dies.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum class WaitResult { Obtained, Abandoned, Timeout, Failed };

class NamedMutex {
 public:
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  // Machine-wide mutex, lock file under the locks folder (mode 0666).
  explicit NamedMutex(const std::string& name);
  // Mutex whose lock file lives in the given folder (per-session mutexes).
  NamedMutex(const std::string& name, const std::string& folder);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // False when the lock file could not be created or opened; error() tells why.
  bool IsValid() const;
  std::uint32_t error() const;
  const std::string& LockFilePath() const;

  // Waits up to timeoutMs (kInfinite: no limit). Recursive for the owner thread.
  WaitResult Wait(std::uint32_t timeoutMs = kInfinite);
  void Release();

  struct State;  // shared by every object of one name in the process

 private:
  std::shared_ptr<State> state_;
  std::string path_;
  std::uint32_t error_ = 0;
};

// Holds a named mutex taken with Take until the end of a scope; an abandoned
// mutex counts as obtained.
class NamedMutexHold {
 public:
  explicit NamedMutexHold(NamedMutex& mutex) : mutex_(mutex) {}
  ~NamedMutexHold() {
    if (held_) mutex_.Release();
  }
  NamedMutexHold(const NamedMutexHold&) = delete;
  NamedMutexHold& operator=(const NamedMutexHold&) = delete;
  bool Take(std::uint32_t timeoutMs) {
    WaitResult result = mutex_.Wait(timeoutMs);
    held_ = result == WaitResult::Obtained || result == WaitResult::Abandoned;
    return held_;
  }

 private:
  NamedMutex& mutex_;
  bool held_ = false;
};

// Holds a named mutex for the process's lifetime to keep a second instance
// out. "Already exists" on Windows means here: another process holds it.
class InstanceLock {
 public:
  enum class Result { Acquired, AlreadyHeld, Failed };
  InstanceLock(const std::string& name, const std::string& folder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  Result Acquire();
  // Process id written into the lock file by its holder, or 0.
  static long ReadHolderPid(const std::string& name, const std::string& folder);
  std::uint32_t error() const { return error_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint32_t error_ = 0;
};

}  // namespace platform
