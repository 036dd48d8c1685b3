/*
 * Opens a separate SQLite connection and keeps an exclusive transaction open on it until Release
 * commits. Release does nothing when the lock is not held, so the destructor can call it again
 * after a delayed release.
 */
#include "support/StoreLock.h"

#include <sqlite3.h>

#include <chrono>

namespace testsupport {

StoreLock::StoreLock(const std::string& dbPath) {
  if (sqlite3_open_v2(dbPath.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) return;
  held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

StoreLock::~StoreLock() {
  // Waits out a pending delay, because that thread still uses db_.
  if (releaser_.joinable()) releaser_.join();
  Release();
  if (db_) sqlite3_close_v2(db_);
}

void StoreLock::ReleaseAfter(int ms) {
  releaser_ = std::thread([this, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Release();
  });
}

void StoreLock::Release() {
  if (!held_) return;
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  held_ = false;
}

}  // namespace testsupport
