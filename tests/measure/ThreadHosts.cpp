#include "ThreadHosts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "NetChain.h"
#include "agent/measure/CTestFramework.h"
#include "support/TempRoot.h"

namespace measuretest {

std::string UseHostsFileOnThisThread(const std::string& hostsFile) {
  // A thread may take a mount namespace of its own: it also unshares its file
  // system information, so nothing else in the process is affected.
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Private, so that the bind below never reaches the machine's own mounts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  if (mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind ") + hostsFile + ": " + std::strerror(errno);
  return {};
}

std::string RunModuleInClient(const NetChain& chain, const std::string& hostsFile, const std::string& hosts,
                              CTestModule& module, std::uint64_t* sent, std::uint64_t* received) {
  if (!testsupport::WriteFile(hostsFile, hosts)) return "cannot write " + hostsFile;
  std::string failure = "not run";
  const bool entered = chain.RunInside("client", [&] {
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
