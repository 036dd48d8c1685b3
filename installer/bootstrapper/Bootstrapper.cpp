#include "installer/bootstrapper/Bootstrapper.h"

#include <memory>

#include "agent/foundation/RegistryKeys.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service_failure_policy.h"
#include "platform/service_manager.h"

namespace bootstrapper {

namespace svc = platform::service;

namespace {

constexpr std::uint32_t kStopPollMs = 250;
// systemd kills a service that outlives its stop timeout, so the state does
// change; the bound only keeps a wedged manager from holding the installer.
constexpr std::uint32_t kStopWaitLimitMs = 5 * 60 * 1000;

std::unique_ptr<svc::ServiceManager> OpenManager() {
  std::uint32_t error = 0;
  std::string why;
  return svc::ServiceManager::Open(&error, &why);
}

// The manager and the unit, or null when either cannot be had.
std::unique_ptr<svc::ServiceManager> OpenService() {
  auto manager = OpenManager();
  if (manager && !svc::UnitFileExists(kServiceName)) manager.reset();
  return manager;
}

void SetFailurePolicy(svc::ServiceManager& manager, const std::string& folder) {
  if (svc::UnitIsPackaged(kServiceName)) return;
  if (svc::WriteFailurePolicy(kServiceName, installer::AgentFailurePolicy(folder)) == 0) manager.Reload();
}

void CountRestart() {
  // Only an existing store and key: the bootstrapper never creates them.
  if (!platform::paths::FileExists(platform::paths::RegistryDatabase())) return;
  platform::Registry registry(platform::paths::RegistryDatabase());
  if (registry.KeyExists(platform::RegRoot::LocalMachine, kAgentKey) != 0) return;
  const std::uint32_t one = 1;
  registry.SetValue(platform::RegRoot::LocalMachine, kAgentKey, "ServiceRestart", platform::RegType::Dword, &one,
                    sizeof one);
}

}  // namespace

void Install(const std::string& folder, const std::string& agentVerb) {
  auto manager = OpenManager();
  if (!manager) return;
  if (svc::UnitIsPackaged(kServiceName)) {
    manager->Enable(kServiceName);
    return;
  }
  if (svc::UnitFileExists(kServiceName)) return;
  const std::string programFolder = platform::paths::WithSlash(folder);
  if (svc::WriteUnitFile(kServiceName, installer::AgentUnit(kDisplayName, programFolder, agentVerb)) != 0) return;
  manager->Reload();
  manager->Enable(kServiceName);
  SetFailurePolicy(*manager, programFolder);
}

void Start() {
  if (auto manager = OpenService()) manager->Start(kServiceName);
}

void Stop() {
  auto manager = OpenService();
  if (!manager || manager->Stop(kServiceName) != 0) return;
  std::uint32_t state = svc::kStopPending;
  for (std::uint32_t waited = 0; waited < kStopWaitLimitMs; waited += kStopPollMs) {
    if (manager->Query(kServiceName, &state) != 0 || state == svc::kStopped) return;
    platform::SleepMs(kStopPollMs);
  }
}

void Remove() {
  auto manager = OpenService();
  if (!manager) return;
  manager->Disable(kServiceName);
  svc::DeleteUnitFile(kServiceName);
  // A failure action still waiting would only start a service that is gone.
  manager->Stop(svc::FailureHelperName(kServiceName));
  svc::DeleteFailurePolicy(kServiceName);
  manager->Reload();
}

void Restart() {
  auto manager = OpenService();
  if (!manager) return;
  CountRestart();
  SetFailurePolicy(*manager, platform::paths::ProgramFolder());
  manager->Start(kServiceName);
}

}  // namespace bootstrapper
