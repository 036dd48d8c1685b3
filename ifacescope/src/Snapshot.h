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
  // The IPv6 internet interface (the route to the IPv6 probe address), which
  // may differ from the IPv4 one; all empty when the system has no IPv6 route.
  std::string deviceName6;
  std::string deviceIp6;  // its global IPv6 address
  std::string dns6_1;     // first and second IPv6 DNS server
  std::string dns6_2;
};

inline constexpr const char* kNoAdapters = "No connected Network Adapters found";
inline constexpr const char* kNoRoute = "No suitable Internet interface found";
inline constexpr const char* kNoMatch = "Could not match NIC";
// A documentation address: never assigned to a real network, so the route to
// it is the default route.
inline constexpr const char* kDefaultProbeAddress = "198.51.100.1";
inline constexpr const char* kDefaultProbeAddress6 = "2001:db8::1";

using TraceSink = std::function<void(const std::string&)>;

// Empty on success, else one of the three error texts. Fields the run does
// not reach keep their values.
std::string RunSelection(SystemView& system, const std::string& probeAddress, Snapshot* snapshot,
                         const TraceSink& trace);

// The IPv6 fields of the snapshot from this run alone: the interface the
// route to `probeAddress6` leaves by, its global address, and the resolver's
// IPv6 servers. False (and the fields empty) when there is no IPv6 route or
// its interface is not listed. Leaves the IPv4 fields and the trace alone.
bool SelectIPv6(SystemView& system, const std::string& probeAddress6, Snapshot* snapshot);

}  // namespace ifacescope
