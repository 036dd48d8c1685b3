// The installer's service verbs. Each one is silent: a failure leaves the
// system as it was and is not reported.
#pragma once
#include <string>

#include "installer/ServiceUnits.h"

namespace bootstrapper {

using installer::kAgentProgram;
using installer::kBootstrapperProgram;
using installer::kServiceName;
inline constexpr const char* kDisplayName = "QuorlaneAgent";

// Installs the unit running "<folder>QuorlaneAgent" with `agentVerb`
// ("-service" or "-svc"), enabled, with the failure policy; nothing when the
// unit is there already (the package's included: it is only enabled).
void Install(const std::string& folder, const std::string& agentVerb);
void Start();
// Asks the service to stop and waits, polling every 250 ms, until it has.
void Stop();
// Deletes the unit and its failure policy without stopping the service.
void Remove();
// The failure action: counts the restart in the registry, sets the failure
// policy again (with this program's folder; a packaged policy stays as the
// package made it) and starts the service.
void Restart();

}  // namespace bootstrapper
