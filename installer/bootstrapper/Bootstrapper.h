// The installer's service verbs. Each one is silent: a failure leaves the
// system as it was and is not reported.
#pragma once
#include <string>

namespace bootstrapper {

inline constexpr const char* kServiceName = "quorlane_svc";
inline constexpr const char* kDisplayName = "QuorlaneAgent";
inline constexpr const char* kAgentProgram = "QuorlaneAgent";
inline constexpr const char* kBootstrapperProgram = "QuorlaneBootstrapper";

// Installs the unit running "<folder>QuorlaneAgent" with `agentVerb`
// ("-service" or "-svc"), enabled, with the failure policy; nothing when the
// unit is there already.
void Install(const std::string& folder, const std::string& agentVerb);
void Start();
// Asks the service to stop and waits, polling every 250 ms, until it has.
void Stop();
// Deletes the unit and its failure policy without stopping the service.
void Remove();
// The failure action: counts the restart in the registry, sets the failure
// policy again (with this program's folder) and starts the service.
void Restart();

}  // namespace bootstrapper
