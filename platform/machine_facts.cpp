/*
 * Gathers the operating system's name, the processor and the memory size from text under /etc,
 * /proc and /sys, and from uname and sysinfo. ReadMachineFacts calls three readers in turn; they
 * load files whole and pick lines out by key. An unreadable file and a missing key look alike, as
 * empty text, which sends a reader to its next source or leaves the fact empty or zero, so callers
 * get no error.
 */
#include "platform/machine_facts.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "platform/file_io.h"

namespace platform {
namespace {

// The files are small; a bound keeps a strange /proc from growing a read.
constexpr std::uint64_t kMaxFactFileBytes = 4 << 20;

std::string ReadFact(const char* path) {
  std::string text;
  if (!ReadWholeFile(path, &text, nullptr, kMaxFactFileBytes)) return {};
  return text;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// "key<blanks>: value" lines of the first block of /proc/cpuinfo.
std::string CpuInfoValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (Trim(line).empty()) break;  // the end of the first processor
    const std::size_t colon = line.find(':');
    // The split is at the first colon, so later ones stay in the value: "cpu MHz : 2399.998" has
    // the key "cpu MHz" and the value "2399.998".
    if (colon == std::string::npos || Trim(line.substr(0, colon)) != key) continue;
    return Trim(line.substr(colon + 1));
  }
  return {};
}

}  // namespace

std::string OsReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  const std::string prefix = key + "=";
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value = Trim(line.substr(prefix.size()));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      const char quote = value.front();
      std::string unquoted;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // Between double quotes a backslash goes and the character after it stays, so "a\"b" gives
        // a"b. The bound leaves a backslash right before the closing quote as it is.
        if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
        unquoted += value[i];
      }
      value = unquoted;
    }
    return value;
  }
  return {};
}

std::string OperatingSystemText() {
  std::string pretty = OsReleaseValue(ReadFact("/etc/os-release"), "PRETTY_NAME");
  if (pretty.empty()) pretty = OsReleaseValue(ReadFact("/usr/lib/os-release"), "PRETTY_NAME");
  struct utsname names {};
  const std::string kernel = ::uname(&names) == 0 ? std::string("Linux ") + names.release : std::string("Linux");
  return pretty.empty() ? kernel : pretty + ", " + kernel;
}

void ReadProcessor(std::string* name, long* mhz) {
  const std::string cpuinfo = ReadFact("/proc/cpuinfo");
  *name = CpuInfoValue(cpuinfo, "model name");
  *mhz = 0;
  const std::string maxKhz = Trim(ReadFact("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
  // cpufreq counts in kHz: 3600000 becomes 3600 MHz.
  if (!maxKhz.empty()) *mhz = std::lround(std::atof(maxKhz.c_str()) / 1000.0);
  // atof gives 0 for an empty string, so a missing line leaves the clock at 0, for unknown.
  if (*mhz <= 0) *mhz = std::lround(std::atof(CpuInfoValue(cpuinfo, "cpu MHz").c_str()));
  if (*mhz < 0) *mhz = 0;
}

std::uint64_t PhysicalMemoryBytes() {
  std::istringstream lines(ReadFact("/proc/meminfo"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 9, "MemTotal:") != 0) continue;
    const unsigned long long kib = std::strtoull(line.c_str() + 9, nullptr, 10);
    // The file counts in units of 1024 bytes; strtoull stops at the unit's name. A zero or
    // unreadable number falls through to sysinfo.
    if (kib > 0) return static_cast<std::uint64_t>(kib) * 1024;
  }
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // totalram counts blocks of mem_unit bytes; widening it first keeps the product from overflowing
  // where long has 32 bits.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

MachineFacts ReadMachineFacts() {
  MachineFacts facts;
  facts.osText = OperatingSystemText();
  ReadProcessor(&facts.processorName, &facts.processorMhz);
  facts.memoryBytes = PhysicalMemoryBytes();
  return facts;
}

}  // namespace platform
