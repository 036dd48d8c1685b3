/*
 * Remembers which local address a datagram was sent to and sends the answer from that same
 * address. AskForDestination has to succeed on the socket first; ReceiveDatagram then picks the
 * address out of the control messages into a DatagramEnds, and SendAnswer turns that record back
 * into a control message. The record carries everything between the two calls, so the functions
 * share no state of their own. Where no address was reported, the answer still goes out, with a
 * source the system chooses.
 */
#include "AnswerDatagram.h"

#include <sys/uio.h>

#include <cstring>

namespace lab {

bool AskForDestination(int fd) {
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
  const int on = 1;
  // IP_PKTINFO also reports the IPv4 datagrams of a dual-stack IPv6 socket.
  bool ok = true;
  if (own.ss_family == AF_INET6) ok = setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
  const bool v4 = setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
  // An IPv6 socket may be refused IP_PKTINFO and still pass, as it then reports IPv6 destinations;
  // an IPv4 socket has nothing else and fails.
  return ok && (v4 || own.ss_family == AF_INET6);
}

ssize_t ReceiveDatagram(int fd, void* buffer, std::size_t size, DatagramEnds* ends, int flags) {
  iovec io{buffer, size};
  // Room for both kinds of message, as a dual-stack socket has both options on; the alignment is
  // what the cmsghdr access needs.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr message{};
  message.msg_name = &ends->peer;
  message.msg_namelen = sizeof ends->peer;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &message, flags);
  // On failure peerLength and localFamily keep their old values, so the result has to be checked
  // before `ends` is used.
  if (got < 0) return got;
  ends->peerLength = message.msg_namelen;
  // Cleared for callers that reuse one record: a datagram without packet info would otherwise
  // inherit the previous one's address.
  ends->localFamily = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out, because the payload of a control message need not be aligned for the
      // structure.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ends->local4 = info.ipi_addr;
      ends->localFamily = AF_INET;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ends->local6 = info.ipi6_addr;
      ends->local6Interface = info.ipi6_ifindex;
      ends->localFamily = AF_INET6;
    }
  }
  return got;
}

namespace {

// The message's one control message: `info` at level and type, in `control`.
template <typename Info>
void AttachPacketInfo(msghdr* message, unsigned char* control, int level, int type, const Info& info) {
  message->msg_control = control;
  // Set before CMSG_FIRSTHDR, which returns null when the length is too small for a header.
  message->msg_controllen = CMSG_SPACE(sizeof info);
  cmsghdr* c = CMSG_FIRSTHDR(message);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

}  // namespace

ssize_t SendAnswer(int fd, const void* data, std::size_t size, const DatagramEnds& ends, int flags) {
  iovec io{const_cast<void*>(data), size};
  // Sized for the larger of the two structures, so the IPv4 one fits as well.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_storage*>(&ends.peer);
  message.msg_namelen = ends.peerLength;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  if (ends.localFamily == AF_INET) {
    // ipi_spec_dst is the source of the answer; the interface is the route's.
    in_pktinfo info{};
    info.ipi_spec_dst = ends.local4;
    AttachPacketInfo(&message, control, IPPROTO_IP, IP_PKTINFO, info);
  } else if (ends.localFamily == AF_INET6) {
    in6_pktinfo info{};
    info.ipi6_addr = ends.local6;
    // A link-local address is unique only on its link and needs the interface; for others index 0
    // leaves that choice to routing.
    if (IN6_IS_ADDR_LINKLOCAL(&ends.local6)) info.ipi6_ifindex = ends.local6Interface;
    AttachPacketInfo(&message, control, IPPROTO_IPV6, IPV6_PKTINFO, info);
  }
  return sendmsg(fd, &message, flags);
}

}  // namespace lab
