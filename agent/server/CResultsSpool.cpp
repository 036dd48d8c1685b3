/*
 * Keeps result bodies as single files in one folder, whose names alone carry their time and order.
 * Nothing about the files is remembered between calls: Add, List and Prune read the folder afresh
 * through ListFolder, which accepts only names that ParseName can read back from NameFor's form.
 * The entries List returns are what Read, Remove, Reject and SetAside act on. Prune treats the
 * spool and its rejected subfolder as one store, first by age and then by size.
 */
#include "agent/server/CResultsSpool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/household_files.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStampDigits = 14;  // YYYYMMDDhhmmss
// Stamp, underscore, three sequence digits and ".txt": 14 + 1 + 3 + 4 = 22 characters.
constexpr std::size_t kNameLength = kStampDigits + 1 + 3 + 4;
constexpr int kMaxSequence = 999;
constexpr std::time_t kDaySeconds = 24 * 60 * 60;

// The text must hold at least from + count characters; ParseName tests the length before it calls
// this.
bool AllDigits(const std::string& text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Meant for names ParseName has accepted. Conversion stops at the dot, so "_007.txt" gives 7.
int SequenceOf(const std::string& name) { return std::atoi(name.c_str() + kStampDigits + 1); }

}  // namespace

// Paths are built by plain concatenation, so the folder must end in a slash. The reporter is held
// by reference and has to outlive the spool.
CResultsSpool::CResultsSpool(std::string folder, const CReporter& log)
    : folder_(platform::paths::WithSlash(std::move(folder))), log_(log) {}

// Zero-padded fields of fixed width make text order equal time order. A sequence above 999 would
// widen the name, and ParseName would then refuse it.
std::string CResultsSpool::NameFor(std::time_t stamp, int sequence) {
  const std::tm utc = platform::UtcTime(stamp);
  char name[64];
  std::snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d_%03d.txt", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, sequence);
  return name;
}

bool CResultsSpool::ParseName(const std::string& name, std::time_t* stamp) {
  if (name.size() != kNameLength || !AllDigits(name, 0, kStampDigits) || name[kStampDigits] != '_' ||
      !AllDigits(name, kStampDigits + 1, 3) || name.compare(kNameLength - 4, 4, ".txt") != 0) {
    return false;
  }
  std::tm fields{};
  auto field = [&](std::size_t at, std::size_t count) { return std::atoi(name.substr(at, count).c_str()); };
  // Undoes NameFor's offsets: std::tm counts years from 1900 and months from 0.
  fields.tm_year = field(0, 4) - 1900;
  fields.tm_mon = field(4, 2) - 1;
  fields.tm_mday = field(6, 2);
  fields.tm_hour = field(8, 2);
  fields.tm_min = field(10, 2);
  fields.tm_sec = field(12, 2);
  const std::time_t t = platform::FromUtc(fields);
  // A failed conversion refuses the name and leaves *stamp as it was.
  if (t == -1) return false;
  *stamp = t;
  return true;
}

