#include "ThreadHosts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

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

}  // namespace measuretest
