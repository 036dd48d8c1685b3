/*
 * Carries whole messages between local processes and hands failures back as errno values through
 * `error`. A server calls Listen once and then Accept for its clients, while a client calls
 * Connect; both ends then use Send and Receive on the object they got. An object owns one
 * descriptor, with -1 for none, so an early return closes whatever was opened. Accept and Receive
 * wait in poll first, which gives them their time-outs.
 */
#include "platform/seqpacket_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

bool Address(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// 1 readable, 0 timed out, -1 failed (errno set).
int WaitReadable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&entry, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // Poll also returns 1 for a mere error or hang-up, unasked; the accept4 or recv that follows
    // finds out which.
    return n < 0 ? -1 : (n == 0 ? 0 : 1);
  }
}

}  // namespace

SeqPacketSocket::~SeqPacketSocket() { Close(); }

SeqPacketSocket::SeqPacketSocket(SeqPacketSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

SeqPacketSocket& SeqPacketSocket::operator=(SeqPacketSocket&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose it.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SeqPacketSocket SeqPacketSocket::Listen(const std::string& path, unsigned mode, int* error, int backlog) {
  sockaddr_un address;
  if (!Address(path, &address)) {
    *error = ENAMETOOLONG;
    return {};
  }
  SeqPacketSocket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    *error = errno;
    return {};
  }
  struct stat existing;
  // bind fails on an existing path. Only a socket is removed; lstat does not follow links, so a
  // regular file or symlink stays and bind reports it.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(path.c_str());
  // Created without rights for anybody, then opened up to `mode`: no moment in
  // which the socket is wider open than asked.
  const mode_t previous = ::umask(0777);
  const int bound = ::bind(socket.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::umask(previous);
  if (bound != 0) {
    *error = bindError;
    return {};
  }
  // Connections are refused until listen, so the mode is in place before the first client gets in.
  if (::chmod(path.c_str(), mode) != 0 || ::listen(socket.fd_, backlog) != 0) {
    *error = errno;
    ::unlink(path.c_str());
    return {};
  }
  *error = 0;
  return socket;
}

SeqPacketSocket SeqPacketSocket::Connect(const std::string& path, int* error) {
  sockaddr_un address;
  if (!Address(path, &address)) {
    *error = ENAMETOOLONG;
    return {};
  }
  SeqPacketSocket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket.Valid() ||
      ::connect(socket.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = errno;
    return {};
  }
  *error = 0;
  return socket;
}

SeqPacketSocket SeqPacketSocket::Accept(int timeoutMs, int* error) {
  *error = 0;
  const int ready = WaitReadable(fd_, timeoutMs);
  if (ready <= 0) {
    if (ready < 0) *error = errno;
    return {};
  }
  // The accepted descriptor does not inherit close-on-exec from the listener, so it is asked for
  // again.
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // A peer that gave up before it was accepted is not a failure of the listener.
    if (errno != EAGAIN && errno != ECONNABORTED && errno != EINTR) *error = errno;
    return {};
  }
  return SeqPacketSocket(fd);
}

bool SeqPacketSocket::Send(const void* data, std::size_t size, int* error, bool wait) {
  for (;;) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      return false;
    }
    *error = 0;
    return static_cast<std::size_t>(n) == size;
  }
}

long SeqPacketSocket::Receive(void* buffer, std::size_t size, int timeoutMs, bool* truncated, int* error) {
  *truncated = false;
  *error = 0;
  const int ready = WaitReadable(fd_, timeoutMs);
  if (ready == 0) return kTimedOut;
  if (ready < 0) {
    *error = errno;
    return kFailed;
  }
  for (;;) {
    // MSG_TRUNC makes recv return the message's real length.
    ssize_t n = ::recv(fd_, buffer, size, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      // A reset connection is a peer that went away.
      return errno == ECONNRESET ? kClosed : kFailed;
    }
    // A 40-byte message read into 16 bytes returns 40 with only 16 stored, so the result alone
    // must not bound reads of the buffer.
    if (static_cast<std::size_t>(n) > size) *truncated = true;
    if (n == 0) {
      // End of stream and a message of no bytes both read as 0: only a hang-up
      // leaves the socket marked as shut down by the peer.
      pollfd entry{fd_, POLLRDHUP, 0};
      if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP))) return kClosed;
      return kEmpty;
    }
    return static_cast<long>(n);
  }
}

bool SeqPacketSocket::Peer(PeerCredentials* peer) const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel recorded these when the connection was set up; they do not follow later changes in
  // the peer.
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  peer->pid = credentials.pid;
  peer->uid = credentials.uid;
  peer->gid = credentials.gid;
  return true;
}

void SeqPacketSocket::Shutdown() {
  // The descriptor number stays taken, so a thread still using it cannot hit an unrelated file
  // that reused it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SeqPacketSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace platform
