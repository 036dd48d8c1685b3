// Host names for one thread of a test: names that resolve inside a namespace
// chain (to both of its families) without touching the machine's own files.
#pragma once
#include <string>

namespace measuretest {

// The calling thread enters a mount namespace of its own in which `hostsFile`
// stands in for /etc/hosts; threads it starts later (the resolver threads of
// libcurl and of the speed-test library) see the same. Empty on success, else
// why not. Call it on a thread that ends with the test (NetChain::RunInside).
std::string UseHostsFileOnThisThread(const std::string& hostsFile);

}  // namespace measuretest
