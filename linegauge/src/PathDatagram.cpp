/*
 * Works out how large a UDP payload may be by asking the kernel for the MTU of a connected
 * socket's route; for an unconnected sender a temporary socket is connected to the peer first.
 */
#include "PathDatagram.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace linegauge {

namespace {
// Used when the route's MTU cannot be read: an Ethernet MTU.
constexpr int kFallbackMtu = 1500;
}  // namespace

std::size_t PathDatagramSize(boost::asio::ip::udp::socket& socket, std::size_t limit) {
  boost::system::error_code error;
  const auto local = socket.local_endpoint(error);
  const bool v6 = !error && local.address().is_v6();
  int mtu = 0;
  socklen_t length = sizeof mtu;
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int name = v6 ? IPV6_MTU : IP_MTU;
  if (error || ::getsockopt(socket.native_handle(), level, name, &mtu, &length) != 0 || mtu <= 0) mtu = kFallbackMtu;
  // The IP header (20 bytes for IPv4, 40 for IPv6) plus 8 for UDP: an MTU of 1500 leaves 1472 or
  // 1452. The floor of 512 yields to a smaller limit.
  const int headers = v6 ? 40 + 8 : 20 + 8;
  return std::min(limit, static_cast<std::size_t>(std::max(mtu - headers, 512)));
}

std::size_t PathDatagramSizeTo(const boost::asio::ip::udp::endpoint& peer, std::size_t limit) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io);
  boost::system::error_code error;
  probe.open(peer.protocol(), error);
  if (!error) probe.connect(peer, error);  // picks the route; sends nothing
  if (error) return std::min<std::size_t>(limit, kFallbackMtu - (peer.address().is_v6() ? 48 : 28));
  return PathDatagramSize(probe, limit);
}

}  // namespace linegauge
