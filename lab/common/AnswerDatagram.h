// Datagram peers that answer from the address a request was sent to: a socket
// bound to a wildcard ("0.0.0.0", "::") would otherwise answer from whatever
// address the route to the client prefers, and a client whose socket is
// connected to the address it asked drops that answer.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace lab {

// Who sent a datagram and which local address it was sent to.
struct DatagramEnds {
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  int localFamily = 0;  // AF_INET or AF_INET6 once known, 0 when the system did not say
  in_addr local4{};
  in6_addr local6{};
  unsigned local6Interface = 0;  // for a link-local address
};

// Asks the system to tell each datagram's destination address (IPv4 on any
// socket that takes IPv4, IPv6 on IPv6 sockets). False when it refuses.
bool AskForDestination(int fd);

// One datagram (recvmsg with `flags`): its length, or -1 with errno.
ssize_t ReceiveDatagram(int fd, void* buffer, std::size_t size, DatagramEnds* ends, int flags = 0);

// The answer to `ends.peer`, sent from the local address the request went to.
ssize_t SendAnswer(int fd, const void* data, std::size_t size, const DatagramEnds& ends, int flags = 0);

}  // namespace lab
