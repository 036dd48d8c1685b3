// One end of the service-tray channel: two one-way local message sockets,
// "<base>_IN" (client to server) and "<base>_OUT" (server to client), under
// the run folder. Received messages are queued by a reader thread and handed
// in order to one callback on a delivery thread; the own process can queue
// messages too. A message is UTF-16LE text with one zero terminator, at most
// 2048 bytes; both directions keep message boundaries, so one read never
// returns two messages. The server takes one client at a time, and only from root, its
// own user, or a user with a login session on this machine.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/foundation/CReporter.h"
#include "platform/seqpacket_socket.h"

class CNamedPipe : public CReporter {
 public:
  using Callback = std::function<void(std::u16string)>;

  static constexpr std::size_t kMaxMessageBytes = 2048;
  static constexpr std::uint32_t kWriteDelayMs = 400;
  static constexpr std::uint32_t kDeliveryPauseMs = 100;
  static constexpr int kListenPollMs = 10;
  // How long the server waits for a client's second socket after its first.
  static constexpr int kPairingWaitMs = 2000;
  // Any local user may reach the sockets; the peer check decides who stays.
  static constexpr unsigned kSocketMode = 0666;

  CNamedPipe();
  ~CNamedPipe() override;
  CNamedPipe(const CNamedPipe&) = delete;
  CNamedPipe& operator=(const CNamedPipe&) = delete;

  // Only the local machine (".") is served.
  void SetNames(const std::string& baseName, const std::string& serverName);
  // Creates (server) or connects (client) both sockets and starts the threads.
  bool Open(bool server, const std::u16string& quitWord, Callback callback);
  // Waits the write delay, then writes the message whole. Writing the quit
  // word closes this end afterwards.
  virtual bool Write(const std::u16string& message);
  // Stops the reader and closes both sockets; queued messages are still delivered.
  void Close();
  // Queues a message as if the peer had sent it.
  void PutIntoQueue(const std::u16string& message);

  // True while the delivery thread hands out messages.
  bool Delivering() const { return delivering_.load(); }
  // Server: a client is connected.
  bool ClientConnected() const;
  std::string InboundPath() const;   // "<run folder><base>_IN"
  std::string OutboundPath() const;  // "<run folder><base>_OUT"
  // Tests shorten the pause before each write.
  void SetWriteDelayMs(std::uint32_t ms) { writeDelayMs_ = ms; }

  // The wire form of a message: its UTF-16LE units and one zero unit.
  static std::string Encode(const std::u16string& message);
  // The text of one received message up to its first zero unit; false with
  // the reason when it is not a message (odd length, no terminator, broken UTF-16).
  static bool Decode(const char* data, std::size_t size, std::u16string* text, std::string* problem);

 private:
  bool OpenServer();
  bool OpenClient();
  bool CreateListeners();
  bool AcceptClient();
  bool PeerAllowed(const platform::SeqPacketSocket& first, const platform::SeqPacketSocket& second);
  void DropClient();
  void ReaderLoop();
  void DeliveryLoop();
  bool OnReceived(const char* data, long size, bool truncated);
  void StopThreads();

  std::string baseName_;
  std::string serverName_ = ".";
  bool server_ = false;
  std::u16string quitWord_;
  Callback callback_;
  std::uint32_t writeDelayMs_ = kWriteDelayMs;

  std::atomic<bool> running_{false};
  std::atomic<bool> delivering_{false};
  std::atomic<bool> quitting_{false};  // this end wrote the quit word
  std::atomic<bool> stopDelivery_{false};
  std::thread reader_;
  std::thread delivery_;

  // Listeners exist only while no client is connected, so a second client's connect is refused.
  platform::SeqPacketSocket inListener_;
  platform::SeqPacketSocket outListener_;
  // The connection read from and the one written to; swapped under the lock.
  mutable std::mutex connectionLock_;
  platform::SeqPacketSocket inbound_;
  platform::SeqPacketSocket outbound_;

  std::recursive_mutex queueLock_;
  std::vector<std::u16string> queue_;
  std::mutex wakeLock_;
  std::condition_variable wake_;
};
