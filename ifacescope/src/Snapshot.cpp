/*
 * Finds the interface that the route to a probe address leaves by and describes it in a Snapshot,
 * once for IPv4 and once for IPv6. RunSelection lists the adapters, asks for the route's interface
 * index, looks that index up in the list and then fills the DNS servers and either the PPP link's
 * or the card's fields. SelectIPv6 makes the same lookup for its own fields, without the PPP step
 * and without trace lines. The system is reached through SystemView alone, and the caller's
 * Snapshot is what carries over from one run to the next.
 */
#include "Snapshot.h"

#include <arpa/inet.h>
#include <net/if_arp.h>

#include <cstdio>
#include <strings.h>

namespace ifacescope {
namespace {

// Interface type numbers of the usual interface table (the trace carries them).
constexpr int kIfTypeOther = 1;
constexpr int kIfTypeEthernet = 6;
constexpr int kIfTypePpp = 23;
constexpr int kIfTypeWireless = 71;
constexpr int kIfTypeTunnel = 131;
// The comparison is strict: a PPP link at exactly 130000 is still named after its device type, one
// at 130001 is broadband.
constexpr std::int64_t kBroadbandAboveBps = 130000;

// Searching backwards from position 0 can only match at the start, so "ppp0" counts by name and
// "myppp" does not.
bool IsPpp(const AdapterRecord& adapter) {
  return adapter.hwType == ARPHRD_PPP || adapter.name.rfind("ppp", 0) == 0;
}

// The wireless flag has to be tested before the switch: a wireless card that reports ARPHRD_ETHER
// would otherwise give 6 instead of 71. The number goes into FillCard's trace line and nowhere
// else.
int InterfaceTypeNumber(const AdapterRecord& adapter) {
  if (IsPpp(adapter)) return kIfTypePpp;
  if (adapter.wireless) return kIfTypeWireless;
  switch (adapter.hwType) {
    case ARPHRD_ETHER: return kIfTypeEthernet;
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE: return kIfTypeTunnel;
    default: return kIfTypeOther;
  }
}

// An unknown, zero or negative speed becomes 0, so callers have one value to test for "not known".
std::int64_t SpeedBps(SystemView& system, const std::string& name) {
  std::int64_t bps = 0;
  if (!system.LinkSpeedBps(name, &bps) || bps <= 0) return 0;
  return bps;
}

// The PPP link whose own address is the card's address; null when none.
const AdapterRecord* FindRasConnection(const std::vector<AdapterRecord>& adapters, const std::string& nicIp,
                                       const TraceSink& trace) {
  // Points into the caller's vector, so the result holds only as long as that vector lives
  // unchanged.
  const AdapterRecord* match = nullptr;
  int links = 0;
  for (const AdapterRecord& adapter : adapters) {
    if (!IsPpp(adapter)) continue;
    ++links;
    if (adapter.ipv4.empty()) {
      trace("Could not retrieve RASPPPIP\n");
      continue;
    }
    trace("IP matching for RAS<->NIC. Found: " + adapter.ipv4 + "\n");
    if (!nicIp.empty() && adapter.ipv4 == nicIp) {
      trace("IP Match!\n");
      // The loop runs on after a match so that the remaining links are traced too; of two links
      // with the same address the later one wins.
      match = &adapter;
    }
  }
  if (links == 0) trace("No RAS devices found (0)\n");
  return match;
}

void FillRas(SystemView& system, const AdapterRecord& link, const std::string& ip, Snapshot* snapshot,
             const TraceSink& trace) {
  snapshot->speedBps = SpeedBps(system, link.name);
  snapshot->deviceName = link.name;
  snapshot->deviceIp = ip;
  std::string rasType = system.PppDeviceType(link.name);
  // Speed is judged before the device: 1000000 bps is "Broadband Modem" even over a serial line,
  // 56000 bps over "modem" is "Dialup Modem", and PPPoE with speed 0 stays "PPPoE".
  if (snapshot->speedBps > kBroadbandAboveBps)
    snapshot->deviceType = "Broadband Modem";
  else if (strcasecmp(rasType.c_str(), "MODEM") == 0)
    snapshot->deviceType = "Dialup Modem";
  else
    snapshot->deviceType = rasType;
  trace("Interface is a RAS device: " + snapshot->deviceName + " [" + snapshot->deviceType + "]\n");
}

// The kernel knows which cards are wireless; the link speed says nothing about it.
void FillCard(SystemView& system, const AdapterRecord& card, Snapshot* snapshot, const TraceSink& trace) {
  std::int64_t speed = SpeedBps(system, card.name);
  trace(speed == 0 ? "Detected NIC speed (zero!)\n" : "Detected NIC speed\n");
  snapshot->deviceName = card.name;
  snapshot->deviceIp = card.ipv4;
  snapshot->speedBps = speed;
  snapshot->deviceType = card.wireless ? "Wireless Ethernet" : "Ethernet";
  // Both texts are cut at 100 bytes, so with the fixed words and the number the line stays below
  // 300.
  char line[300];
  std::snprintf(line, sizeof line, "Interface is non-RAS: '%.100s', '%.100s', %d\n", snapshot->deviceName.c_str(),
                snapshot->deviceType.c_str(), InterfaceTypeNumber(card));
  trace(line);
}

bool IsIPv4(const std::string& text) {
  in_addr parsed{};
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// An IPv6 text, also with the "%interface" of a link-local server.
bool IsIPv6(const std::string& text) {
  in6_addr parsed{};
  // inet_pton does not accept the interface suffix, so "fe80::1%eth0" is tested as "fe80::1".
  // Without a "%", find gives npos and substr keeps the whole text.
  return inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), &parsed) == 1;
}

// The first two servers of one family, in the resolver's order.
void FirstTwo(const std::vector<std::string>& servers, bool (*ofFamily)(const std::string&), std::string* first,
              std::string* second) {
  // Emptiness marks a free slot below, so both must start empty; this also drops old servers when
  // the list has none of this family.
  first->clear();
  second->clear();
  for (const std::string& server : servers) {
    if (!ofFamily(server)) continue;
    if (first->empty())
      *first = server;
    else if (second->empty())
      *second = server;
  }
}

void FillDns(SystemView& system, Snapshot* snapshot) {
  std::vector<std::string> servers;
  if (!system.DnsServers(&servers)) return;  // unreadable: the previous servers stand
  FirstTwo(servers, IsIPv4, &snapshot->dns1, &snapshot->dns2);
}

}  // namespace

