// The agent service's systemd units, one text wherever they come from: the
// package ships them under /lib/systemd/system, and the agent's and the
// bootstrapper's install verbs write the same text to /etc/systemd/system
// for installs outside the package.
#pragma once
#include <string>

#include "platform/service_failure_policy.h"
#include "platform/service_manager.h"

namespace installer {

inline constexpr const char* kServiceName = "quorlane_svc";
inline constexpr const char* kAgentProgram = "QuorlaneAgent";
inline constexpr const char* kBootstrapperProgram = "QuorlaneBootstrapper";

// The service running "<programFolder>QuorlaneAgent <verb>" (verb "-service"
// or "-svc"), sandboxed, restarted after a failure unless a failure policy
// drop-in takes that over.
platform::service::UnitDescription AgentUnit(const std::string& description, const std::string& programFolder,
                                             const std::string& verb);
// The failure policy: the bootstrapper's restart after 5 s, 5 s, then 600 s.
platform::service::FailurePolicy AgentFailurePolicy(const std::string& programFolder);

}  // namespace installer
