/*
 * Carries UTF-16 text between processes over a local packet socket, either as a server with many
 * clients or as a single client. A reader thread, ServerLoop or ClientLoop, checks and decodes
 * what arrives and appends it to queue_. DeliveryLoop takes it from there and runs the callback,
 * so a slow callback does not hold up reading. Writes go out on the calling thread under
 * connectionLock_, which also guards the client list; queueLock_ guards the queue and noteLock_
 * the rate-limited log lines. SetNames belongs before Open, and Close before StopThreads when an
 * end is torn down.
 */
#include "agent/comms/CNamedPipe.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/sessions.h"
#include "platform/text.h"

namespace {

// The client whose message the delivery thread is handing out, for Reply.
thread_local const CNamedPipe* tDeliveringPipe = nullptr;
thread_local std::uint64_t tDeliveringClient = 0;

}  // namespace

CNamedPipe::CNamedPipe() { SetName("NamedPipe"); }

CNamedPipe::~CNamedPipe() {
  // Close goes first because its shutdown wakes a client reader blocked in Receive. StopThreads
  // sets only the wake event, which ClientLoop does not wait on, so its join could otherwise hang.
  Close();
  StopThreads();
}

void CNamedPipe::SetNames(const std::string& baseName, const std::string& serverName) {
  baseName_ = baseName;
  serverName_ = serverName;
}

std::string CNamedPipe::SocketPath() const { return platform::paths::RunFolder() + baseName_; }

bool CNamedPipe::Open(bool server, const std::u16string& quitWord, Callback callback) {
  if (!callback || serverName_ != ".") return false;
  StopThreads();  // an end that ran before is opened anew
  server_ = server;
  quitWord_ = quitWord;
  callback_ = std::move(callback);
  if (!(server ? OpenServer() : OpenClient())) return false;

  // Set before the threads start, since both reader loops end as soon as they see it false.
  running_ = true;
  quitting_ = false;
  {
    // StopThreads left this flag true; a new DeliveryLoop would end at its first empty queue.
    std::lock_guard<std::mutex> hold(queueLock_);
    stopDelivery_ = false;
  }
  // Also set before the thread starts, so that the false DeliveryLoop writes at its end is not
  // overwritten here.
  delivering_ = true;
  try {
    reader_ = std::thread(server ? &CNamedPipe::ServerLoop : &CNamedPipe::ClientLoop, this);
    delivery_ = std::thread(&CNamedPipe::DeliveryLoop, this);
  } catch (const std::system_error&) {
    // The reader may already be running when the second thread fails to start, so the end is taken
    // down like a working one.
    ReportError("Cannot create pipe thread");
    Close();
    StopThreads();
    return false;
  }
  if (server) Report("Successfully created named pipes");
  return true;
}

bool CNamedPipe::OpenServer() {
  if (!wake_.Valid()) {
    ReportError("Cannot create the pipe thread's wake event");
    return false;
  }
  // StopThreads, called earlier in Open, has set this event; without the clear the reader's first
  // wait would return for nothing.
  wake_.Clear();
  // Parents stay readable for the users' trays; the socket carries its own mode.
  platform::paths::CreateFolders(platform::paths::RunFolder(), 0755);
  int error = 0;
  platform::SeqPacketSocket listener = platform::SeqPacketSocket::Listen(SocketPath(), kSocketMode, &error, kListenBacklog);
  if (!listener.Valid()) {
    ReportError("Cannot CreateNamedPipe %ld", static_cast<long>(platform::Win32FromErrno(error)));
    return false;
  }
  // Without logind there are no sessions to follow.
  sessions_.Start();
  std::lock_guard<std::mutex> hold(connectionLock_);
  listener_ = std::move(listener);
  return true;
}

bool CNamedPipe::OpenClient() {
  int error = 0;
  platform::SeqPacketSocket connection = platform::SeqPacketSocket::Connect(SocketPath(), &error);
  if (!connection.Valid()) {
    // An information line, not an error: CServiceComms::ConnectClient tries again and reports the
    // final failure itself.
    Report("Cannot CreateFile for pipe %ld", static_cast<long>(platform::Win32FromErrno(error)));
    return false;
  }
  std::lock_guard<std::mutex> hold(connectionLock_);
  connection_ = std::move(connection);
  return true;
}

std::size_t CNamedPipe::ClientCount() const {
  std::lock_guard<std::mutex> hold(connectionLock_);
  return server_ ? clients_.size() : 0;
}

