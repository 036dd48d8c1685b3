/*
 * Reads the kernel's smoothed round trip of a connected socket and, from 5 ms up, enlarges its
 * send buffer and then limits the unsent part.
 */
#include "SendBuffer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <climits>

namespace linegauge {

bool WidenSendBufferOnLongPath(boost::asio::ip::tcp::socket& socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  if (info.tcpi_rtt < kLongPathRttMicros) return false;
  // The kernel caps the request at net.core.wmem_max.
  boost::system::error_code error;
  socket.set_option(boost::asio::socket_base::send_buffer_size(INT_MAX / 2), error);
  if (error) return false;
  const int unsent = kUnsentLimitBytes;
  // A false from this last step leaves the wide buffer in place without the limit.
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent) == 0;
}

}  // namespace linegauge
