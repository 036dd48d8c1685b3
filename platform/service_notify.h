// The service manager's side of a running service: whether systemd started
// this process, and its notify protocol (status reports).
#pragma once
#include <cstdint>
#include <string>

namespace platform::service {

// True when the process runs under systemd with a notify socket (Type=notify).
bool StartedByServiceManager();
// sd_notify: "READY=1", "STOPPING=1", "EXTEND_TIMEOUT_USEC=..." ...; false when not delivered.
bool Notify(const std::string& state);

}  // namespace platform::service
