#include "platform/working_set.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace platform::working_set {

namespace {

// True when the object's code is patched at load (text relocations): its
// read-only pages then hold private changes that must not be dropped.
bool RelocatesText(const dl_phdr_info& object) {
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = object.dlpi_phdr[i];
    if (header.p_type != PT_DYNAMIC) continue;
    for (auto* entry = reinterpret_cast<const ElfW(Dyn)*>(object.dlpi_addr + header.p_vaddr); entry->d_tag != DT_NULL;
         ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

// Runs with the loader's lock held, so no object comes or goes meanwhile.
int TrimObject(dl_phdr_info* object, size_t, void* context) {
  const auto vdso = *static_cast<const std::uintptr_t*>(context);
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = object->dlpi_phdr[i];
    const std::uintptr_t first = object->dlpi_addr + header.p_vaddr;
    // The kernel's own page (vdso) is no file's.
    if (header.p_type == PT_LOAD && vdso >= first && vdso < first + header.p_memsz) return 0;
  }
  if (RelocatesText(*object)) return 0;
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = object->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
    // Whole pages inside the segment only: a page it shares with a writable
    // neighbour belongs to that neighbour's mapping.
    const std::uintptr_t first = object->dlpi_addr + header.p_vaddr;
    const std::uintptr_t start = (first + page - 1) & ~(page - 1);
    const std::uintptr_t end = (first + header.p_memsz) & ~(page - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void LimitAllocatorArenas() { mallopt(M_ARENA_MAX, 1); }

std::uint64_t ResidentKb() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / 1024 : 0;
}

TrimResult Trim() {
  TrimResult result;
  result.residentBeforeKb = ResidentKb();
  malloc_trim(0);
  std::uintptr_t vdso = getauxval(AT_SYSINFO_EHDR);
  dl_iterate_phdr(&TrimObject, &vdso);
  result.residentAfterKb = ResidentKb();
  return result;
}

}  // namespace platform::working_set
