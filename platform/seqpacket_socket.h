// Local message sockets (Unix SOCK_SEQPACKET): every send arrives as one
// message, never merged with the next, and the peer's credentials are known.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class SeqPacketSocket {
 public:
  // Results of Receive besides a byte count.
  static constexpr long kClosed = 0;    // the peer has gone
  static constexpr long kFailed = -1;   // `error` holds the errno
  static constexpr long kTimedOut = -2;
  static constexpr long kEmpty = -3;    // a message of no bytes (the peer is still there)

  SeqPacketSocket() = default;
  explicit SeqPacketSocket(int fd) : fd_(fd) {}
  ~SeqPacketSocket();
  SeqPacketSocket(SeqPacketSocket&& other) noexcept;
  SeqPacketSocket& operator=(SeqPacketSocket&& other) noexcept;
  SeqPacketSocket(const SeqPacketSocket&) = delete;
  SeqPacketSocket& operator=(const SeqPacketSocket&) = delete;

  // Binds `path` (a stale socket file there is replaced), sets its mode and
  // listens with room for `backlog` waiting connections. Invalid on failure (`error`).
  static SeqPacketSocket Listen(const std::string& path, unsigned mode, int* error, int backlog = 1);
  static SeqPacketSocket Connect(const std::string& path, int* error);

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Waits up to timeoutMs for a connection; invalid on time-out (error 0) or failure.
  SeqPacketSocket Accept(int timeoutMs, int* error);
  // One message, whole; false with `error` when it could not be sent. Without
  // `wait`, a peer whose receive queue is full fails the send (EAGAIN) at once.
  bool Send(const void* data, std::size_t size, int* error, bool wait = true);
  // One message into `buffer`: its full length (which may exceed `size`, then
  // `truncated` is set and the rest is lost), or kClosed, kFailed, kTimedOut,
  // kEmpty. timeoutMs -1 waits without limit.
  long Receive(void* buffer, std::size_t size, int timeoutMs, bool* truncated, int* error);
  bool Peer(PeerCredentials* peer) const;
  // Wakes a thread blocked on this socket; the socket stays open.
  void Shutdown();
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace platform
