/*
 * Reads kernel counters as text and returns running totals, not rates, so a rate takes two
 * readings and their difference. The two readers that return bool leave their output untouched on
 * failure, and the interface list is then empty.
 */
#include "platform/perf_counters.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

bool ReadNumberFile(const std::string& path, std::uint64_t* value) {
  std::ifstream in(path);
  unsigned long long v = 0;
  if (!(in >> v)) return false;
  *value = v;
  return true;
}

std::uint64_t TicksPerSecond() {
  long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
}

}  // namespace

bool ReadProcessorTimes(ProcessorTimes* out, const std::string& statPath) {
  std::ifstream in(statPath);
  std::string line;
  // The blank after "cpu" accepts the aggregate line and refuses the line of a single processor,
  // such as "cpu0".
  if (!std::getline(in, line) || line.rfind("cpu ", 0) != 0) return false;
  std::istringstream fields(line.substr(4));
  // user nice system idle iowait irq softirq steal guest guest_nice
  unsigned long long v[10] = {};
  int count = 0;
  while (count < 10 && (fields >> v[count])) ++count;
  // The first four fields reach up to idle; later ones that are missing stay 0 and add nothing.
  if (count < 4) return false;
  std::uint64_t idleTicks = v[3] + v[4];
  std::uint64_t totalTicks = 0;
  for (int i = 0; i < count && i < 8; ++i) totalTicks += v[i];
  // At 100 ticks per second one tick is 100000 units of 100 ns, so 250 idle ticks become 25000000.
  const std::uint64_t unitsPerTick = 10000000ull / TicksPerSecond();
  out->idle = idleTicks * unitsPerTick;
  out->total = totalTicks * unitsPerTick;
  return true;
}

std::vector<std::string> ListNetworkInterfaces(const std::string& sysClassNet) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(sysClassNet.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool ReadInterfaceBytes(const std::string& name, std::uint64_t* bytes, const std::string& sysClassNet) {
  std::string base = sysClassNet;
  if (!base.empty() && base.back() != '/') base += '/';
  base += name + "/statistics/";
  std::uint64_t rx = 0, tx = 0;
  if (!ReadNumberFile(base + "rx_bytes", &rx) || !ReadNumberFile(base + "tx_bytes", &tx)) return false;
  *bytes = rx + tx;
  return true;
}

}  // namespace platform
