/*
 * Holds one connected datagram socket. The Connect overload for a host name resolves it and hands
 * the address to the other overload, which opens the socket; Send, WaitReadable and Receive fail
 * with the code for EBADF before that. Success does not reset lastError_, so it is meaningful only
 * right after a failed call.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/net.h"

namespace platform {

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool UdpSocket::Fail(int err) {
  lastError_ = WinsockFromErrno(err);
  return false;
}

bool UdpSocket::Connect(const std::string& host, std::uint16_t port) {
  Close();
  std::uint32_t address = 0;
  if (ResolveIPv4(host, &address) != 0) {
    lastError_ = kHostNotFound;
    return false;
  }
  return Connect(IpAddress::FromIPv4(address), port);
}

bool UdpSocket::Connect(const IpAddress& address, std::uint16_t port) {
  Close();
  sockaddr_storage peer{};
  const socklen_t length = address.ToSockaddr(port, &peer);
  fd_ = socket(address.SocketFamily(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Fail(errno);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&peer), length) != 0) {
    // Saved first, because the close call may overwrite errno.
    int err = errno;
    Close();
    return Fail(err);
  }
  return true;
}

bool UdpSocket::Send(const void* data, std::size_t size) {
  if (fd_ < 0) return Fail(EBADF);
  if (send(fd_, data, size, 0) != static_cast<ssize_t>(size)) return Fail(errno);
  return true;
}

bool UdpSocket::WaitReadable(std::uint32_t timeoutMs) {
  if (fd_ < 0) return Fail(EBADF);
  pollfd waiter{fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&waiter, 1, static_cast<int>(timeoutMs));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return Fail(errno);
  if (ready == 0) {
    lastError_ = kTimedOut;
    return false;
  }
  // Also reached when only a socket error is pending; Receive then reports it.
  return true;
}

long UdpSocket::Receive(void* buffer, std::size_t size) {
  if (fd_ < 0) return Fail(EBADF), -1;
  // An empty datagram gives 0, which is no end of stream; one longer than size is cut and its rest
  // lost.
  ssize_t got = recv(fd_, buffer, size, 0);
  if (got < 0) {
    Fail(errno);  // an ICMP port unreachable comes back here as ECONNREFUSED
    return -1;
  }
  return static_cast<long>(got);
}

}  // namespace platform
