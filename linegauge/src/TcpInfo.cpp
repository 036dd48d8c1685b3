// Kept apart from the Asio code: the kernel's own tcp_info (with the delivery
// rate and the byte counts) clashes with the C library's, which Asio pulls in.
#include "TcpInfo.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace linegauge {

namespace {

// Older kernels fill a shorter structure: a field is there when the length
// the kernel wrote covers it.
bool Covers(socklen_t length, std::size_t offset, std::size_t size) { return length >= offset + size; }

// tcpi_state: the kernel's connection states (fixed numbers; the C
// library's names for them clash with the kernel's header).
constexpr unsigned kEstablished = 1, kTimeWait = 6, kCloseWait = 8, kLastAck = 9, kClosing = 11;

}  // namespace

TcpPhaseStats ReadTcpInfo(int socket) {
  TcpPhaseStats stats;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return stats;
  stats.connections = 1;
  stats.srttMs = info.tcpi_rtt / 1000.0;
  stats.rttVarMs = info.tcpi_rttvar / 1000.0;
  stats.retransmits = info.tcpi_total_retrans;
  stats.cwndSegments = info.tcpi_snd_cwnd;
  if (Covers(length, offsetof(tcp_info, tcpi_delivery_rate), sizeof info.tcpi_delivery_rate))
    stats.deliveryRate = static_cast<std::int64_t>(info.tcpi_delivery_rate) * 8;
  return stats;
}

ByteCounts TcpSocketBytes(int socket, ByteCounts counted) {
  if (socket < 0) return counted;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return counted;
  ByteCounts kernel = counted;
  // The kernel counts in sequence space: the SYN (the first number a
  // connecting socket has acknowledged) and a FIN received from the peer
  // take one number each and carry no byte. What still waits in the send
  // queue (written, not yet acknowledged) of a connection that still stands
  // goes out after the close all the same; a connection never made or reset
  // sends nothing more.
  if (Covers(length, offsetof(tcp_info, tcpi_bytes_acked), sizeof info.tcpi_bytes_acked)) {
    int queued = 0;
    const bool open = info.tcpi_state == kEstablished || info.tcpi_state == kCloseWait;
    if (!open || info.tcpi_bytes_acked == 0 || ::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    kernel.sent = (info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0) + static_cast<std::uint64_t>(queued);
  }
  if (Covers(length, offsetof(tcp_info, tcpi_bytes_received), sizeof info.tcpi_bytes_received)) {
    const bool finReceived = info.tcpi_state == kCloseWait || info.tcpi_state == kLastAck ||
                             info.tcpi_state == kClosing || info.tcpi_state == kTimeWait;
    kernel.received = info.tcpi_bytes_received - (finReceived && info.tcpi_bytes_received > 0 ? 1 : 0);
  }
  return kernel;
}

}  // namespace linegauge
