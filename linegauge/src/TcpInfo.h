// The kernel's TCP figures of a connected socket. Kept apart from the Asio
// code: the kernel's own tcp_info clashes with the C library's.
#pragma once

#include "LineGauge.h"
#include "SocketTally.h"

namespace linegauge {

// The kernel's TCP_INFO of a connected socket; connections 0 when unavailable.
TcpPhaseStats ReadTcpInfo(int socket);
// What a connecting socket moved by the kernel's counts (sent: acknowledged
// by the peer or still queued to go; received; payload only); a direction
// the kernel does not count (older than Linux 4.1, or no socket) is taken
// from `counted`, the client's own writes and reads.
ByteCounts TcpSocketBytes(int socket, ByteCounts counted);

}  // namespace linegauge
