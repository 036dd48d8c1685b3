// The folder of result bodies waiting for the results service: one file per
// failed test set, named after the time it was spooled so names sort oldest
// first, written whole (temporary name, sync, rename) and deleted only once
// the service took it. Bodies the service refused go to its "rejected" folder.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"

class CResultsSpool {
 public:
  static constexpr const char* kFolderName = "results_spool";
  static constexpr const char* kRejectedName = "rejected";
  // Spool and rejected folder together never hold more than this.
  static constexpr std::uint64_t kMaxBytes = 50ull * 1024 * 1024;

  struct Entry {
    std::string path;
    std::string name;
    std::time_t stamp = 0;
    std::uint64_t bytes = 0;
  };

  // `folder` is the spool folder; drops and write failures are logged through `log`.
  CResultsSpool(std::string folder, const CReporter& log);

  const std::string& Folder() const { return folder_; }
  std::string RejectedFolder() const { return folder_ + kRejectedName + "/"; }

  // Writes the body as the newest file, stamped `now` (its name in `name`);
  // false (logged) when it cannot be written whole, and then nothing of it is left behind.
  bool Add(const std::string& body, std::time_t now, std::string* name = nullptr);
  // Spooled bodies, oldest first (leftovers of interrupted writes are not listed).
  std::vector<Entry> List() const;
  // False (logged) when it cannot be read or holds more than `maxBytes`.
  bool Read(const Entry& entry, std::string* body, std::uint64_t maxBytes) const;
  bool Remove(const Entry& entry) const;
  // Moves a body the service refused out of the way of the re-posts.
  bool Reject(const Entry& entry, std::string* movedTo) const;
  // Moves a body that must never be posted into the rejected folder, logging `why`.
  bool SetAside(const Entry& entry, const char* why) const;
  // Drops, each with a logged error, what is older than `days` days or, oldest
  // and rejected first, what makes both folders exceed kMaxBytes; clears away
  // temporary files of writes that never finished.
  void Prune(int days, std::time_t now) const;

  // "YYYYMMDDhhmmss_NNN.txt" (UTC); ParseName is false for any other name.
  static std::string NameFor(std::time_t stamp, int sequence);
  static bool ParseName(const std::string& name, std::time_t* stamp);

 private:
  std::vector<Entry> ListFolder(const std::string& folder, std::vector<std::string>* leftovers) const;

  std::string folder_;
  const CReporter& log_;
};
