// A namespace chain built by lab/linkdelay/netchain for one test, removed
// again when the object goes (also when the test failed), and a way to run
// code of this process inside one of its namespaces.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace measuretest {

// The calling thread enters a mount namespace of its own in which `file`
// stands in for `target` (such as /etc/hosts); threads it starts later see
// the same. Empty on success, else why not.
std::string BindFileOnThisThread(const std::string& file, const std::string& target);

class NetChain {
 public:
  // `prefix` must start with the project's test prefix "q10"; `options` go to "netchain up".
  NetChain(std::string prefix, const std::vector<std::string>& options);
  ~NetChain();
  NetChain(const NetChain&) = delete;
  NetChain& operator=(const NetChain&) = delete;

  // Empty when the chain is up; otherwise why not (no root, no namespaces ...).
  const std::string& Failure() const { return failure_; }
  std::string Namespace(const std::string& role) const;  // "client", "router1", "server"
  // The role's address: IPv4, or IPv6 on a chain built with "--family 6".
  std::string Address(const std::string& role) const;
  // The role's IPv6 address ("--family 6" or "dual"); empty on an IPv4 chain.
  std::string Address6(const std::string& role) const;
  // Runs `body` on a thread that entered the role's network namespace; false when it could not enter.
  bool RunInside(const std::string& role, const std::function<void()>& body) const;
  // RunInside with `resolvConf` bind-mounted over /etc/resolv.conf in a mount
  // namespace of that thread (and of the threads it starts), so that the
  // system resolver asks the servers it names. False when it could not enter
  // the namespace; `mounted` false (and `body` not run) when the mounts failed.
  bool RunWithResolver(const std::string& role, const std::string& resolvConf, bool* mounted,
                       const std::function<void()>& body) const;
  // Runs a command inside the role's namespace; true when it exited with 0.
  bool Exec(const std::string& role, const std::vector<std::string>& command) const;

  static std::string NetchainScript();
  static std::string LinkdelayBinary();

 private:
  std::string prefix_;
  std::string failure_;
  std::vector<std::vector<std::string>> nodes_;  // role, namespace, address
};

}  // namespace measuretest

// Skips the test when the chain could not be built.
#define SKIP_WITHOUT_CHAIN(chain) \
  if (!(chain).Failure().empty()) GTEST_SKIP() << "no namespace chain: " << (chain).Failure()
