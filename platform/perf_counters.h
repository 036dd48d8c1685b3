// Raw activity counters of the machine: processor idle time from /proc/stat and
// per-interface byte counters from sysfs. Sources are parameters so tests can
// point them at fixture files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kProcStatPath = "/proc/stat";
inline constexpr const char* kSysClassNet = "/sys/class/net/";

// Aggregate time of all processors in 100-nanosecond units since boot: `idle`
// (idle and I/O wait) and `total` (every state except the guest shares, which
// are already counted as user time).
struct ProcessorTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};
bool ReadProcessorTimes(ProcessorTimes* out, const std::string& statPath = kProcStatPath);

// Names of the network interfaces, in directory order.
std::vector<std::string> ListNetworkInterfaces(const std::string& sysClassNet = kSysClassNet);
// Bytes received plus bytes sent through the interface since it came up.
bool ReadInterfaceBytes(const std::string& name, std::uint64_t* bytes,
                        const std::string& sysClassNet = kSysClassNet);

}  // namespace platform