std::vector<CResultsSpool::Entry> CResultsSpool::ListFolder(const std::string& folder,
                                                            std::vector<std::string>* leftovers) const {
  std::vector<Entry> entries;
  std::error_code error;
  // A folder that is missing or cannot be opened gives an empty list; an error midway ends the
  // walk with the entries found so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    // This also passes over the rejected folder, which lies inside the spool folder.
    if (!it->is_regular_file(typeError)) continue;
    Entry entry;
    entry.name = it->path().filename().string();
    entry.path = it->path().string();
    if (!ParseName(entry.name, &entry.stamp)) {
      // "NAME.txt.XXXXXX": the temporary file of a write that was cut short.
      std::time_t ignored = 0;
      // In "NAME.txt.ab12cd" the dot sits at index 22, and the 22 characters before it must be a
      // valid name by themselves. Other foreign files are left alone.
      if (leftovers && entry.name.size() > kNameLength && entry.name[kNameLength] == '.' &&
          ParseName(entry.name.substr(0, kNameLength), &ignored)) {
        leftovers->push_back(entry.path);
      }
      continue;
    }
    std::error_code sizeError;
    entry.bytes = it->file_size(sizeError);
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

std::vector<CResultsSpool::Entry> CResultsSpool::List() const { return ListFolder(folder_, nullptr); }

bool CResultsSpool::Add(const std::string& body, std::time_t now, std::string* name) {
  std::uint32_t code = 0;
  std::string path;
  if (!platform::paths::CreateFolders(folder_, 0700)) {
    code = platform::LastWin32Error();
  } else {
    // The next free number of this second, counting the rejected bodies too so
    // a later rejection never lands on an older name.
    const std::string prefix = NameFor(now, 0).substr(0, kStampDigits + 1);
    int sequence = 0;
    for (const std::string& folder : {folder_, RejectedFolder()}) {
      for (const Entry& entry : ListFolder(folder, nullptr)) {
        if (entry.name.compare(0, prefix.size(), prefix) == 0) {
          // Goes past the highest number in use and does not fill gaps: with _000 and _004 present
          // the new file gets _005, so it sorts as the newest.
          sequence = std::max(sequence, SequenceOf(entry.name) + 1);
        }
      }
    }
    if (sequence > kMaxSequence) {
      code = ERROR_FILE_EXISTS;
    } else {
      path = folder_ + NameFor(now, sequence);
      if (platform::WritePrivateFileAtomically(path, body, &code)) {
        if (name) *name = NameFor(now, sequence);
        return true;
      }
    }
  }
  // The path is still empty when the failure came before a name was chosen; the message then gives
  // the folder.
  log_.ReportError("Cannot write queued results to '%s', error %u (%s)", path.empty() ? folder_.c_str() : path.c_str(),
                   code, platform::SystemMessage(code).c_str());
  return false;
}

bool CResultsSpool::Read(const Entry& entry, std::string* body, std::uint64_t maxBytes) const {
  std::uint32_t code = 0;
  if (platform::ReadWholeFile(entry.path, body, &code, maxBytes)) return true;
  log_.ReportError("Cannot read queued results '%s', error %u (%s)", entry.path.c_str(), code,
                   platform::SystemMessage(code).c_str());
  return false;
}

bool CResultsSpool::Remove(const Entry& entry) const {
  std::error_code error;
  // Removing a file that is already gone returns false without an error, which counts as success
  // here.
  if (fs::remove(entry.path, error) || !error) return true;
  log_.ReportError("Cannot delete queued results '%s': %s", entry.path.c_str(), error.message().c_str());
  return false;
}

// The file keeps its name, and with it its age for Prune. *movedTo is filled in even when the move
// fails.
bool CResultsSpool::Reject(const Entry& entry, std::string* movedTo) const {
  std::error_code error;
  *movedTo = RejectedFolder() + entry.name;
  if (platform::paths::CreateFolders(RejectedFolder(), 0700)) {
    fs::rename(entry.path, *movedTo, error);
  } else {
    error = std::error_code(errno, std::generic_category());
  }
  if (!error) return true;
  log_.ReportError("Cannot move queued results '%s' to '%s': %s", entry.path.c_str(), movedTo->c_str(),
                   error.message().c_str());
  return false;
}

// The reason is set in the middle of the logged sentence, so it should read as its predicate. When
// the move fails, only Reject's own message is logged.
bool CResultsSpool::SetAside(const Entry& entry, const char* why) const {
  std::string movedTo;
  if (!Reject(entry, &movedTo)) return false;
  log_.ReportError("Queued results '%s' %s: set aside as '%s', not posted", entry.path.c_str(), why, movedTo.c_str());
  return true;
}

void CResultsSpool::Prune(int days, std::time_t now) const {
  std::vector<std::string> leftovers;
  std::vector<Entry> rejected = ListFolder(RejectedFolder(), &leftovers);
  std::vector<Entry> spooled = ListFolder(folder_, &leftovers);
  for (const std::string& path : leftovers) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }

  // Rejected bodies go first when space runs short: they are never posted again.
  std::vector<Entry> all = std::move(rejected);
  all.insert(all.end(), spooled.begin(), spooled.end());
  // With 7 days the limit lies 604800 seconds back; an entry stamped exactly at the limit stays.
  const std::time_t oldest = now - static_cast<std::time_t>(days) * kDaySeconds;
  std::uint64_t total = 0;
  std::vector<const Entry*> kept;
  for (const Entry& entry : all) {
    if (entry.stamp < oldest) {
      log_.ReportError("Queued results '%s' are older than %d days and are dropped", entry.path.c_str(), days);
      Remove(entry);
      continue;
    }
    total += entry.bytes;
    // The pointers refer into the combined list, which must not grow or move from here on.
    kept.push_back(&entry);
  }
  // Runs through rejected entries and then spooled ones, each group oldest first, and stops once
  // the total is at or below the cap.
  for (const Entry* entry : kept) {
    if (total <= kMaxBytes) break;
    log_.ReportError("Queued results '%s' are dropped: the spool holds more than %llu MB", entry->path.c_str(),
                     static_cast<unsigned long long>(kMaxBytes / (1024 * 1024)));
    Remove(*entry);
    total -= entry->bytes;
  }
}
