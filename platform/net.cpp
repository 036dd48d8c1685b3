#include "platform/net.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/bounded_lookup.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace platform {

namespace {

// The kernel stamps what it receives only while some socket asks for stamps,
// and turns stamping on from a work queue a moment after the first asks. One
// socket kept for the life of the process keeps it on, so a short-lived echo
// socket gets a stamp on its first reply.
void KeepKernelStampsOn() {
  static const bool kept = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  }();
  (void)kept;
}

std::int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A receive's header: the sender's address, the body's buffer and room for
// the kernel's control messages (time stamps, error reports).
msghdr HeaderFor(sockaddr_storage* peer, iovec* data, char* control, std::size_t controlSize) {
  msghdr message{};
  message.msg_name = peer;
  message.msg_namelen = sizeof *peer;
  message.msg_iov = data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = controlSize;
  return message;
}

// The datagram's sender in both of its forms.
void SetSender(const sockaddr* from, Datagram* datagram) {
  if (!IpAddress::FromSockaddr(from, &datagram->sender)) return;
  datagram->source = datagram->sender.IPv4();
}

// The kernel's receive time stamp among a message's control data; 0 when none.
std::int64_t StampOf(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    return static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
  }
  return 0;
}

}  // namespace

bool ParseDottedIPv4(const std::string& text, std::uint32_t* address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

std::string DottedIPv4(std::uint32_t address) {
  in_addr value{};
  value.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &value, text, sizeof text);
  return text;
}

std::uint32_t ResolveIPv4(const std::string& host, std::uint32_t* address) {
  if (ParseDottedIPv4(host, address)) return 0;
  if (host.empty()) return kWsaHostNotFound;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return kWsaHostNotFound;
  *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return 0;
}

std::uint32_t ResolveIPv4(const std::string& host, std::uint32_t* address, std::uint32_t timeoutMs) {
  if (ParseDottedIPv4(host, address)) return 0;
  const bool found = BoundedLookup(
      [host](std::uint32_t* value) { return ResolveIPv4(host, value) == 0; }, timeoutMs, address);
  return found ? 0 : kWsaHostNotFound;
}

std::string ReverseLookup(const IpAddress& address, std::uint32_t timeoutMs) {
  std::string name;
  BoundedLookup(
      [address](std::string* value) {
        sockaddr_storage from{};
        const socklen_t length = address.ToSockaddr(0, &from);
        char text[NI_MAXHOST] = {};
        if (getnameinfo(reinterpret_cast<sockaddr*>(&from), length, text, sizeof text, nullptr, 0, NI_NAMEREQD) != 0) {
          return false;
        }
        *value = text;
        return true;
      },
      timeoutMs, &name);
  return name;
}

DatagramSocket::~DatagramSocket() { Close(); }

std::uint32_t DatagramSocket::Open(Kind kind, IpFamily family) {
  Close();
  kind_ = kind;
  family_ = family;
  const bool v6 = family == IpFamily::V6;
  const int type = kind == Kind::IcmpRaw ? SOCK_RAW : SOCK_DGRAM;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  fd_ = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd_ < 0) return WinsockFromErrno(errno);
  // Receive time stamps of the kernel with every datagram (and error report).
  KeepKernelStampsOn();
  int stamps = 1;
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &stamps, sizeof stamps);
  if (kind == Kind::IcmpDatagram) {
    // Time-exceeded and unreachable reports come through the error queue.
    int on = 1;
    if (v6) {
      setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    } else {
      setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
  } else if (v6) {
    // A raw ICMPv6 socket sees every ICMPv6 message of the machine (neighbour
    // discovery, router adverts ...): let through only what answers a probe.
    // Its checksum needs no option: Linux always fills it in at offset 2 and
    // refuses IPV6_CHECKSUM on ICMPv6 sockets.
    icmp6_filter filter{};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (int pass : {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED,
                     ICMP6_PARAM_PROB}) {
      ICMP6_FILTER_SETPASS(pass, &filter);
    }
    if (setsockopt(fd_, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
      const std::uint32_t failed = WinsockFromErrno(errno);
      Close();
      return failed;
    }
  }
  return 0;
}

void DatagramSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::uint32_t DatagramSocket::SetTtl(int ttl) {
  const bool set = family_ == IpFamily::V6 ? setsockopt(fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) == 0
                                           : setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
  return set ? 0 : WinsockFromErrno(errno);
}

std::uint32_t DatagramSocket::SendTo(const IpAddress& address, const void* data, std::size_t size) {
  sockaddr_storage to{};
  const socklen_t length = address.ToSockaddr(0, &to);
  sentRealNs_ = RealtimeNs();
  sentUs_ = MonotonicUs();
  if (sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), length) < 0) return WinsockFromErrno(errno);
  return 0;
}

