// The running system's view: adapters from getifaddrs, the route from
// rtnetlink (RTM_GETROUTE), link facts from sysfs, DNS servers from the
// resolver files.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "SystemView.h"
#include "platform/paths.h"

namespace ifacescope {
namespace {

// A longer resolver file is cut at this many bytes, and the servers named after that are not seen.
constexpr std::size_t kMaxResolverFile = 64 * 1024;
// Bounds the wait for the kernel's answer, so a route query fails after two seconds instead of
// hanging.
constexpr int kNetlinkWaitMs = 2000;

// The name becomes one path component below /sys/class/net, so it must not lead out of that
// folder. IFNAMSIZ counts the terminating null, hence "smaller than".
bool SafeInterfaceName(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name.find('/') == std::string::npos && name != "." &&
         name != "..";
}

// Reachable beyond the link: not link-local, loopback, multicast, unspecified or IPv4-mapped.
bool GlobalScope(const in6_addr& address) {
  // Unique local addresses (fd00::/8) match none of these tests and so count as global here.
  return !IN6_IS_ADDR_LINKLOCAL(&address) && !IN6_IS_ADDR_LOOPBACK(&address) && !IN6_IS_ADDR_MULTICAST(&address) &&
         !IN6_IS_ADDR_UNSPECIFIED(&address) && !IN6_IS_ADDR_V4MAPPED(&address);
}

bool PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool ReadSmallFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The buffer is filled to the limit first and trimmed to the bytes read afterwards. A file
  // shorter than the limit sets eof and fail but not bad, so it still counts as read, even when
  // empty.
  content->assign(kMaxResolverFile, '\0');
  in.read(content->data(), static_cast<std::streamsize>(content->size()));
  content->resize(static_cast<std::size_t>(in.gcount()));
  return !in.bad();
}

// Owns one routing socket and asks one question on it. Copying is deleted because two owners would
// close the same descriptor. A socket that could not be opened shows up as a failed
// RouteInterface.
class Netlink {
 public:
  Netlink() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Netlink() {
    if (fd_ >= 0) close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // The output interface of the route the kernel picks for `destination`
  // (an in_addr or in6_addr of `family`).
  bool RouteInterface(int family, const void* destination, std::size_t size, unsigned* index) {
    if (fd_ < 0) return false;
    struct {
      nlmsghdr header;
      rtmsg route;
      char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(family);
    // The prefix length in bits covers the whole address: 4 bytes give 32, 16 bytes give 128.
    request.route.rtm_dst_len = static_cast<unsigned char>(size * 8);
    // The destination attribute starts at the aligned end of the route header, at byte 28 (16 for
    // the netlink header, 12 for rtmsg).
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), destination, size);
    // The final length includes the attribute: 28 + 8 = 36 bytes for IPv4, 28 + 20 = 48 for IPv6.
    // Both fit, as the 64 attribute bytes start at 28.
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return false;

    pollfd waiter{fd_, POLLIN, 0};
    if (poll(&waiter, 1, kNetlinkWaitMs) <= 0) return false;
    // Aligned because the bytes are read in place as netlink headers.
    alignas(nlmsghdr) char answer[8192];
    ssize_t got = recv(fd_, answer, sizeof answer, 0);
    if (got <= 0) return false;
    int remaining = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      // The first message decides: each path through the loop body returns.
      if (message->nlmsg_type != RTM_NEWROUTE) return false;  // NLMSG_ERROR: no route
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
      int length = static_cast<int>(RTM_PAYLOAD(message));
      for (rtattr* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        // The payload size is checked before copying an int out of it; memcpy avoids relying on
        // the attribute's alignment.
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
          int oif = 0;
          std::memcpy(&oif, RTA_DATA(a), sizeof oif);
          // Interface indexes start at 1, so anything lower names no interface. The caller's index
          // is written only on success.
          if (oif <= 0) return false;
          *index = static_cast<unsigned>(oif);
          return true;
        }
      }
      return false;
    }
    return false;
  }

 private:
  int fd_;
};

