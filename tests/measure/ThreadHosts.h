// Host names for one thread of a test: names that resolve inside a namespace
// chain (to both of its families) without touching the machine's own files.
#pragma once
#include <cstdint>
#include <string>

class CTestModule;

namespace measuretest {

class NetChain;

// The calling thread enters a mount namespace of its own in which `hostsFile`
// stands in for /etc/hosts; threads it starts later (the resolver threads of
// libcurl and of the speed-test library) see the same. Empty on success, else
// why not. Call it on a thread that ends with the test (NetChain::RunInside).
std::string UseHostsFileOnThisThread(const std::string& hostsFile);

// Runs the module's configured instances through a test framework on a thread
// of the chain's client, with `hosts` (lines of a hosts file, written to
// `hostsFile`) as its names. Empty on success, else why not.
std::string RunModuleInClient(const NetChain& chain, const std::string& hostsFile, const std::string& hosts,
                              CTestModule& module, std::uint64_t* sent, std::uint64_t* received);

}  // namespace measuretest