void CNamedPipe::ServerLoop() {
  std::vector<char> buffer(kMaxMessageBytes);
  while (running_) {
    // The three fixed entries keep positions 0 to 2, and client i of the snapshot stands at 3 + i,
    // so with two clients they are entries 3 and 4. The list is rebuilt each round, so a client
    // accepted now is first waited on in the next one.
    std::vector<platform::WaitEntry> entries{{wake_.Fd()}, {listener_.Fd()}, {sessions_.Fd()}};
    std::vector<std::shared_ptr<Client>> clients;
    {
      // The lock covers only the copy: held over the wait, it would block Write and ClientCount.
      // The shared pointers keep a client alive for this round even if it is dropped from clients_
      // meanwhile.
      std::lock_guard<std::mutex> hold(connectionLock_);
      clients = clients_;
    }
    for (const auto& client : clients) entries.push_back({client->socket.Fd()});
    if (platform::WaitAny(entries, -1) < 0) {
      ReportError("Cannot wait on the pipes");
      break;
    }
    if (!running_) break;
    if (entries[0].ready) wake_.Clear();
    if (entries[1].ready) AcceptOne();
    if (entries[2].ready) {
      sessions_.Flush();
      DropEndedSessions();
    }
    // Testing running_ here stops the round after an accepted quit word, so clients further down
    // the list are not read.
    for (std::size_t i = 0; i < clients.size() && running_; ++i)
      if (entries[3 + i].ready) ReadClient(clients[i], buffer);
  }
  Report("Shutting down pipe thread");
  running_ = false;
  // DropAllClients takes connectionLock_ itself, so it must run before the lock below: the mutex
  // is not recursive.
  DropAllClients();
  std::lock_guard<std::mutex> hold(connectionLock_);
  listener_.Close();
  sessions_.Stop();
}

void CNamedPipe::AcceptOne() {
  int error = 0;
  platform::SeqPacketSocket socket = listener_.Accept(0, &error);
  if (!socket.Valid()) {
    // Out of descriptors the connection stays queued and the listener readable:
    // a short pause instead of spinning until one is free again.
    if (error == EMFILE || error == ENFILE) {
      Note(static_cast<uid_t>(-1), "Cannot accept a pipe client: no free file descriptor");
      platform::SleepMs(100);
    }
    return;
  }
  platform::PeerCredentials peer;
  if (!socket.Peer(&peer)) {
    Note(static_cast<uid_t>(-1), "Refused a client whose credentials cannot be read");
    return;  // closed at once
  }
  auto client = std::make_shared<Client>();
  if (!Admit(peer, client.get())) return;
  // The socket moves into the client only after Admit agrees; on a refusal the local one closes as
  // this function returns.
  client->socket = std::move(socket);
  std::lock_guard<std::mutex> hold(connectionLock_);
  // Ids start at 1, which leaves 0 free to mark messages posted by this process.
  client->id = nextClientId_++;
  clients_.push_back(std::move(client));
}

// Decides whether a connected peer may stay, and fills in its identity for later checks. Root and
// the service's own user need no session, but the connection limits apply to them too.
bool CNamedPipe::Admit(const platform::PeerCredentials& peer, Client* client) {
  client->uid = peer.uid;
  client->pid = peer.pid;
  client->privileged = peer.uid == 0 || peer.uid == ::geteuid();
  if (!client->privileged && !platform::sessions::LocalSessionOfPeer(peer.pid, peer.uid, &client->session)) {
    Note(peer.uid, platform::Format("Refused a client of user %lu (process %ld): no local session on this machine",
                                    static_cast<unsigned long>(peer.uid), static_cast<long>(peer.pid)));
    return false;
  }
  std::lock_guard<std::mutex> hold(connectionLock_);
  // Counts what this user already holds: with 8 connections open, the ninth is refused. The new
  // client is added later under a separate lock, yet the limit holds because only the reader
  // thread adds clients.
  const auto own = static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c->uid == peer.uid; }));
  if (own >= kMaxClientsPerUser || clients_.size() >= kMaxClients) {
    Note(peer.uid, platform::Format("Refused a client of user %lu (process %ld): too many connections",
                                    static_cast<unsigned long>(peer.uid), static_cast<long>(peer.pid)));
    return false;
  }
  return true;
}

