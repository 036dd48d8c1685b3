// Kept apart from the Asio code: the kernel's own tcp_info (with the delivery
// rate) clashes with the C library's, which Asio pulls in.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "LineGauge.h"

namespace linegauge {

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
  // Older kernels fill a shorter structure without the delivery rate.
  if (length >= offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate)
    stats.deliveryRate = static_cast<std::int64_t>(info.tcpi_delivery_rate) * 8;
  return stats;
}

}  // namespace linegauge
