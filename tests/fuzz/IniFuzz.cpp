// INI files arrive from downloads (the configuration, update lists) and from
// the gateway answer; the reader must take any bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/foundation/CIni.h"
#include "platform/file_io.h"

namespace {

const std::string& ScratchFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ini-fuzz-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    std::atexit([] { ::unlink(ScratchFile().c_str()); });
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  if (!platform::WriteFileAtomically(ScratchFile(), content)) return 0;
  CIni ini(ScratchFile().c_str());

  // Sections named by the input's own first line, and a fixed one.
  const std::string firstLine = content.substr(0, content.find_first_of("\r\n"));
  for (const std::string& section : {firstLine, std::string("Fz")}) {
    std::vector<std::string> names;
    ini.GetKeyNames(section.c_str(), &names);
    const std::vector<std::string> lines = ini.GetSectionLines(section.c_str());
    if (names.size() > lines.size()) __builtin_trap();
    std::size_t needed = 1;
    for (const auto& line : lines) needed += line.size() + 1;
    if (ini.GetSection(section.c_str(), nullptr, 0) != needed) __builtin_trap();
    for (const auto& name : names) {
      ini.GetInt(section.c_str(), name.c_str(), 0, 16);
      ini.GetBool(section.c_str(), name.c_str(), false);
      ini.GetStringW(section.c_str(), name.c_str(), u"");
    }
  }

  // A value written into any file reads back, and nothing else of the file changes for the reader.
  const std::string before = ini.GetString("Other", "Key", "<none>");
  if (!ini.WriteString("Fz", "Key", "written value")) return 0;
  if (ini.GetString("fz", "key", "") != "written value") __builtin_trap();
  if (ini.GetString("Other", "Key", "<none>") != before) __builtin_trap();
  return 0;
}