void CNamedPipe::ReadClient(const std::shared_ptr<Client>& client, std::vector<char>& buffer) {
  bool truncated = false;
  int error = 0;
  // The zero timeout keeps one client from stalling the others; if nothing is there after all, the
  // client simply stays.
  const long n = client->socket.Receive(buffer.data(), buffer.size(), 0, &truncated, &error);
  if (n == platform::SeqPacketSocket::kTimedOut) return;
  if (n == platform::SeqPacketSocket::kClosed || n == platform::SeqPacketSocket::kFailed) {
    DropClient(client->id);  // the client has gone; the others stay
    return;
  }
  std::u16string text;
  // A malformed message costs only itself: the client stays connected and may send again.
  if (!TakeMessage(client->uid, buffer.data(), n, truncated, &text)) return;
  // The right to quit is checked before queueing, because DeliveryLoop stops at the quit word
  // whichever client sent it.
  if (text == quitWord_) {
    if (!MayQuit(*client)) {
      // Only the household's console stops the service; another tray just leaves.
      Report("A client of user %lu (process %ld) asked to quit from outside the console; closed that client",
             static_cast<unsigned long>(client->uid), static_cast<long>(client->pid));
      DropClient(client->id);
      return;
    }
    running_ = false;  // still delivered; nothing is read after it
  }
  std::lock_guard<std::mutex> hold(queueLock_);
  queue_.push_back({client->id, std::move(text)});
  queued_.notify_all();
}

bool CNamedPipe::MayQuit(const Client& client) const {
  if (client.privileged) return true;
  std::string active;
  std::uint32_t error = 0;
  // A session is compared with the one active on the console right now, so the answer for the same
  // client can change when users switch. If the active session cannot be found, the quit is
  // refused.
  return !client.session.empty() && platform::sessions::ActiveConsoleSession(&active, &error) &&
         active == client.session;
}

bool CNamedPipe::TakeMessage(uid_t uid, const char* data, long size, bool truncated, std::u16string* text) {
  if (size == platform::SeqPacketSocket::kEmpty) {
    Note(uid, platform::Format("Dropped an empty pipe message of user %lu", static_cast<unsigned long>(uid)));
    return false;
  }
  if (truncated) {
    Note(uid, platform::Format("Dropped a pipe message of %ld bytes of user %lu: more than %zu", size,
                               static_cast<unsigned long>(uid), kMaxMessageBytes));
    return false;
  }
  std::string problem;
  if (!Decode(data, static_cast<std::size_t>(size), text, &problem)) {
    Note(uid, platform::Format("Dropped a pipe message of %ld bytes of user %lu: %s", size,
                               static_cast<unsigned long>(uid), problem.c_str()));
    return false;
  }
  // A lone terminator decodes to empty text and is dropped without a note.
  return !text->empty();
}

// Writes at most one line per user and interval, counting the rest. With 60000 ms, notes at 0, 10,
// 20 and 70 seconds give a line at 0, two held, and at 70 a line ending in "and 2 more".
void CNamedPipe::Note(uid_t uid, const std::string& text) {
  const std::uint64_t now = platform::MonotonicMs();
  const std::uint64_t interval = noteIntervalMs_.load();
  unsigned long held = 0;
  {
    std::lock_guard<std::mutex> hold(noteLock_);
    // Users quiet for a minute are forgotten, so the table stays small.
    if (notes_.size() > 256) {
      for (auto it = notes_.begin(); it != notes_.end();)
        it = now - it->second.lastLineMs >= interval ? notes_.erase(it) : std::next(it);
    }
    // A user not seen before gets a fresh state with lined false, so the first note is written
    // whatever the clock says.
    NoteState& state = notes_[uid];
    if (state.lined && now - state.lastLineMs < interval) {
      ++state.held;
      return;
    }
    held = state.held;
    // The state is updated under the lock but the line is written after it, so logging does not
    // block other callers.
    state = NoteState{true, now, 0};
  }
  // An information line: refused peers are what the check is for, not failures of the agent.
  if (held == 0) {
    Report("%s", text.c_str());
  } else {
    Report("%s (and %lu more from this user in the last minute)", text.c_str(), held);
  }
}

void CNamedPipe::DropClient(std::uint64_t id) {
  std::lock_guard<std::mutex> hold(connectionLock_);
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c->id == id; }),
                 clients_.end());
}

