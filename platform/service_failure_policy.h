// What the service manager does when a service fails: run a command after a
// delay that grows with the failures counted since the last quiet period.
// systemd has no per-failure delay list, so the policy is a drop-in on the
// service ("OnFailure=" a helper unit, no Restart=) and the helper unit waits
// the delay of the failure's rank before it runs the command.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform::service {

struct FailurePolicy {
  std::uint32_t resetSeconds = 86400;      // failures counted again after this long without one
  std::string command;                     // the unit's command line (quoted program path and arguments)
  std::vector<std::uint32_t> delaysMs;     // delay before the command for the 1st, 2nd, ... failure;
                                           // the last one repeats
};

// "<name>-failure": the helper service that carries out the actions.
std::string FailureHelperName(const std::string& serviceName);
// $ROOT/etc/systemd/system/<name>.service.d/failure-policy.conf
std::string FailureDropInPath(const std::string& serviceName);
// $ROOT/run/quorlane/<name>.failures: "<count> <time of the last failure>"
std::string FailureCountPath(const std::string& serviceName);

std::string FailureDropInText(const std::string& serviceName);
std::string FailureHelperUnitText(const std::string& serviceName, const FailurePolicy& policy);

// Writes the drop-in and the helper unit (mode 0644); the caller reloads the
// manager afterwards. A Win32 error number, 0 on success.
std::uint32_t WriteFailurePolicy(const std::string& serviceName, const FailurePolicy& policy);
// Removes both files and the failure count; missing files are no error.
std::uint32_t DeleteFailurePolicy(const std::string& serviceName);

}  // namespace platform::service
