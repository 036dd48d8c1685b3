/*
 * Turns running system counters into figures for the interval since the last call by keeping the
 * previous reading and subtracting it. SampleCpu and SampleNic share the same three baseline
 * fields but fill previousTime_ with different units, processor time and milliseconds, so one
 * object must serve only one of them. Nothing is locked, so sampling calls on one object must not
 * overlap.
 */
#include "agent/foundation/PerfCounterUtils.h"

#include <cctype>
#include <cmath>

#include "platform/clock.h"

PerfCounterUtils::PerfCounterUtils(std::string procStatPath, std::string sysClassNet,
                                   std::function<std::uint64_t()> monotonicMs)
    : procStatPath_(std::move(procStatPath)),
      sysClassNet_(std::move(sysClassNet)),
      monotonicMs_(monotonicMs ? std::move(monotonicMs) : [] { return platform::MonotonicMs(); }) {}

PerfCounterUtils::~PerfCounterUtils() = default;

int PerfCounterUtils::SampleCpu() {
  platform::ProcessorTimes times;
  // A failed read leaves the baseline untouched, so the next good sample covers the longer
  // interval.
  if (!platform::ReadProcessorTimes(&times, procStatPath_)) return -1;
  const auto idle = static_cast<std::int64_t>(times.idle);
  if (firstSample_) {
    firstSample_ = false;
    previousValue_ = idle;
    previousTime_ = times.total;
    return 0;
  }
  const double idleDelta = static_cast<double>(idle - previousValue_);
  const double timeDelta = static_cast<double>(times.total) - static_cast<double>(previousTime_);
  previousValue_ = idle;
  previousTime_ = times.total;
  if (timeDelta <= 0) return 0;  // no time passed for the counters: nothing to say
  // Idle up by 150 while the total rose by 200 gives 1 - 0.75, so 25 percent.
  long use = std::lround((1.0 - idleDelta / timeDelta) * 100.0);
  if (use < 0) return 0;
  return use > 100 ? 100 : static_cast<int>(use);
}

long PerfCounterUtils::SampleNic(const std::string& interfaceName) {
  std::uint64_t bytes = 0;
  const std::string device = FindInterface(interfaceName);
  const bool readable = !device.empty() && platform::ReadInterfaceBytes(device, &bytes, sysClassNet_);
  const std::uint64_t now = monotonicMs_();
  // An unreadable interface gives no rate; the next readable sample starts afresh
  // instead of reporting a jump from a missing counter.
  const bool comparable = readable && !firstSample_;
  const auto value = static_cast<std::int64_t>(bytes);
  long rate = 0;
  // The time test also rules out a division by zero; 5000 more bytes after 2500 ms give 2000 per
  // second.
  if (comparable && now > previousTime_) {
    double seconds = static_cast<double>(now - previousTime_) / 1000.0;
    double perSecond = static_cast<double>(value - previousValue_) / seconds;
    // A counter that went backwards gives a negative rate, which is reported as 0.
    rate = perSecond > 0 ? static_cast<long>(perSecond) : 0;
  }
  firstSample_ = !readable;
  previousValue_ = value;
  previousTime_ = now;
  return rate;
}

std::string PerfCounterUtils::FindInterface(const std::string& name) const {
  std::vector<std::string> names = platform::ListNetworkInterfaces(sysClassNet_);
  // A full pass for the exact name comes first, so a looser match listed earlier cannot win.
  for (const auto& candidate : names)
    if (candidate == name) return candidate;
  for (const auto& candidate : names)
    if (InstanceNameMatches(name, candidate)) return candidate;
  return std::string();
}

bool PerfCounterUtils::InstanceNameMatches(const std::string& wanted, const std::string& candidate) {
  if (wanted.empty() || wanted.size() != candidate.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(wanted[i]);
    unsigned char b = static_cast<unsigned char>(candidate[i]);
    // "eth0:1" matches "eth0.1", but "eth0" and "eth1" differ, as do a letter and a punctuation
    // mark; case counts.
    if ((std::isalnum(a) || std::isalnum(b)) && a != b) return false;
  }
  return true;
}