void CNamedPipe::DropEndedSessions() {
  // Works on a copy because DropClient takes connectionLock_ itself; holding it across this loop
  // would deadlock. The session queries also run without the lock.
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> hold(connectionLock_);
    clients = clients_;
  }
  for (const auto& client : clients) {
    if (client->privileged || client->session.empty() || platform::sessions::IsLocalInteractive(client->session))
      continue;
    Report("Closed the client of user %lu (process %ld): its session %s ended", static_cast<unsigned long>(client->uid),
           static_cast<long>(client->pid), client->session.c_str());
    DropClient(client->id);
  }
}

void CNamedPipe::DropAllClients() {
  std::lock_guard<std::mutex> hold(connectionLock_);
  clients_.clear();
}

void CNamedPipe::ClientLoop() {
  std::vector<char> buffer(kMaxMessageBytes);
  while (running_) {
    bool truncated = false;
    int error = 0;
    // Waits without limit; at shutdown it is Close that ends the wait, by shutting the socket
    // down.
    const long n = connection_.Receive(buffer.data(), buffer.size(), -1, &truncated, &error);
    if (n == platform::SeqPacketSocket::kTimedOut) continue;
    if (n == platform::SeqPacketSocket::kClosed || n == platform::SeqPacketSocket::kFailed) {
      // A lost connection counts as the peer's leaving only if this end neither stopped nor wrote
      // the quit word itself.
      if (running_ && !quitting_) {
        // The service has gone: its tray is told as if it had sent the quit word.
        PutIntoQueue(quitWord_);
      }
      break;
    }
    std::u16string text;
    if (!TakeMessage(::getuid(), buffer.data(), n, truncated, &text)) continue;
    const bool quit = text == quitWord_;
    PutIntoQueue(text);
    if (quit) break;  // still delivered; nothing is read after it
  }
  running_ = false;
  std::lock_guard<std::mutex> hold(connectionLock_);
  connection_.Close();
}

void CNamedPipe::PutIntoQueue(const std::u16string& message) {
  std::lock_guard<std::mutex> hold(queueLock_);
  queue_.push_back({0, message});
  queued_.notify_all();
}

