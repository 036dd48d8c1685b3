// The plain exports over one process-wide snapshot and trace file.
#include "IfaceScope.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <string>

#include "Snapshot.h"
#include "platform/paths.h"

namespace {

// The probe addresses are settings and outlive IfaceScope_Uninitialise; the snapshot, the result
// and the trace file do not.
struct State {
  ifacescope::Snapshot snapshot;
  std::string result;  // the text Initialise returned last
  std::string probeAddress = ifacescope::kDefaultProbeAddress;
  std::string probeAddress6 = ifacescope::kDefaultProbeAddress6;
  std::FILE* trace = nullptr;
};

// Built on the first call, so an export may be used before IfaceScope_Initialise and then reads
// the snapshot's initial values.
State& Library() {
  static State state;
  return state;
}

void OpenTrace(State& state) {
  // A repeated IfaceScope_Initialise goes on writing to the open file; only the first one after
  // IfaceScope_Uninitialise truncates it.
  if (state.trace) return;
  std::string path = platform::paths::TempFolder() + "IfaceScope.log";
  state.trace = std::fopen(path.c_str(), "w");  // nothing is traced when it cannot be made
}

void Trace(State& state, const std::string& text) {
  if (!state.trace) return;
  std::fputs(text.c_str(), state.trace);
  // Flushed per text, so the log keeps what was traced even if the process dies during the
  // selection.
  std::fflush(state.trace);
}

}  // namespace

extern "C" {

const char* IfaceScope_Initialise(void) {
  State& state = Library();
  OpenTrace(state);
  state.result = ifacescope::RunSelection(ifacescope::LiveSystem(), state.probeAddress, &state.snapshot,
                                          [&state](const std::string& text) { Trace(state, text); });
  // Independent of the IPv4 outcome: an IPv6-only line has an IPv6 interface
  // and no IPv4 one.
  ifacescope::SelectIPv6(ifacescope::LiveSystem(), state.probeAddress6, &state.snapshot);
  // Points into the shared state, which is why the next call that changes the result ends the
  // text's life.
  return state.result.c_str();
}

void IfaceScope_Uninitialise(void) {
  State& state = Library();
  if (state.trace) std::fclose(state.trace);
  // Null marks the file as closed: a second call does not close it again, and the next
  // IfaceScope_Initialise reopens it.
  state.trace = nullptr;
  state.snapshot = ifacescope::Snapshot{};
  state.result.clear();
}

int IfaceScope_getConnectionSpeed(void) {
  const long long speed = Library().snapshot.speedBps;
  // 1 Gbit/s (1000000000) fits; 2.5 Gbit/s (2500000000) is reported as 2147483647.
  return speed > INT_MAX ? INT_MAX : static_cast<int>(speed);
}

long long IfaceScope_getConnectionSpeed64(void) { return Library().snapshot.speedBps; }
const char* IfaceScope_getDeviceName(void) { return Library().snapshot.deviceName.c_str(); }
const char* IfaceScope_getDeviceType(void) { return Library().snapshot.deviceType.c_str(); }
const char* IfaceScope_getDeviceIP(void) { return Library().snapshot.deviceIp.c_str(); }
const char* IfaceScope_getDeviceDNSIP1(void) { return Library().snapshot.dns1.c_str(); }
const char* IfaceScope_getDeviceDNSIP2(void) { return Library().snapshot.dns2.c_str(); }

const char* IfaceScope_getDeviceName6(void) { return Library().snapshot.deviceName6.c_str(); }
const char* IfaceScope_getDeviceIPv6(void) { return Library().snapshot.deviceIp6.c_str(); }
const char* IfaceScope_getDeviceDNSIPv6_1(void) { return Library().snapshot.dns6_1.c_str(); }
const char* IfaceScope_getDeviceDNSIPv6_2(void) { return Library().snapshot.dns6_2.c_str(); }

int IfaceScope_setProbeAddress6(const char* address) {
  in6_addr parsed{};
  // Parsed only to check the text; a refused address leaves the previous one in place.
  if (!address || inet_pton(AF_INET6, address, &parsed) != 1) return 0;
  Library().probeAddress6 = address;
  return 1;
}

int IfaceScope_setProbeAddress(const char* address) {
  in_addr parsed{};
  if (!address || inet_pton(AF_INET, address, &parsed) != 1) return 0;
  // The text is copied, so the caller may free its own. The snapshot changes only at the next
  // IfaceScope_Initialise.
  Library().probeAddress = address;
  return 1;
}

}  // extern "C"

CIfaceScope::CIfaceScope() = default;
CIfaceScope& CIfaceScope::operator=(const CIfaceScope&) = default;
