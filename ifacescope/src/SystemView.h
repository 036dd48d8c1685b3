// What the adapter library asks of the system, behind one interface so that
// the selection rules run over recorded fixtures too (a PPP link cannot be
// made on every test machine).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ifacescope {

struct AdapterRecord {
  std::string name;         // interface name; also the description on this system
  unsigned index = 0;       // interface index
  std::string ipv4;         // first IPv4 address as dotted text, empty when none
  unsigned short hwType = 0;  // ARPHRD_* link type
  bool wireless = false;
  std::string ipv6;  // first IPv6 address of global scope (not link-local), compressed text; empty when none
};

class SystemView {
 public:
  virtual ~SystemView() = default;
  // Every interface but loopback, in the order the system lists them.
  virtual std::vector<AdapterRecord> ListAdapters() = 0;
  // Index of the interface the route to `destination` (dotted IPv4 or IPv6
  // text) leaves by; false when the system has no route of that family.
  virtual bool BestInterface(const std::string& destination, unsigned* index) = 0;
  // Link speed in bits per second; false when the link does not say.
  virtual bool LinkSpeedBps(const std::string& name, std::int64_t* bps) = 0;
  // The kind of device under a PPP link: "MODEM" for a serial line, "PPPoE"
  // for PPP over Ethernet.
  virtual std::string PppDeviceType(const std::string& name) = 0;
  // The resolver's name servers in order, IPv4 and IPv6 as written (an IPv6
  // link-local one with its "%interface"); false when no resolver
  // configuration can be read.
  virtual bool DnsServers(std::vector<std::string>* servers) = 0;
};

// The running system: rtnetlink, getifaddrs, sysfs and the resolver files
// (paths resolved under QUORLANE_ROOT).
SystemView& LiveSystem();

}  // namespace ifacescope
