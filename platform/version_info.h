// The version note every binary we build carries, read back from an ELF file.
#pragma once
#include <map>
#include <string>

namespace platform {

struct VersionNote {
  std::string language;     // e.g. "080904e4"
  std::string fileVersion;  // "a.b.c.d"
  std::map<std::string, std::string> fields;  // every key=value pair of the note
};

// False when the file cannot be read, is not ELF or has no version note.
bool ReadVersionNote(const std::string& file, VersionNote* out);

// The running program's own version ("a.b.c.d" of its note), for --version;
// "unknown" when it carries none.
std::string OwnVersion();

}  // namespace platform
