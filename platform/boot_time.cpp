/*
 * Scans /proc/stat afresh on each call for the boot time, and turns a boot time of 0 into an
 * uptime of -1.
 */
#include "platform/boot_time.h"

#include <fstream>
#include <string>

namespace platform {

std::time_t BootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      long long seconds = 0;
      if (stat >> seconds) return static_cast<std::time_t>(seconds);
      return 0;
    }
    // Drops the rest of the line, so only first words are compared.
    stat.ignore(1 << 20, '\n');
  }
  return 0;
}

long long SecondsSinceBoot() {
  const std::time_t boot = BootTime();
  if (boot == 0) return -1;
  const long long up = static_cast<long long>(std::time(nullptr)) - boot;
  return up < 0 ? 0 : up;
}

}  // namespace platform
