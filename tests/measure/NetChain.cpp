/*
 * Builds a chain of network namespaces by running a bash script, keeps the names and addresses the
 * script prints, and lets a test run code or commands inside one of them. The constructor reports
 * trouble through failure_, and the look-ups by role give empty strings when no chain was built.
 * Code of this process enters on a short-lived thread, while Exec starts a separate process.
 */
#include "NetChain.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sstream>
#include <thread>

#include "support/Process.h"

namespace measuretest {

std::string NetChain::NetchainScript() { return std::string(QUORLANE_SOURCE_DIR) + "/lab/linkdelay/netchain"; }
std::string NetChain::LinkdelayBinary() { return std::string(QUORLANE_BIN_DIR) + "/linkdelay"; }

NetChain::NetChain(std::string prefix, const std::vector<std::string>& options) : prefix_(std::move(prefix)) {
  if (geteuid() != 0) {
    failure_ = "needs root";
    return;
  }
  // `prefix` has been moved from by now, so the member is what must be passed.
  std::vector<std::string> argv{"bash", NetchainScript(), "up", prefix_, "--linkdelay", LinkdelayBinary()};
  argv.insert(argv.end(), options.begin(), options.end());
  testsupport::ProcessResult result = testsupport::Run(argv, {}, 60000);
  if (result.exitCode != 0) {
    failure_ = "netchain up failed: " + result.err;
    return;
  }
  // "<role> <namespace> <address> [<address6>]": a dual-stack chain adds the IPv6 address.
  std::istringstream lines(result.out);
  for (std::string text; std::getline(lines, text);) {
    std::istringstream fields(text);
    std::string role, ns, address, address6;
    // A line with fewer than three fields is passed over. A missing fourth field leaves address6
    // empty, which Address6 relies on.
    if (fields >> role >> ns >> address) {
      fields >> address6;
      nodes_.push_back({role, ns, address, address6});
    }
  }
}

// Runs whether or not "up" succeeded; the prefix alone names the chain, so nodes_ is not needed.
NetChain::~NetChain() { testsupport::Run({"bash", NetchainScript(), "down", prefix_}, {}, 60000); }

std::string NetChain::Namespace(const std::string& role) const {
  for (const auto& node : nodes_) {
    if (node[0] == role) return node[1];
  }
  return {};
}

std::string NetChain::Address(const std::string& role) const {
  for (const auto& node : nodes_) {
    if (node[0] == role) return node[2];
  }
  return {};
}

std::string NetChain::Address6(const std::string& role) const {
  for (const auto& node : nodes_) {
    // On an IPv6-only chain the address stands in the third field, so one with a colon is taken
    // when the fourth is empty. On an IPv4 chain the result is empty.
    if (node[0] == role) return node[3].empty() && node[2].find(':') != std::string::npos ? node[2] : node[3];
  }
  return {};
}

bool NetChain::RunInside(const std::string& role, const std::function<void()>& body) const {
  const std::string path = "/var/run/netns/" + Namespace(role);
  bool entered = false;
  // The network namespace belongs to the thread: a fresh thread enters it and ends with it.
  std::thread inside([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) body();
  });
  // The join lets the thread use `entered`, `path` and the caller's body by reference.
  inside.join();
  return entered;
}

std::string BindFileOnThisThread(const std::string& file, const std::string& target) {
  // A thread may take a mount namespace of its own: it also unshares its file
  // system information, so nothing else in the process is affected.
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Private, so that the bind below never reaches the machine's own mounts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind ") + file + ": " + std::strerror(errno);
  return {};
}

bool NetChain::RunWithResolver(const std::string& role, const std::string& resolvConf, bool* mounted,
                               const std::function<void()>& body) const {
  *mounted = false;
  // True says only that the namespace was entered; *mounted tells the caller whether body ran.
  return RunInside(role, [&] {
    *mounted = BindFileOnThisThread(resolvConf, "/etc/resolv.conf").empty();
    if (*mounted) body();
  });
}

bool NetChain::Exec(const std::string& role, const std::vector<std::string>& command) const {
  std::vector<std::string> argv{"ip", "netns", "exec", Namespace(role)};
  argv.insert(argv.end(), command.begin(), command.end());
  return testsupport::Run(argv, {}, 30000).exitCode == 0;
}

}  // namespace measuretest
