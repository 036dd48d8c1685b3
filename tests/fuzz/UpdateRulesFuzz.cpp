// The update description names files and versions from the network: a name
// that passes the check stays in its folder, and versions order consistently.
// Input: a file name, a line feed, one version text, a line feed, another.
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
  return 0;
}
