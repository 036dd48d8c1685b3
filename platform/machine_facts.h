// What the environment report tells about the machine: the operating system,
// the processor and the physical memory.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

struct MachineFacts {
  std::string osText;         // "<PRETTY_NAME>, Linux <kernel release>"
  std::string processorName;  // "model name" of the first processor; "" when unknown
  long processorMhz = 0;      // nominal clock; 0 when unknown
  std::uint64_t memoryBytes = 0;
};

// The distribution's PRETTY_NAME (/etc/os-release, else /usr/lib/os-release)
// and the kernel release; "Linux <release>" alone when neither file names it.
std::string OperatingSystemText();
// The first processor's "model name" of /proc/cpuinfo and its clock in MHz:
// the cpufreq maximum when the kernel has one (a stable figure under
// frequency scaling), else the "cpu MHz" line, rounded.
void ReadProcessor(std::string* name, long* mhz);
// MemTotal of /proc/meminfo in bytes; sysinfo() when that cannot be read.
std::uint64_t PhysicalMemoryBytes();
MachineFacts ReadMachineFacts();

// The value of a KEY=value line of an os-release text, unquoted; "" when absent.
std::string OsReleaseValue(const std::string& text, const std::string& key);

}  // namespace platform
