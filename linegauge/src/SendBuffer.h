// The send buffer of a TCP test connection on a long path. The kernel's
// autotuning stops at net.ipv4.tcp_wmem's maximum (4 MiB by default), less
// than a fast line with a long round trip keeps in flight (500 Mbit/s over
// 80 ms is 5 MB, and BBR keeps up to twice that): the sender then spends much
// of the test waiting for buffer space. On such a path the buffer is set to
// the largest the system allows (net.core.wmem_max, which the kernel doubles).
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace linegauge {

// Round trips at or above this count as long.
inline constexpr unsigned kLongPathRttMicros = 5000;

// The unsent data a widened buffer may hold (TCP_NOTSENT_LOWAT). The width is
// for what is in flight; without this limit the writer fills megabytes more,
// and at the end of a phase its last write waits until the kernel has sent a
// third of them (on a 20 Mbit/s line with four connections, 4.6 s): the
// client then reads "CONTINUE" and the download late, its receive windows
// close, and BBR leaves its start-up with a far too low rate.
inline constexpr int kUnsentLimitBytes = 256 * 1024;

// Widens the send buffer when the connection's measured round trip is long,
// with the unsent data limited to kUnsentLimitBytes; true when it did.
bool WidenSendBufferOnLongPath(boost::asio::ip::tcp::socket& socket);

}  // namespace linegauge