void CNamedPipe::DeliveryLoop() {
  for (;;) {
    std::deque<Queued> batch;
    {
      std::unique_lock<std::mutex> hold(queueLock_);
      queued_.wait(hold, [this] { return stopDelivery_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopped, and everything queued was delivered
      // Taking the whole queue at once lets the callback run without queueLock_, so it may call
      // PutIntoQueue; such messages come in a later batch, after the present one.
      batch.swap(queue_);
    }
    bool quitDelivered = false;
    for (Queued& item : batch) {
      tDeliveringPipe = this;
      // Reply reads this mark to find the asker. Being thread-local, it is not seen by a Reply
      // from another thread, which goes the way of Write.
      tDeliveringClient = item.client;
      callback_(item.text);
      tDeliveringPipe = nullptr;
      tDeliveringClient = 0;
      // With A, QUIT and B queued, A and QUIT reach the callback and B does not. The thread then
      // ends, and the clear below discards what arrived during the batch.
      if (item.text == quitWord_) {
        quitDelivered = true;
        break;  // what stood behind the quit word is dropped
      }
    }
    if (quitDelivered) {
      std::lock_guard<std::mutex> hold(queueLock_);
      queue_.clear();
      break;
    }
  }
  delivering_ = false;
}

// The caller holds connectionLock_ and may be looping over clients_, so a failed client is not
// erased here: DropClient would deadlock on the lock and disturb the loop.
bool CNamedPipe::SendTo(Client& client, const std::string& wire) {
  int error = 0;
  // Never waits on a client: one that does not read loses its connection, not the service's time.
  if (client.socket.Send(wire.data(), wire.size(), &error, false)) return true;
  Report("Closed the client of user %lu (process %ld): it does not take messages (%ld)",
         static_cast<unsigned long>(client.uid), static_cast<long>(client.pid),
         static_cast<long>(platform::Win32FromErrno(error)));
  // The shutdown makes the reader's next Receive report the connection closed, which leads to
  // DropClient.
  client.socket.Shutdown();  // the reader drops it
  wake_.Set();
  return false;
}

bool CNamedPipe::Write(const std::u16string& message) {
  // The pause comes before the lock, so other writers and the reader are not held up by it.
  platform::SleepMs(writeDelayMs_);
  const std::string wire = Encode(message);
  // The limit includes the terminator: 1023 units make exactly 2048 bytes and pass, 1024 make 2050
  // and are refused.
  if (wire.size() > kMaxMessageBytes) {
    ReportError("Cannot write a pipe message of %zu bytes: more than %zu", wire.size(), kMaxMessageBytes);
    return false;
  }
  const bool quit = message == quitWord_ && !quitWord_.empty();
  bool written = false;
  {
    std::lock_guard<std::mutex> hold(connectionLock_);
    if (server_) {
      // SendTo stands left of the || on purpose: the other way round, the first success would skip
      // the remaining clients.
      for (const auto& client : clients_) written = SendTo(*client, wire) || written;
    } else if (connection_.Valid()) {
      // The peer may close before this end does: that is no peer going away.
      if (quit) quitting_ = true;
      int error = 0;
      written = connection_.Send(wire.data(), wire.size(), &error);
      // Nothing was sent, so this end stays open and a later loss of the server must again count
      // as the peer leaving.
      if (!written) quitting_ = false;
    }
  }
  // Outside the block above, because Close takes connectionLock_ too.
  if (quit && written) Close();
  return written;
}

bool CNamedPipe::Reply(const std::u16string& message) {
  // A message posted by this process has client 0 and no asker, so its reply goes to all clients
  // through Write.
  if (!server_ || tDeliveringPipe != this || tDeliveringClient == 0) return Write(message);
  platform::SleepMs(writeDelayMs_);
  const std::string wire = Encode(message);
  if (wire.size() > kMaxMessageBytes) {
    ReportError("Cannot write a pipe message of %zu bytes: more than %zu", wire.size(), kMaxMessageBytes);
    return false;
  }
  std::lock_guard<std::mutex> hold(connectionLock_);
  for (const auto& client : clients_)
    if (client->id == tDeliveringClient) return SendTo(*client, wire);
  return false;  // the asker has gone
}

// Does not join the threads, so a callback may call it, for instance by writing the quit word.
void CNamedPipe::Close() {
  running_ = false;
  wake_.Set();
  std::lock_guard<std::mutex> hold(connectionLock_);
  // Wakes the client's reader, which closes the socket on its way out.
  connection_.Shutdown();
  // A joinable reader closes the sockets itself as it ends. Without one, nobody else would, so it
  // happens here.
  if (!reader_.joinable()) {
    connection_.Close();
    listener_.Close();
    clients_.clear();
  }
}

// Must be called without connectionLock_ or queueLock_ held, since the threads take them on their
// way out. DeliveryLoop still empties the queue before it obeys stopDelivery_.
void CNamedPipe::StopThreads() {
  running_ = false;
  wake_.Set();
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    stopDelivery_ = true;
  }
  queued_.notify_all();
  for (std::thread* thread : {&reader_, &delivery_}) {
    if (!thread->joinable()) continue;
    // A thread cannot join itself.
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();  // the end is closed from its own callback
    } else {
      thread->join();
    }
  }
  delivering_ = false;
}

// Writes the low byte of each unit first, whatever the machine's byte order: "QUIT" becomes 51 00
// 55 00 49 00 54 00 in hex, then 00 00, 10 bytes in all.
std::string CNamedPipe::Encode(const std::u16string& message) {
  std::string wire;
  wire.reserve(2 * (message.size() + 1));
  for (char16_t unit : message) {
    wire.push_back(static_cast<char>(unit & 0xFF));
    wire.push_back(static_cast<char>(unit >> 8));
  }
  wire.append(2, '\0');
  return wire;
}

// The text is handed over only when all checks pass; after a failure it is empty. Units behind the
// first zero unit are ignored and not checked.
bool CNamedPipe::Decode(const char* data, std::size_t size, std::u16string* text, std::string* problem) {
  text->clear();
  if (size % 2 != 0) {
    *problem = "odd length";
    return false;
  }
  std::u16string units;
  bool terminated = false;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    // The casts prevent sign extension: where char is signed, the bytes E9 00 would otherwise give
    // 0xFFE9 instead of 0x00E9.
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                                (static_cast<unsigned char>(data[i + 1]) << 8));
    if (unit == 0) {
      terminated = true;
      break;
    }
    units.push_back(unit);
  }
  if (!terminated) {
    *problem = "no terminator";
    return false;
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // A high surrogate must be followed by a low one, and the pair is stepped over together: D83D
    // DE00 passes, while either unit alone is refused.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      *problem = "broken UTF-16";
      return false;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      *problem = "broken UTF-16";
      return false;
    }
  }
  *text = std::move(units);
  return true;
}
