// The library's exports in network namespaces made here: a wired veth link
// with and without a default route, a namespace with only loopback, and an
// IPv6-only chain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "NetChain.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {



bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::Run(argv, {}, 10000).exitCode == 0;
}

// Namespaces named "q9-ifs-<pid>-<what>", deleted again whatever the test did.
class Namespaces {
 public:
  ~Namespaces() {
    for (const std::string& name : made_) Ip({"netns", "delete", name});
  }
  std::string Make(const std::string& what) {
    std::string name = "q9-ifs-" + std::to_string(getpid()) + "-" + what;
    Ip({"netns", "delete", name});  // left over from a killed run
    if (!Ip({"netns", "add", name})) return "";
    made_.push_back(name);
    return name;
  }

 private:
  std::vector<std::string> made_;
};

// "key=value" lines of the probe, in order; a repeated key gets "#2" and so on.
std::map<std::string, std::string> Lines(const std::string& out) {
  std::map<std::string, std::string> values;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    for (int n = 2; values.count(key); ++n) key = line.substr(0, eq) + "#" + std::to_string(n);
    values[key] = line.substr(eq + 1);
  }
  return values;
}

class IfaceScopeNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (testsupport::Run({"ip", "netns", "list"}, {}, 10000).exitCode != 0) GTEST_SKIP() << "no 'ip netns' on this machine";
  }

  // A namespace whose eth0 (10.99.0.1/24) is one end of a veth pair; the
  // other end sits in a second namespace.
  std::string MakeWired(bool defaultRoute) {
    std::string inner = spaces.Make(defaultRoute ? "wired" : "noroute");
    std::string peer = spaces.Make(defaultRoute ? "wpeer" : "npeer");
    if (inner.empty() || peer.empty()) return "";
    bool ok = Ip({"-n", inner, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1", "netns", peer}) &&
              Ip({"-n", inner, "addr", "add", "10.99.0.1/24", "dev", "eth0"}) &&
              Ip({"-n", inner, "link", "set", "eth0", "up"}) && Ip({"-n", peer, "link", "set", "eth1", "up"});
    if (ok && defaultRoute) ok = Ip({"-n", inner, "route", "add", "default", "via", "10.99.0.2"});
    return ok ? inner : "";
  }

  std::map<std::string, std::string> Probe(const std::string& space, const std::vector<std::string>& steps) {
    std::vector<std::string> argv{"ip", "netns", "exec", space, std::string(QUORLANE_BIN_DIR) + "/ifacescope_probe"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    auto result = testsupport::Run(argv, {"TMPDIR=" + root.path(), "QUORLANE_ROOT=" + root.path()}, 20000);
    EXPECT_EQ(0, result.exitCode) << result.err;
    return Lines(result.out);
  }

  testsupport::TempRoot root;
  Namespaces spaces;
};

TEST_F(IfaceScopeNamespaceTest, WiredLinkWithDefaultRouteThenUninitialise) {
  ASSERT_TRUE(testsupport::WriteFile(root.Join("etc/resolv.conf"),
                                     "# fixture\nsearch lab\nnameserver ::1\nnameserver 10.99.0.53\n"
                                     "garbage line \x01\x02\nnameserver\nnameserver 10.99.0.54\n"
                                     "nameserver 10.99.0.55\n"));
  std::string space = MakeWired(true);
  ASSERT_FALSE(space.empty());

  auto v = Probe(space, {"init", "show", "uninit", "show"});
  EXPECT_EQ("", v["result"]);
  EXPECT_EQ("eth0", v["name"]);
  EXPECT_EQ("Ethernet", v["type"]);
  EXPECT_EQ("10.99.0.1", v["ip"]);
  EXPECT_EQ("10.99.0.53", v["dns1"]);
  EXPECT_EQ("10.99.0.54", v["dns2"]);
  // veth says 10000 Mbit/s: beyond an int, which saturates.
  EXPECT_EQ("10000000000", v["speed64"]);
  EXPECT_EQ("2147483647", v["speed"]);
  for (const char* key : {"name#2", "type#2", "ip#2", "dns1#2", "dns2#2"}) EXPECT_EQ("", v[key]) << key;
  EXPECT_EQ("0", v["speed#2"]);
  EXPECT_EQ("0", v["speed64#2"]);

  std::string trace = testsupport::ReadFile(root.Join("IfaceScope.log"));
  EXPECT_NE(std::string::npos, trace.find("Best interface is: eth0\nNIC IP: 10.99.0.1\n")) << trace;
  EXPECT_NE(std::string::npos, trace.find("Interface is non-RAS: 'eth0', 'Ethernet', 6\nSuccess!\n")) << trace;

  // While systemd-resolved runs, its list of upstream servers is the one
  // (/etc/resolv.conf then names only its local stub).
  ASSERT_TRUE(testsupport::WriteFile(root.Join("run/systemd/resolve/resolv.conf"), "nameserver 10.99.0.77\n"));
  v = Probe(space, {"init", "show"});
  EXPECT_EQ("10.99.0.77", v["dns1"]);
  EXPECT_EQ("", v["dns2"]);
}

TEST_F(IfaceScopeNamespaceTest, NoDefaultRouteAndOnlyLoopback) {
  std::string noRoute = MakeWired(false);
  ASSERT_FALSE(noRoute.empty());
  std::string bare = spaces.Make("bare");
  ASSERT_FALSE(bare.empty());
  ASSERT_TRUE(Ip({"-n", bare, "link", "set", "lo", "up"}));

  auto v = Probe(noRoute, {"init", "show"});
  EXPECT_EQ("No suitable Internet interface found", v["result"]);
  EXPECT_EQ("", v["name"]);
  EXPECT_EQ("NICS found\nNo best route interface found\n", testsupport::ReadFile(root.Join("IfaceScope.log")));

  v = Probe(bare, {"init"});
  EXPECT_EQ("No connected Network Adapters found", v["result"]);
  EXPECT_EQ("No NIC's found", testsupport::ReadFile(root.Join("IfaceScope.log")));
}

// An IPv6-only chain: no IPv4 interface at all, so the IPv4 result is the
// usual failure while the IPv6 getters name the client's link and address.
TEST_F(IfaceScopeNamespaceTest, IPv6OnlyChain) {
  // --net 10.B gives the IPv6 prefix fdB: B must stay below 100 to make a hex group.
  measuretest::NetChain chain("q10a29xi", {"--family", "6", "--net", "10.29"});
  SKIP_WITHOUT_CHAIN(chain);
  ASSERT_TRUE(testsupport::WriteFile(root.Join("etc/resolv.conf"),
                                     "nameserver 10.231.0.53\nnameserver fe80::53%q10a29xil0a\n"
                                     "nameserver fd29:1::2\nnameserver fd29:1::3\n"));
  auto v = Probe(chain.Namespace("client"), {"init", "show", "show6", "uninit", "show6"});
  EXPECT_EQ("No suitable Internet interface found", v["result"]);
  EXPECT_EQ("", v["name"]);
  EXPECT_EQ("", v["ip"]);
  EXPECT_EQ("q10a29xil0a", v["name6"]);
  EXPECT_EQ(chain.Address6("client"), v["ip6"]);
  EXPECT_EQ("fd29::1", v["ip6"]);
  EXPECT_EQ("fe80::53%q10a29xil0a", v["dns6_1"]);
  EXPECT_EQ("fd29:1::2", v["dns6_2"]);
  for (const char* key : {"name6#2", "ip6#2", "dns6_1#2", "dns6_2#2"}) EXPECT_EQ("", v[key]) << key;
  // The IPv4 trace is what it always was on a line without IPv4.
  EXPECT_EQ("NICS found\nNo best route interface found\n", testsupport::ReadFile(root.Join("IfaceScope.log")));

  // The router has routes to the chain's links but no default route: the
  // documentation address is unreachable, the server's link is not.
  v = Probe(chain.Namespace("router1"), {"init", "show6", "probe6=10.231.1.2", "probe6=" + chain.Address6("server"),
                                         "init", "show6"});
  EXPECT_EQ("", v["name6"]);
  EXPECT_EQ("", v["dns6_1"]);
  EXPECT_EQ("0", v["probe6"]);
  EXPECT_EQ("1", v["probe6#2"]);
  EXPECT_EQ("q10a29xil1a", v["name6#2"]);
  EXPECT_EQ("fd29:1::1", v["ip6#2"]);
}

}  // namespace
