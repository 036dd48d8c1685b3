// When the machine came up: the kernel's boot time ("btime" of /proc/stat).
#pragma once
#include <ctime>

namespace platform {

// Wall-clock seconds since 1970 at which the kernel booted; 0 when unknown.
std::time_t BootTime();
// Seconds the machine has been up by the wall clock (now - BootTime()); -1 when unknown.
long long SecondsSinceBoot();

}  // namespace platform
