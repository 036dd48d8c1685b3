// Samples how busy the machine is: processor use in percent and the byte rate
// through one network interface, each since the previous call on the same
// object. The scheduler keeps one object per kind and averages the samples.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/perf_counters.h"

class PerfCounterUtils {
 public:
  // Sources default to the running system; tests point them at fixtures and
  // give a millisecond clock of their own.
  explicit PerfCounterUtils(std::string procStatPath = platform::kProcStatPath,
                            std::string sysClassNet = platform::kSysClassNet,
                            std::function<std::uint64_t()> monotonicMs = {});
  virtual ~PerfCounterUtils();

  // Processor use since the previous call, 0 to 100; 0 on the first call, -1
  // when the processor times cannot be read.
  int SampleCpu();
  // Bytes per second through the interface since the previous call (cut to an
  // integer); 0 on the first call and when the interface cannot be read.
  long SampleNic(const std::string& interfaceName);

  // The system's interface whose name matches: the same name, or else one of
  // equal length whose letters and digits agree position by position (other
  // characters match anything, as adapter names may show punctuation
  // differently). Empty when none matches.
  std::string FindInterface(const std::string& name) const;
  static bool InstanceNameMatches(const std::string& wanted, const std::string& candidate);

 private:
  bool firstSample_ = true;
  std::int64_t previousValue_ = 0;
  std::uint64_t previousTime_ = 0;
  std::string procStatPath_;
  std::string sysClassNet_;
  std::function<std::uint64_t()> monotonicMs_;
};
