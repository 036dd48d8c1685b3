// A throw-away machine for tests: systemd booted as PID 1 of new PID, mount
// and network namespaces on an overlay of the root file system, with the
// system bus, journald and logind and nothing else. Everything it writes
// lands in a tmpfs upper layer and goes with it, except the folders bound in
// from the host. Powered off (then killed by pid) when the object goes.
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/Process.h"

namespace testsupport {

// Why this machine cannot boot one ("" when it can): root, unshare, nsenter,
// systemd, the bus daemon and logind are needed.
std::string SystemdMachineMissing();

class SystemdMachine {
 public:
  // Host folder bound over a folder of the machine (created there when missing).
  using Bind = std::pair<std::string, std::string>;

  explicit SystemdMachine(const std::vector<Bind>& binds = {});
  ~SystemdMachine();
  SystemdMachine(const SystemdMachine&) = delete;
  SystemdMachine& operator=(const SystemdMachine&) = delete;

  // True once the system reported running (or degraded); otherwise Why() says what failed.
  bool Booted() const { return booted_; }
  const std::string& Why() const { return why_; }
  // The machine's PID 1 as the host sees it.
  pid_t InitPid() const { return initPid_; }

  // Runs a command inside the machine with a clean environment.
  ProcessResult Exec(const std::vector<std::string>& argv, int timeoutMs = 30000);
  ProcessResult Shell(const std::string& script, int timeoutMs = 30000);
  // Polls `done` every 200 ms for at most timeoutMs.
  static bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

  // Powers the machine off and waits for it to go (bounded; then killed).
  void PowerOff();
  // The host's /tmp kept the file put there before the boot.
  bool HostTmpUntouched() const;

 private:
  std::string folder_;
  std::string sentinel_;
  std::unique_ptr<Child> unshare_;
  pid_t initPid_ = -1;
  int lockFd_ = -1;  // the host-wide lock held while this machine lives
  bool booted_ = false;
  std::string why_;
};

}  // namespace testsupport
