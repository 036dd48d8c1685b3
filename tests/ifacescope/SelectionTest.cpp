// The selection rules over recorded system views: what a PPP link, a wired
// and a wireless card report, what a failed run leaves in the snapshot, and
// the IPv6 interface of IPv6-only, dual-stack and IPv4-only systems.
#include <gtest/gtest.h>
#include <net/if_arp.h>

#include <map>
#include <string>
#include <vector>

#include "Snapshot.h"

namespace {

using ifacescope::AdapterRecord;
using ifacescope::Snapshot;

// Feeds recorded adapters, routes, speeds and DNS lists to the selection rules, so that each
// outcome can be checked without touching the machine's own network. A test fills the fields of
// the fake system view, Select() runs the IPv4 selection on it and gathers the trace, and the
// resulting Snapshot is compared with what is expected. The IPv6 selection is a separate call on
// the same view and snapshot. A snapshot outlives a single run, and several tests depend on that
// to tell which values a later run keeps, replaces or clears.
class RecordedSystem : public ifacescope::SystemView {
 public:
  std::vector<AdapterRecord> adapters;
  bool routed = true;
  unsigned bestIndex = 0;
  bool routed6 = false;  // the route to an IPv6 destination
  unsigned bestIndex6 = 0;
  // Kept apart from askedRouteTo, so a test can check both destinations after both selections have
  // run.
  std::string askedRouteTo6;
  std::map<std::string, std::int64_t> speeds;
  // Upper case by default, so the trace test, which leaves it alone, also needs the type to be
  // matched in any case to get "Dialup Modem".
  std::string pppType = "MODEM";
  bool dnsReadable = true;
  std::vector<std::string> dns;
  std::string askedRouteTo;