std::string RunSelection(SystemView& system, const std::string& probeAddress, Snapshot* snapshot,
                         const TraceSink& trace) {
  std::vector<AdapterRecord> adapters = system.ListAdapters();
  if (adapters.empty()) {
    trace("No NIC's found");
    return kNoAdapters;
  }
  trace("NICS found\n");
  unsigned best = 0;
  if (!system.BestInterface(probeAddress, &best)) {
    trace("No best route interface found\n");
    return kNoRoute;
  }
  trace("Best interface present\n");

  bool matched = false;
  for (const AdapterRecord& adapter : adapters) {
    trace("Adapter found: " + adapter.name + "\n");
    if (adapter.index != best) continue;
    trace("Best interface matched\n");
    // The second pass goes by name, ignoring case. It does not stop at a hit, so of several equal
    // names the last one filled stays in the snapshot.
    for (const AdapterRecord& record : adapters) {
      trace("Found a NIC: " + record.name + "\n");
      if (strcasecmp(record.name.c_str(), adapter.name.c_str()) != 0) continue;
      trace("Best interface is: " + record.name + "\n");
      FillDns(system, snapshot);
      trace("NIC IP: " + record.ipv4 + "\n");
      // A best interface that is itself a PPP link finds its own address here and so is filled as
      // a RAS device.
      if (const AdapterRecord* link = FindRasConnection(adapters, record.ipv4, trace))
        FillRas(system, *link, record.ipv4, snapshot, trace);
      else
        FillCard(system, record, snapshot, trace);
      // A record without a name does not count as a match, so kNoMatch can be returned after other
      // fields were already written.
      matched = !snapshot->deviceName.empty();
    }
  }
  // Judged on this run alone: a name left from an earlier run must not hide a
  // best interface that vanished from the list.
  if (!matched) {
    trace("No interface match or Adapter Name is empty\n");
    return kNoMatch;
  }
  trace("Success!\n");
  return {};
}

bool SelectIPv6(SystemView& system, const std::string& probeAddress6, Snapshot* snapshot) {
  // Cleared ahead of the early return, so that a failed lookup cannot leave the interface of an
  // earlier run standing.
  snapshot->deviceName6.clear();
  snapshot->deviceIp6.clear();
  snapshot->dns6_1.clear();
  snapshot->dns6_2.clear();
  unsigned best = 0;
  if (!system.BestInterface(probeAddress6, &best)) return false;
  // The list is a temporary that lives until the loop ends, so the texts are copied into the
  // snapshot before returning.
  for (const AdapterRecord& adapter : system.ListAdapters()) {
    if (adapter.index != best || adapter.name.empty()) continue;
    snapshot->deviceName6 = adapter.name;
    snapshot->deviceIp6 = adapter.ipv6;
    // Without an IPv6 route no server of that family is reachable (a ::1
    // resolver would answer over IPv4 upstream): so servers only with a route.
    std::vector<std::string> servers;
    if (system.DnsServers(&servers)) FirstTwo(servers, IsIPv6, &snapshot->dns6_1, &snapshot->dns6_2);
    return true;
  }
  return false;
}

}  // namespace ifacescope
