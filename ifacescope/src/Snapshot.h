// One run of the adapter library: selects the internet interface from what
// the system view shows and fills the snapshot, writing the trace lines.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "SystemView.h"

namespace ifacescope {

struct Snapshot {
  std::string deviceName;
  std::string deviceType;
  std::int64_t speedBps = 0;
  std::string deviceIp;
  std::string dns1;
  std::string dns2;
};

inline constexpr const char* kNoAdapters = "No connected Network Adapters found";
inline constexpr const char* kNoRoute = "No suitable Internet interface found";
inline constexpr const char* kNoMatch = "Could not match NIC";
// A documentation address: never assigned to a real network, so the route to
// it is the default route.
inline constexpr const char* kDefaultProbeAddress = "198.51.100.1";

using TraceSink = std::function<void(const std::string&)>;

// Empty on success, else one of the three error texts. Fields the run does
// not reach keep their values.
std::string RunSelection(SystemView& system, const std::string& probeAddress, Snapshot* snapshot,
                         const TraceSink& trace);

}  // namespace ifacescope
