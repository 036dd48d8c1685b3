// The update description names files and versions from the network: a name
// that passes the check stays in its folder, versions order consistently, and
// an entry that may be fetched pins a bounded size and a well-formed SHA-256.
// Input: a file name, a line feed, one entry value, a line feed, another.
#include <algorithm>
#include <cstdint>
#include <string>

#include "agent/maintenance/InstallSoftwareUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t first = text.find('\n');
  const std::string name = text.substr(0, first);
  if (CSoftwareUpdate::IsPlainFileName(name) &&
      (name.find_first_of("/\\:") != std::string::npos || name.find("..") != std::string::npos || name.empty()))
    __builtin_trap();
  if (first == std::string::npos) return 0;
  const std::size_t second = text.find('\n', first + 1);
  const std::string a = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  const std::string b = second == std::string::npos ? std::string() : text.substr(second + 1);
  const int ab = CSoftwareUpdate::CompareVersions(a, b);
  if (ab != -CSoftwareUpdate::CompareVersions(b, a) || ab < -1 || ab > 1) __builtin_trap();
  if (CSoftwareUpdate::CompareVersions(a, a) != 0) __builtin_trap();

  const ListedFile listed = ListedFile::Parse(a);
  std::string why;
  if (listed.CanFetch(1000, &why)) {
    if (listed.size == 0 || listed.size > 1000 || listed.sha256.size() != 64 || listed.version.empty()) __builtin_trap();
    for (char c : listed.sha256) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
    }
    if (std::count(listed.version.begin(), listed.version.end(), '.') != 3) __builtin_trap();
  } else if (why.empty()) {
    __builtin_trap();
  }
  return 0;
}