  std::vector<AdapterRecord> ListAdapters() override { return adapters; }
  bool BestInterface(const std::string& destination, unsigned* index) override {
    if (destination.find(':') != std::string::npos) {
      askedRouteTo6 = destination;
      *index = bestIndex6;
      return routed6;
    }
    askedRouteTo = destination;
    *index = bestIndex;
    return routed;
  }
  // A name without an entry stands for an unknown speed: the call fails and leaves *bps as it was.
  bool LinkSpeedBps(const std::string& name, std::int64_t* bps) override {
    auto it = speeds.find(name);
    if (it == speeds.end()) return false;
    *bps = it->second;
    return true;
  }
  // The link's name is ignored, which is enough as long as a case lists no more than one PPP link.
  std::string PppDeviceType(const std::string&) override { return pppType; }
  bool DnsServers(std::vector<std::string>* servers) override {
    *servers = dns;
    return dnsReadable;
  }
};

// The defaults describe a wired card without an IPv6 address; an empty string means the adapter
// has no address of that family.
AdapterRecord Card(const char* name, unsigned index, const char* ip, unsigned short hw = ARPHRD_ETHER,
                   bool wireless = false, const char* ipv6 = "") {
  return AdapterRecord{name, index, ip, hw, wireless, ipv6};
}

// Returns the selection's result text, which is empty on success. The trace is replaced rather
// than appended to, so a string reused over several runs holds the last run only.
std::string Select(RecordedSystem& system, Snapshot* snapshot, std::string* trace = nullptr) {
  std::string lines;
  std::string result = ifacescope::RunSelection(system, "198.51.100.1", snapshot,
                                                [&lines](const std::string& text) { lines += text; });
  if (trace) *trace = lines;
  return result;
}

// A PPP link is named after its reported type even where the speed might suggest another: ISDN at
// 64000 bit/s stays "ISDN", while "modem" at 56000 becomes "Dialup Modem". The 2500000000 case
// exceeds the largest 32-bit int, 2147483647, so the speed has to stay 64 bits wide throughout.
TEST(IfaceScopeSelection, DeviceKindFollowsLinkTypeNotSpeed) {
  struct Case {
    const char* what;
    std::vector<AdapterRecord> adapters;
    unsigned best;
    std::int64_t speed;  // of the chosen link; -1: unknown
    const char* pppType;
    const char* name;
    const char* type;
    const char* ip;
  } const cases[] = {
      {"PPPoE link over a card", {Card("eth0", 2, "192.168.1.5"), Card("ppp0", 7, "81.2.3.4", ARPHRD_PPP)}, 7,
       2000000, "PPPoE", "ppp0", "Broadband Modem", "81.2.3.4"},
      {"56k modem, type in any case", {Card("ppp0", 3, "81.2.3.9", ARPHRD_PPP)}, 3, 56000, "modem", "ppp0",
       "Dialup Modem", "81.2.3.9"},
      {"slow link of another kind keeps its type", {Card("ppp1", 3, "81.2.3.9", ARPHRD_PPP)}, 3, 64000, "ISDN",
       "ppp1", "ISDN", "81.2.3.9"},
      {"wired card at 100 Mbit/s", {Card("eth0", 2, "10.0.0.2")}, 2, 100000000, "", "eth0", "Ethernet", "10.0.0.2"},
      {"wired card at 2.5 Gbit/s", {Card("enp3s0", 2, "10.0.0.2")}, 2, 2500000000LL, "", "enp3s0", "Ethernet",
       "10.0.0.2"},
      {"wired card of unknown speed", {Card("eth0", 2, "10.0.0.2")}, 2, -1, "", "eth0", "Ethernet", "10.0.0.2"},
      {"wireless card at 54 Mbit/s", {Card("eth0", 2, "10.0.0.3"), Card("wlan0", 4, "10.0.0.9", ARPHRD_ETHER, true)},
       4, 54000000, "", "wlan0", "Wireless Ethernet", "10.0.0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedSystem system;
    system.adapters = c.adapters;
    system.bestIndex = c.best;
    system.pppType = c.pppType;
    // For -1 no entry is made, LinkSpeedBps() then fails, and the snapshot is expected to hold 0.
    if (c.speed >= 0) system.speeds[c.name] = c.speed;
    Snapshot snapshot;
    EXPECT_EQ("", Select(system, &snapshot));
    EXPECT_EQ(c.name, snapshot.deviceName);
    EXPECT_EQ(c.type, snapshot.deviceType);
    EXPECT_EQ(c.ip, snapshot.deviceIp);
    EXPECT_EQ(c.speed < 0 ? 0 : c.speed, snapshot.speedBps);
    EXPECT_EQ("198.51.100.1", system.askedRouteTo);
  }
}

TEST(IfaceScopeSelection, TraceOfACardAndOfAPppLink) {
  RecordedSystem system;
  system.adapters = {Card("eth0", 2, "10.0.0.2")};
  system.bestIndex = 2;
  Snapshot snapshot;
  std::string trace;
  ASSERT_EQ("", Select(system, &snapshot, &trace));
  // Compared as a whole, so the order of the steps counts too. No speed was recorded for eth0,
  // hence the "(zero!)" line.
  EXPECT_EQ(
      "NICS found\nBest interface present\nAdapter found: eth0\nBest interface matched\nFound a NIC: eth0\n"
      "Best interface is: eth0\nNIC IP: 10.0.0.2\nNo RAS devices found (0)\nDetected NIC speed (zero!)\n"
      "Interface is non-RAS: 'eth0', 'Ethernet', 6\nSuccess!\n",
      trace);

  system.adapters = {Card("ppp0", 5, "81.2.3.4", ARPHRD_PPP)};
  system.bestIndex = 5;
  system.speeds["ppp0"] = 56000;
  ASSERT_EQ("", Select(system, &snapshot, &trace));
  EXPECT_NE(std::string::npos, trace.find("IP matching for RAS<->NIC. Found: 81.2.3.4\nIP Match!\n"
                                          "Interface is a RAS device: ppp0 [Dialup Modem]\nSuccess!\n"))
      << trace;
}

TEST(IfaceScopeSelection, FailuresKeepThePreviousSnapshot) {
  RecordedSystem system;
  system.adapters = {Card("eth0", 2, "10.0.0.2")};
  system.bestIndex = 2;
  system.speeds["eth0"] = 1000000000;
  system.dns = {"10.0.0.53", "10.0.0.54"};
  Snapshot snapshot;
  ASSERT_EQ("", Select(system, &snapshot));
  // A copy of the good run. The cases below share one snapshot, so a failure that wrote to it
  // would show up against this copy.
  const Snapshot before = snapshot;

  struct Case {
    const char* what;
    void (*spoil)(RecordedSystem&);
    const char* result;
    const char* traceEnd;
  } const cases[] = {
      {"no adapters", [](RecordedSystem& s) { s.adapters.clear(); }, ifacescope::kNoAdapters, "No NIC's found"},
      {"no route", [](RecordedSystem& s) { s.routed = false; }, ifacescope::kNoRoute,
       "No best route interface found\n"},
      {"best interface vanished from the list", [](RecordedSystem& s) { s.bestIndex = 9; }, ifacescope::kNoMatch,
       "No interface match or Adapter Name is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case spoils its own copy; otherwise the cleared adapter list of the first case would
    // decide the later ones as well.
    RecordedSystem spoilt = system;
    c.spoil(spoilt);
    std::string trace;
    EXPECT_EQ(c.result, Select(spoilt, &snapshot, &trace));
    // The length is checked first: with a trace shorter than the expected ending the unsigned
    // subtraction would wrap, and compare() would throw instead of failing the expectation.
    EXPECT_TRUE(trace.size() >= std::string(c.traceEnd).size() &&
                trace.compare(trace.size() - std::string(c.traceEnd).size(), std::string::npos, c.traceEnd) == 0)
        << trace;
    EXPECT_EQ(before.deviceName, snapshot.deviceName);
    EXPECT_EQ(before.deviceType, snapshot.deviceType);
    EXPECT_EQ(before.deviceIp, snapshot.deviceIp);
    EXPECT_EQ(before.speedBps, snapshot.speedBps);
    EXPECT_EQ(before.dns1, snapshot.dns1);
  }
}

// The three steps share one snapshot: two of three servers are taken, an unreadable resolver
// leaves them in place, and a readable list with a single server empties the second slot.
TEST(IfaceScopeSelection, DnsServersFromTheResolverOrKeptWhenUnreadable) {
  RecordedSystem system;
  system.adapters = {Card("eth0", 2, "10.0.0.2")};
  system.bestIndex = 2;
  system.dns = {"10.0.0.53", "10.0.0.54", "10.0.0.55"};
  Snapshot snapshot;
  ASSERT_EQ("", Select(system, &snapshot));
  EXPECT_EQ("10.0.0.53", snapshot.dns1);
  EXPECT_EQ("10.0.0.54", snapshot.dns2);

  system.dnsReadable = false;
  ASSERT_EQ("", Select(system, &snapshot));
  EXPECT_EQ("10.0.0.53", snapshot.dns1);
  EXPECT_EQ("10.0.0.54", snapshot.dns2);

  // One server now: a second one from another network must not linger.
  system.dnsReadable = true;
  system.dns = {"192.168.7.1"};
  ASSERT_EQ("", Select(system, &snapshot));
  EXPECT_EQ("192.168.7.1", snapshot.dns1);
  EXPECT_EQ("", snapshot.dns2);
}

// IPv6 beside IPv4: each family's interface from its own route, and each
// family's DNS servers from the one resolver list.
TEST(IfaceScopeSelection, IPv6InterfaceAddressAndServers) {
  // The families alternate, so each has to pick its own in list order: IPv4 gets the second and
  // fourth entries, IPv6 the first and third, with the zone "%eth0" kept. "fd00::54" is a third
  // IPv6 server and finds no slot.
  const std::vector<std::string> mixedDns{"fd00::53", "10.0.0.53", "fe80::1%eth0", "10.0.0.54", "fd00::54"};
  struct Case {
    const char* what;
    std::vector<AdapterRecord> adapters;
    bool routed, routed6;
    unsigned best, best6;
    std::vector<std::string> dns;
    const char* result;  // of the IPv4 selection
    const char* name, *ip, *dns1, *dns2;
    // What SelectIPv6() returns: false without an IPv6 route or when the routed interface is not
    // listed. It is true for a listed interface without a usable address, where ip6 stays empty
    // but the servers are still filled in.
    bool found6;
    // All empty when found6 is false, even if the resolver list holds IPv6 servers. In the tunnel
    // case best6 is 9, so tun6 is named, and the only IPv6 server leaves dns6_2 empty.
    const char* name6, *ip6, *dns6_1, *dns6_2;
  } const cases[] = {
      {"IPv6 only: no IPv4 route, the IPv6 interface all the same",
       {Card("eth0", 2, "", ARPHRD_ETHER, false, "2001:db8:5::7")}, false, true, 0, 2,
       {"2001:db8:5::53", "2001:db8:5::54", "2001:db8:5::55"}, ifacescope::kNoRoute, "", "", "", "", true, "eth0",
       "2001:db8:5::7", "2001:db8:5::53", "2001:db8:5::54"},
      {"dual stack over one card", {Card("eth0", 2, "10.0.0.2", ARPHRD_ETHER, false, "fd00::2")}, true, true, 2, 2,
       mixedDns, "", "eth0", "10.0.0.2", "10.0.0.53", "10.0.0.54", true, "eth0", "fd00::2", "fd00::53",
       "fe80::1%eth0"},
      {"IPv6 through a tunnel, IPv4 through the card",
       {Card("eth0", 2, "10.0.0.2"), Card("tun6", 9, "", ARPHRD_TUNNEL, false, "2001:db8:9::2")}, true, true, 2, 9,
       {"2001:db8:9::53", "10.0.0.53"}, "", "eth0", "10.0.0.2", "10.0.0.53", "", true, "tun6", "2001:db8:9::2",
       "2001:db8:9::53", ""},
      {"IPv4 only: no IPv6 route, so no IPv6 servers either", {Card("eth0", 2, "10.0.0.2")}, true, false, 2, 0,
       mixedDns, "", "eth0", "10.0.0.2", "10.0.0.53", "10.0.0.54", false, "", "", "", ""},
      {"the IPv6 route's interface is not listed (loopback)", {Card("eth0", 2, "10.0.0.2", ARPHRD_ETHER, false,
       "fd00::2")}, true, true, 2, 1, mixedDns, "", "eth0", "10.0.0.2", "10.0.0.53", "10.0.0.54", false, "", "", "",
       ""},
      {"IPv6 route but only a link-local address", {Card("eth0", 2, "10.0.0.2")}, true, true, 2, 2, mixedDns, "",
       "eth0", "10.0.0.2", "10.0.0.53", "10.0.0.54", true, "eth0", "", "fd00::53", "fe80::1%eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedSystem system;
    system.adapters = c.adapters;
    system.routed = c.routed;
    system.routed6 = c.routed6;
    system.bestIndex = c.best;
    system.bestIndex6 = c.best6;
    system.dns = c.dns;
    // A run on another network before: nothing of its IPv6 side may linger.
    Snapshot snapshot;
    // Filled by hand with values that no case expects, so a field the IPv6 selection fails to
    // overwrite or clear is noticed.
    snapshot.deviceName6 = "old0";
    snapshot.deviceIp6 = "2001:db8:ff::1";
    snapshot.dns6_1 = "2001:db8:ff::53";
    snapshot.dns6_2 = "2001:db8:ff::54";
    EXPECT_EQ(c.result, Select(system, &snapshot));
    // Runs whatever the IPv4 selection returned: in the first case that one ends with kNoRoute,
    // yet the IPv6 interface must be found.
    EXPECT_EQ(c.found6, ifacescope::SelectIPv6(system, "2001:db8::1", &snapshot));
    EXPECT_EQ("2001:db8::1", system.askedRouteTo6);
    EXPECT_EQ("198.51.100.1", system.askedRouteTo);
    // Checked after both selections, so this also shows that the IPv6 run leaves the IPv4 fields
    // alone.
    EXPECT_EQ(c.name, snapshot.deviceName);
    EXPECT_EQ(c.ip, snapshot.deviceIp);
    EXPECT_EQ(c.dns1, snapshot.dns1);
    EXPECT_EQ(c.dns2, snapshot.dns2);
    EXPECT_EQ(c.name6, snapshot.deviceName6);
    EXPECT_EQ(c.ip6, snapshot.deviceIp6);
    EXPECT_EQ(c.dns6_1, snapshot.dns6_1);
    EXPECT_EQ(c.dns6_2, snapshot.dns6_2);
  }
}

}  // namespace
