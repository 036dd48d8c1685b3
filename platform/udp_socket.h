// A connected UDP socket for one request/answer exchange (the SNTP client,
// the DNS test): resolve, connect, send, wait for an answer with a time-out.
// Failures are Winsock error numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ip_address.h"

namespace platform {

class UdpSocket {
 public:
  static constexpr std::uint32_t kTimedOut = 10060;  // WSAETIMEDOUT
  static constexpr std::uint32_t kHostNotFound = 11001;  // WSAHOST_NOT_FOUND

  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A dotted IPv4 address is used as such, else the first IPv4 address of a
  // name lookup. Only datagrams from that peer are received afterwards.
  bool Connect(const std::string& host, std::uint16_t port);
  // An IPv4 or IPv6 address as such (a link-local one with its scope).
  bool Connect(const IpAddress& address, std::uint16_t port);
  bool Send(const void* data, std::size_t size);
  // Waits until a datagram is there or the time-out passes (kTimedOut).
  bool WaitReadable(std::uint32_t timeoutMs);
  // One datagram; its length, or -1.
  long Receive(void* buffer, std::size_t size);
  void Close();
  std::uint32_t LastError() const { return lastError_; }

 private:
  bool Fail(int err);
  int fd_ = -1;
  std::uint32_t lastError_ = 0;
};

}  // namespace platform
