// One end of the service-tray channel: one local message socket "<base>" under
// the run folder, each connection carrying messages both ways. The server
// serves many clients at once (every desktop session's tray, quorlane-send),
// each on a connection of its own; what the server writes goes to every
// client, a reply to the client whose message is being delivered. Received
// messages are queued by a reader thread and handed in order to one callback
// on a delivery thread; the own process can queue messages too. Both threads
// sleep until something arrives. A message is UTF-16LE text with one zero
// terminator, at most 2048 bytes; one read never returns two messages.
// The server lets in root, its own user, and users with a local interactive
// session (drops such a client when that session ends); anybody else is
// dropped at once with an information line (at most one a minute per user).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/foundation/CReporter.h"
#include "platform/fd_wait.h"
#include "platform/local_sessions.h"
#include "platform/seqpacket_socket.h"

class CNamedPipe : public CReporter {
 public:
  using Callback = std::function<void(std::u16string)>;

  static constexpr std::size_t kMaxMessageBytes = 2048;
  static constexpr std::uint32_t kWriteDelayMs = 400;
  // Any local user may reach the socket; the peer check decides who stays.
  static constexpr unsigned kSocketMode = 0666;
  static constexpr int kListenBacklog = 16;
  // Connections one user, and all users together, may hold.
  static constexpr std::size_t kMaxClientsPerUser = 8;
  static constexpr std::size_t kMaxClients = 64;
  // A refused or malformed peer is noted at most once a minute per user.
  static constexpr std::uint64_t kNoteIntervalMs = 60000;

  CNamedPipe();
  ~CNamedPipe() override;
  CNamedPipe(const CNamedPipe&) = delete;
  CNamedPipe& operator=(const CNamedPipe&) = delete;

  // Only the local machine (".") is served.
  void SetNames(const std::string& baseName, const std::string& serverName);
  // Creates (server) or connects (client) the socket and starts the threads.
  bool Open(bool server, const std::u16string& quitWord, Callback callback);
  // Waits the write delay, then writes the message whole: the client to the
  // server, the server to every client (true when at least one got it).
  // Writing the quit word closes this end afterwards.
  virtual bool Write(const std::u16string& message);
  // Server: to the client whose message is being delivered on this thread
  // (an answer goes to the asker only); elsewhere as Write.
  bool Reply(const std::u16string& message);
  // Stops the reader and closes the connections; queued messages are still delivered.
  void Close();
  // Queues a message as if the peer had sent it.
  void PutIntoQueue(const std::u16string& message);

  // True while the delivery thread hands out messages.
  bool Delivering() const { return delivering_.load(); }
  // Server: at least one client is connected; ClientCount says how many.
  bool ClientConnected() const { return ClientCount() > 0; }
  std::size_t ClientCount() const;
  std::string SocketPath() const;  // "<run folder><base>"
  // Tests shorten the pause before each write, and the interval of the notes on refused peers.
  void SetWriteDelayMs(std::uint32_t ms) { writeDelayMs_ = ms; }
  void SetNoteIntervalMs(std::uint64_t ms) { noteIntervalMs_ = ms; }

  // The wire form of a message: its UTF-16LE units and one zero unit.
  static std::string Encode(const std::u16string& message);
  // The text of one received message up to its first zero unit; false with
  // the reason when it is not a message (odd length, no terminator, broken UTF-16).
  static bool Decode(const char* data, std::size_t size, std::u16string* text, std::string* problem);

 private:
  struct Client {
    std::uint64_t id = 0;
    platform::SeqPacketSocket socket;
    uid_t uid = 0;
    pid_t pid = 0;
    bool privileged = false;  // root or the service's own user
    std::string session;      // the local session it was let in for
  };
  struct Queued {
    std::uint64_t client = 0;  // 0: posted by this process
    std::u16string text;
  };
  struct NoteState {
    bool lined = false;  // a line was written
    std::uint64_t lastLineMs = 0;
    unsigned long held = 0;  // notes since the last line
  };

  bool OpenServer();
  bool OpenClient();
  void ServerLoop();
  void ClientLoop();
  void AcceptOne();
  bool Admit(const platform::PeerCredentials& peer, Client* client);
  void ReadClient(const std::shared_ptr<Client>& client, std::vector<char>& buffer);
  bool MayQuit(const Client& client) const;
  void DropClient(std::uint64_t id);
  void DropEndedSessions();
  void DropAllClients();
  // An information line for a refused or malformed peer, at most one per user a minute.
  void Note(uid_t uid, const std::string& text);
  // The text of a received message; empty (and noted) when it is not one.
  bool TakeMessage(uid_t uid, const char* data, long size, bool truncated, std::u16string* text);
  void DeliveryLoop();
  void StopThreads();
  bool SendTo(Client& client, const std::string& wire);

  std::string baseName_;
  std::string serverName_ = ".";
  bool server_ = false;
  std::u16string quitWord_;
  Callback callback_;
  std::uint32_t writeDelayMs_ = kWriteDelayMs;

  std::atomic<bool> running_{false};
  std::atomic<bool> delivering_{false};
  std::atomic<bool> quitting_{false};  // this end wrote the quit word
  std::thread reader_;
  std::thread delivery_;
  platform::WakeEvent wake_;  // wakes the server's reader
  platform::sessions::SessionMonitor sessions_;

  mutable std::mutex connectionLock_;
  platform::SeqPacketSocket listener_;                // server
  std::vector<std::shared_ptr<Client>> clients_;      // server
  std::uint64_t nextClientId_ = 1;
  platform::SeqPacketSocket connection_;              // client

  std::mutex queueLock_;
  std::condition_variable queued_;
  std::deque<Queued> queue_;
  bool stopDelivery_ = false;

  std::mutex noteLock_;
  std::map<uid_t, NoteState> notes_;
  std::atomic<std::uint64_t> noteIntervalMs_{kNoteIntervalMs};
};
