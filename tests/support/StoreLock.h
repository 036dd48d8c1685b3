// Holds the registry store's write lock from a connection of its own, as
// another writer (an admin tool mid-transaction) would: reads and writes of
// the code under test meet a busy store until it is released.
#pragma once
#include <string>
#include <thread>

struct sqlite3;

namespace testsupport {

class StoreLock {
 public:
  // Takes an exclusive lock on the database at dbPath at once.
  explicit StoreLock(const std::string& dbPath);
  ~StoreLock();  // releases it
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  bool held() const { return held_; }
  // Releases after ms from now, on a thread of its own.
  void ReleaseAfter(int ms);
  void Release();

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
  std::thread releaser_;
};

}  // namespace testsupport
