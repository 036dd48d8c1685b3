/*
 * Runs the SNTP responder as a child process, takes its real port from its "listening udp" line
 * and counts requests by searching its output. If that line does not come in time, port_ stays -1
 * and Started() is false, so tests check that first.
 */
#include "LabSntp.h"

#include <signal.h>

#include <cstdlib>

namespace maintenancetest {

LabSntp::LabSntp(const std::string& address, int port, const std::vector<std::string>& switches) {
  std::vector<std::string> argv{std::string(QUORLANE_BIN_DIR) + "/sntp-server", "--bind", address, "--port",
                                std::to_string(port)};
  argv.insert(argv.end(), switches.begin(), switches.end());
  child_ = std::make_unique<testsupport::Child>(argv);
  if (!child_->WaitForOutput("listening udp", 10000)) return;
  const std::string out = child_->Out();
  // The port follows the line's last colon ("[::1]:PORT" for IPv6).
  const auto line = out.find("listening udp");
  // Searching back from the line's end passes the colons inside the brackets: "listening udp
  // [::1]:4123" gives 4123.
  const auto colon = out.rfind(':', out.find('\n', line));
  if (colon != std::string::npos && colon > line) port_ = std::atoi(out.c_str() + colon + 1);
}

LabSntp::~LabSntp() {
  if (child_ && child_->Running()) {
    child_->Signal(SIGTERM);
    child_->Wait(5000);
  }
}

int LabSntp::Requests() const {
  const std::string out = Out();
  int count = 0;
  for (auto at = out.find("request from"); at != std::string::npos; at = out.find("request from", at + 1)) ++count;
  return count;
}

std::string LabSntp::Out() const { return child_->Out(); }

}  // namespace maintenancetest
