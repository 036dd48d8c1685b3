// The operator's web services as the lab plays them: results, uptime,
// environment and failure-report posts, gateway detection, configuration and
// software update downloads, the signed pages, and the lab's control endpoints.
#pragma once
#include <httplib.h>

#include <string>

#include "lab/webservices/FaultSwitches.h"
#include "lab/webservices/GatewaySettings.h"
#include "lab/webservices/LabOptions.h"
#include "lab/webservices/LabStore.h"

struct LabState {
  LabState(const LabOptions& labOptions, std::string sharedSalt)
      : options(labOptions),
        salt(std::move(sharedSalt)),
        gateway(labOptions.isp, labOptions.country, labOptions.profile, labOptions.firstAgentId) {}

  LabOptions options;
  std::string salt;
  LabStore store;
  FaultSwitches faults;
  GatewaySettings gateway;
};

void RegisterServices(httplib::Server& server, LabState& state);
