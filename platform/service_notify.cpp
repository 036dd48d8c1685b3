/*
 * Checks for systemd's notify socket and sends status text to it, giving false when none is set.
 */
#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace platform::service {

bool StartedByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

bool Notify(const std::string& state) { return sd_notify(0, state.c_str()) > 0; }

}  // namespace platform::service
