// Build tool: writes the agent service's units for the package, with the
// text the install verbs write, into <folder>:
//   quorlane_svc.service, quorlane_svc.service.d/failure-policy.conf,
//   quorlane_svc-failure.service
// Usage: quorlane-unit-files <folder> <program folder>
#include <cstdio>
#include <string>

#include "installer/ServiceUnits.h"
#include "platform/file_io.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <program folder>\n", argv[0]);
    return 2;
  }
  namespace svc = platform::service;
  const std::string folder = platform::paths::WithSlash(argv[1]);
  const std::string programFolder = platform::paths::WithSlash(argv[2]);
  const std::string name = installer::kServiceName;
  const std::pair<std::string, std::string> files[] = {
      {svc::UnitName(name), svc::UnitFileText(installer::AgentUnit("QuorlaneAgent", programFolder, "-service"))},
      {svc::UnitName(name) + ".d/failure-policy.conf", svc::FailureDropInText(name)},
      {svc::UnitName(svc::FailureHelperName(name)),
       svc::FailureHelperUnitText(name, installer::AgentFailurePolicy(programFolder))},
  };
  for (const auto& [file, text] : files) {
    const std::string path = folder + file;
    if (!platform::paths::CreateFolders(path.substr(0, path.rfind('/')), 0755) ||
        !platform::WriteFileAtomically(path, text)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