std::uint32_t DatagramSocket::SendTo(std::uint32_t address, const void* data, std::size_t size) {
  return SendTo(IpAddress::FromIPv4(address), data, size);
}

std::uint64_t DatagramSocket::SinceSendUs(const Datagram& datagram, std::uint64_t readUs) const {
  const std::uint64_t byReader = readUs > sentUs_ ? readUs - sentUs_ : 0;
  if (datagram.kernelTimeNs == 0) return byReader;
  const std::int64_t byKernelNs = datagram.kernelTimeNs - sentRealNs_;
  // A stamp before the send or after the read means the wall clock moved.
  if (byKernelNs < 0 || static_cast<std::uint64_t>(byKernelNs) / 1000 > byReader) return byReader;
  return static_cast<std::uint64_t>(byKernelNs) / 1000;
}

std::uint32_t DatagramSocket::WaitReadable(std::uint32_t timeoutMs) {
  pollfd wait{fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&wait, 1, static_cast<int>(timeoutMs));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return WinsockFromErrno(errno);
  return ready == 0 ? kWsaTimedOut : 0;
}

std::uint32_t DatagramSocket::Receive(Datagram* datagram, std::size_t maxSize) {
  *datagram = Datagram{};
  datagram->bytes.resize(maxSize);
  sockaddr_storage from{};
  alignas(cmsghdr) char control[256];
  iovec data{datagram->bytes.data(), maxSize};
  msghdr message = HeaderFor(&from, &data, control, sizeof control);
  ssize_t length = recvmsg(fd_, &message, MSG_DONTWAIT);
  if (length < 0) {
    const int err = errno;
    datagram->bytes.clear();
    // With IP_RECVERR a pending error report fails the plain receive: take it.
    if (kind_ == Kind::IcmpDatagram && err != EAGAIN && err != EWOULDBLOCK) return ReceiveError(datagram, maxSize);
    if (kind_ == Kind::IcmpDatagram && ReceiveError(datagram, maxSize) == 0) return 0;
    return WinsockFromErrno(err);
  }
  datagram->bytes.resize(static_cast<std::size_t>(length));
  SetSender(reinterpret_cast<const sockaddr*>(&from), datagram);
  datagram->kernelTimeNs = StampOf(message);
  return 0;
}

std::uint32_t DatagramSocket::ReceiveError(Datagram* datagram, std::size_t maxSize) {
  datagram->bytes.resize(maxSize);
  sockaddr_storage to{};
  alignas(cmsghdr) char control[512];
  iovec data{datagram->bytes.data(), maxSize};
  msghdr message = HeaderFor(&to, &data, control, sizeof control);
  ssize_t length = recvmsg(fd_, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (length < 0) {
    datagram->bytes.clear();
    return WinsockFromErrno(errno);
  }
  datagram->bytes.resize(static_cast<std::size_t>(length));
  datagram->kernelTimeNs = StampOf(message);
  // The report of an ICMP (IPv4) or ICMPv6 error; the offender is the router or host that sent it.
  const bool v6 = family_ == IpFamily::V6;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (v6 ? (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_RECVERR)
           : (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)) {
      continue;
    }
    sock_extended_err error{};
    std::memcpy(&error, CMSG_DATA(c), sizeof error);
    if (error.ee_origin != (v6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP)) continue;
    sockaddr_storage offender{};
    std::memcpy(&offender, SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))),
                v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    datagram->icmpError = true;
    datagram->icmpType = error.ee_type;
    datagram->icmpCode = error.ee_code;
    SetSender(reinterpret_cast<const sockaddr*>(&offender), datagram);
    return 0;
  }
  return WinsockFromErrno(EAGAIN);
}

}  // namespace platform

namespace platform {

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace platform