class LinuxSystem final : public SystemView {
 public:
  // getifaddrs gives one entry per address, so an interface turns up several times; the entries
  // are merged into one record per name. A failed call gives an empty list.
  std::vector<AdapterRecord> ListAdapters() override {
    std::vector<AdapterRecord> adapters;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return adapters;
    // The reference points into the vector and a later push_back may invalidate it, so it must not
    // be kept beyond one entry of the loop below.
    auto recordFor = [&adapters](const char* name) -> AdapterRecord& {
      for (AdapterRecord& adapter : adapters)
        if (adapter.name == name) return adapter;
      adapters.push_back(AdapterRecord{});
      adapters.back().name = name;
      return adapters.back();
    };
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      if (!entry->ifa_name || (entry->ifa_flags & IFF_LOOPBACK)) continue;
      // Looked up before the address check, so an interface without an address is still listed.
      AdapterRecord& adapter = recordFor(entry->ifa_name);
      if (!entry->ifa_addr) continue;
      if (entry->ifa_addr->sa_family == AF_PACKET) {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        adapter.hwType = link->sll_hatype;
        adapter.index = static_cast<unsigned>(link->sll_ifindex);
      } else if (entry->ifa_addr->sa_family == AF_INET && adapter.ipv4.empty()) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        adapter.ipv4 = text;
      } else if (entry->ifa_addr->sa_family == AF_INET6 && adapter.ipv6.empty()) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        // A link-local address leaves the field empty, so a global one later in the list can still
        // fill it.
        if (GlobalScope(address)) {
          char text[INET6_ADDRSTRLEN] = "";
          inet_ntop(AF_INET6, &address, text, sizeof text);
          adapter.ipv6 = text;
        }
      }
    }
    freeifaddrs(list);
    for (AdapterRecord& adapter : adapters) {
      // Index 0 means no link-layer entry supplied one; the name is then looked up, which must
      // follow the merge so that it is done once per adapter.
      if (adapter.index == 0) adapter.index = if_nametoindex(adapter.name.c_str());
      if (SafeInterfaceName(adapter.name)) {
        std::string folder = "/sys/class/net/" + adapter.name;
        // Either entry in the interface's sysfs folder marks it as wireless.
        adapter.wireless = PathExists(folder + "/wireless") || PathExists(folder + "/phy80211");
      }
    }
    return adapters;
  }

  bool BestInterface(const std::string& destination, unsigned* index) override {
    in_addr address{};
    in6_addr address6{};
    // A new socket per call: an answer that comes after the wait has run out cannot be taken for
    // the next query's.
    Netlink netlink;
    if (inet_pton(AF_INET, destination.c_str(), &address) == 1)
      return netlink.RouteInterface(AF_INET, &address, sizeof address, index);
    if (inet_pton(AF_INET6, destination.c_str(), &address6) == 1)
      return netlink.RouteInterface(AF_INET6, &address6, sizeof address6, index);
    // A text that is neither an IPv4 nor an IPv6 address has no route; host names are not
    // resolved.
    return false;
  }

  bool LinkSpeedBps(const std::string& name, std::int64_t* bps) override {
    if (!SafeInterfaceName(name)) return false;
    std::ifstream in("/sys/class/net/" + name + "/speed");  // Mbit/s
    long long mbps = 0;
    // 1000 becomes 1000000000 bit/s. The upper bound also refuses a reading such as 4294967295,
    // which is -1 taken as unsigned 32-bit.
    if (!(in >> mbps) || mbps <= 0 || mbps > 100000000) return false;  // down links read -1 or fail
    *bps = mbps * 1000000;
    return true;
  }

  std::string PppDeviceType(const std::string&) override {
    // /proc/net/pppoe lists PPP-over-Ethernet sessions below a header line.
    std::ifstream in("/proc/net/pppoe");
    std::string line;
    int lines = 0;
    while (lines < 2 && std::getline(in, line)) ++lines;
    // A missing file gives 0 lines and a header alone gives 1, both "MODEM"; a header and one
    // session give 2, "PPPoE".
    return lines >= 2 ? "PPPoE" : "MODEM";
  }

  bool DnsServers(std::vector<std::string>* servers) override {
    // systemd-resolved keeps the upstream servers here while it runs; the
    // stub address in /etc/resolv.conf would name only itself.
    std::string content;
    const std::string root = platform::paths::Root();
    if (!ReadSmallFile(root + "/run/systemd/resolve/resolv.conf", &content) &&
        !ReadSmallFile(root + "/etc/resolv.conf", &content))
      return false;
    // Cleared only once a file has been read, so on failure the caller's list is untouched.
    // Success with an empty list means the file names no server.
    servers->clear();
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string keyword;
      std::string address;
      // Comments, blank lines, other keywords and a nameserver line without an address are passed
      // over; words after the address are ignored.
      if (!(words >> keyword >> address) || keyword != "nameserver") continue;
      servers->push_back(address);  // the selection keeps the addresses of each family
    }
    return true;
  }
};

}  // namespace

// One shared object without fields: each query reads the system anew, so nothing is carried over
// between snapshots.
SystemView& LiveSystem() {
  static LinuxSystem system;
  return system;
}

}  // namespace ifacescope
