/*
 * Writes a hosts file, binds it over /etc/hosts for the client's thread alone, then drives one
 * module through a test framework on that same thread.
 */
#include "ThreadHosts.h"

#include "NetChain.h"
#include "agent/measure/CTestFramework.h"
#include "support/TempRoot.h"

namespace measuretest {

std::string UseHostsFileOnThisThread(const std::string& hostsFile) { return BindFileOnThisThread(hostsFile, "/etc/hosts"); }

std::string RunModuleInClient(const NetChain& chain, const std::string& hostsFile, const std::string& hosts,
                              CTestModule& module, std::uint64_t* sent, std::uint64_t* received) {
  if (!testsupport::WriteFile(hostsFile, hosts)) return "cannot write " + hostsFile;
  std::string failure = "not run";
  const bool entered = chain.RunInside("client", [&] {
    // The bind comes before the framework starts, because threads started earlier would keep the
    // machine's own names; a failed bind runs nothing.
    failure = UseHostsFileOnThisThread(hostsFile);
    if (!failure.empty()) return;
    module.Select(1);
    CTestFramework framework;
    framework.Register(&module);
    bool allDone = false;
    framework.RunTests("", sent, received, &allDone);
  });
  return entered ? failure : "cannot enter the client's namespace";
}

}  // namespace measuretest
