/*
 * Reads the version note from an ELF file on disk. ReadVersionNote goes from the file header to
 * the section table and the section names, finds the note's section by name and passes its
 * descriptor to ParseFields. The first section with that name decides the result. OwnVersion does
 * the same for the running program.
 */
#include "platform/version_info.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace platform {
namespace {

constexpr const char* kSectionName = ".note.quorlane.version";
constexpr const char* kNoteOwner = "Quorlane";

bool ReadAt(std::ifstream& in, std::uint64_t offset, void* out, std::size_t size) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  // A short read counts as failure, so a cut-off file is refused instead of parsed half-filled.
  return static_cast<std::size_t>(in.gcount()) == size;
}

// The note's descriptor: NUL-separated "key=value" entries.
void ParseFields(const char* desc, std::size_t size, VersionNote* out) {
  std::size_t pos = 0;
  while (pos < size) {
    // The bound lets a last entry without its NUL be taken whole without reading past the
    // descriptor.
    std::size_t len = strnlen(desc + pos, size - pos);
    std::string entry(desc + pos, len);
    auto eq = entry.find('=');
    // Splits at the first '=', so a value may contain more of them; a repeated key keeps its last
    // value.
    if (eq != std::string::npos) out->fields[entry.substr(0, eq)] = entry.substr(eq + 1);
    pos += len + 1;
  }
  // operator[] adds an empty entry for a missing key; an empty fileVersion makes ReadVersionNote
  // return false.
  out->language = out->fields["Language"];
  out->fileVersion = out->fields["FileVersion"];
}

}  // namespace

bool ReadVersionNote(const std::string& file, VersionNote* out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  Elf64_Ehdr eh{};
  if (!ReadAt(in, 0, &eh, sizeof eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) return false;

  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(in, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return false;
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  if (names.sh_size > (1u << 24)) return false;
  // The extra zero byte ends the last name even if the table does not, which strcmp relies on.
  std::vector<char> nameTable(names.sh_size + 1, 0);
  if (!ReadAt(in, names.sh_offset, nameTable.data(), names.sh_size)) return false;

  for (const auto& sh : sections) {
    if (sh.sh_name >= names.sh_size || std::strcmp(nameTable.data() + sh.sh_name, kSectionName) != 0) continue;
    if (sh.sh_size < 12 || sh.sh_size > 65536) return false;
    std::vector<char> note(sh.sh_size);
    if (!ReadAt(in, sh.sh_offset, note.data(), note.size())) return false;
    std::uint32_t nameSize = 0, descSize = 0;
    std::memcpy(&nameSize, note.data(), 4);
    std::memcpy(&descSize, note.data() + 4, 4);
    // A twelve-byte header, then the owner name padded to a multiple of four: a nameSize of 9
    // takes 12 bytes, so the descriptor starts at 24.
    std::size_t descOffset = 12 + ((nameSize + 3u) & ~3u);
    if (descOffset + descSize > note.size()) return false;
    if (nameSize < std::strlen(kNoteOwner) || std::strncmp(note.data() + 12, kNoteOwner, std::strlen(kNoteOwner)) != 0)
      return false;
    ParseFields(note.data() + descOffset, descSize, out);
    return !out->fileVersion.empty();
  }
  return false;
}

std::string OwnVersion() {
  VersionNote note;
  if (!ReadVersionNote("/proc/self/exe", &note) || note.fileVersion.empty()) return "unknown";
  return note.fileVersion;
}

}  // namespace platform
