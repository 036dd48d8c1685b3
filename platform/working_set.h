// The process's resident memory, trimmed the way an idle service's working
// set is emptied: what it holds between two pieces of work comes back on use.
#pragma once
#include <cstdint>

namespace platform::working_set {

// One allocator arena for the whole process, set before its threads start: a
// few mostly idle threads gain nothing from an arena each, and every arena
// keeps pages of its own.
void LimitAllocatorArenas();

struct TrimResult {
  std::uint64_t residentBeforeKb = 0;
  std::uint64_t residentAfterKb = 0;
};

// Hands free allocator memory back to the system and unmaps this process's
// pages of the read-only segments of the program and its libraries (code and
// constants). Those pages stay in the page cache and are mapped again,
// without a disk read, when next used. Writable segments, and any object
// whose code is relocated in place, are left alone.
TrimResult Trim();

// Resident memory of this process in kB (0 when unknown).
std::uint64_t ResidentKb();

}  // namespace platform::working_set
