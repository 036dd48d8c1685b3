#include "agent/comms/CNamedPipe.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/sessions.h"

namespace {

// Reads of a connected end wake this often to see whether the end was closed.
constexpr int kReadPollMs = 100;

}  // namespace

CNamedPipe::CNamedPipe() { SetName("NamedPipe"); }

CNamedPipe::~CNamedPipe() {
  Close();
  StopThreads();
}

void CNamedPipe::SetNames(const std::string& baseName, const std::string& serverName) {
  baseName_ = baseName;
  serverName_ = serverName;
}

std::string CNamedPipe::InboundPath() const { return platform::paths::RunFolder() + baseName_ + "_IN"; }
std::string CNamedPipe::OutboundPath() const { return platform::paths::RunFolder() + baseName_ + "_OUT"; }

bool CNamedPipe::Open(bool server, const std::u16string& quitWord, Callback callback) {
  if (!callback || serverName_ != ".") return false;
  StopThreads();  // an end that ran before is opened anew
  server_ = server;
  quitWord_ = quitWord;
  callback_ = std::move(callback);
  if (!(server ? OpenServer() : OpenClient())) return false;

  running_ = true;
  quitting_ = false;
  stopDelivery_ = false;
  delivering_ = true;
  try {
    reader_ = std::thread(&CNamedPipe::ReaderLoop, this);
    delivery_ = std::thread(&CNamedPipe::DeliveryLoop, this);
  } catch (const std::system_error&) {
    ReportError("Cannot create pipe thread");
    Close();
    StopThreads();
    return false;
  }
  if (server) Report("Successfully created named pipes");
  return true;
}

bool CNamedPipe::OpenServer() {
  // Parents stay readable for the users' trays; the sockets carry their own mode.
  platform::paths::CreateFolders(platform::paths::RunFolder(), 0755);
  return CreateListeners();
}

bool CNamedPipe::CreateListeners() {
  int error = 0;
  inListener_ = platform::SeqPacketSocket::Listen(InboundPath(), kSocketMode, &error);
  if (!inListener_.Valid()) {
    ReportError("Cannot CreateNamedPipe for inbound pipe");
    return false;
  }
  outListener_ = platform::SeqPacketSocket::Listen(OutboundPath(), kSocketMode, &error);
  if (!outListener_.Valid()) {
    ReportError("Cannot CreateNamedPipe for outbound pipe");
    inListener_.Close();
    return false;
  }
  return true;
}

bool CNamedPipe::OpenClient() {
  int error = 0;
  // The server's outbound socket is this end's inbound, and the reverse.
  platform::SeqPacketSocket in = platform::SeqPacketSocket::Connect(OutboundPath(), &error);
  if (!in.Valid()) {
    Report("Cannot CreateFile for inbound pipe %ld", static_cast<long>(platform::Win32FromErrno(error)));
    return false;
  }
  platform::SeqPacketSocket out = platform::SeqPacketSocket::Connect(InboundPath(), &error);
  if (!out.Valid()) {
    Report("Cannot CreateFile for outbound pipe %ld", static_cast<long>(platform::Win32FromErrno(error)));
    return false;
  }
  std::lock_guard<std::mutex> hold(connectionLock_);
  inbound_ = std::move(in);
  outbound_ = std::move(out);
  return true;
}

bool CNamedPipe::ClientConnected() const {
  std::lock_guard<std::mutex> hold(connectionLock_);
  return server_ && inbound_.Valid();
}

// A client opens the server's outbound socket first, then its inbound one.
bool CNamedPipe::AcceptClient() {
  int error = 0;
  platform::SeqPacketSocket out = outListener_.Accept(kListenPollMs, &error);
  if (!out.Valid()) return false;
  platform::SeqPacketSocket in = inListener_.Accept(kPairingWaitMs, &error);
  if (!in.Valid()) {
    Report("A client connected only one of the two pipes; dropped");
    return false;
  }
  if (!PeerAllowed(out, in)) return false;
  // No listener while a client is connected: the next client's connect is refused.
  inListener_.Close();
  outListener_.Close();
  std::lock_guard<std::mutex> hold(connectionLock_);
  inbound_ = std::move(in);
  outbound_ = std::move(out);
  return true;
}

bool CNamedPipe::PeerAllowed(const platform::SeqPacketSocket& first, const platform::SeqPacketSocket& second) {
  platform::PeerCredentials a, b;
  if (!first.Peer(&a) || !second.Peer(&b)) {
    ReportError("Refused a client whose credentials cannot be read");
    return false;
  }
  if (a.pid != b.pid) {
    ReportError("Refused a client: the two pipes were opened by processes %ld and %ld", static_cast<long>(a.pid),
                static_cast<long>(b.pid));
    return false;
  }
  if (a.uid == 0 || a.uid == ::geteuid() || platform::sessions::UserHasSession(a.uid)) return true;
  ReportError("Refused a client of user %lu (process %ld): no login session on this machine",
              static_cast<unsigned long>(a.uid), static_cast<long>(a.pid));
  return false;
}

void CNamedPipe::DropClient() {
  std::lock_guard<std::mutex> hold(connectionLock_);
  inbound_.Close();
  outbound_.Close();
}

void CNamedPipe::ReaderLoop() {
  std::vector<char> buffer(kMaxMessageBytes);
  while (running_) {
    if (server_ && !inbound_.Valid()) {
      AcceptClient();
      continue;
    }
    bool truncated = false;
    int error = 0;
    const long n = inbound_.Receive(buffer.data(), buffer.size(), kReadPollMs, &truncated, &error);
    if (n == platform::SeqPacketSocket::kTimedOut) continue;
    if (n > 0) {
      if (OnReceived(buffer.data(), n, truncated)) running_ = false;
      continue;
    }
    if (n == platform::SeqPacketSocket::kClosed && running_) {
      if (!server_ && !quitting_) {
        // The service has gone: its tray is told as if it had sent the quit word.
        PutIntoQueue(quitWord_);
        break;
      }
      // The client has gone; the next one may come. Listening again before the
      // old connection is dropped, so nobody sees the channel without sockets.
      const bool listening = CreateListeners();
      DropClient();
      if (!listening) break;
      continue;
    }
    break;
  }
  Report("Shutting down pipe thread");
  running_ = false;
  DropClient();
  inListener_.Close();
  outListener_.Close();
}

bool CNamedPipe::OnReceived(const char* data, long size, bool truncated) {
  if (truncated) {
    ReportError("Dropped a pipe message of %ld bytes: more than %zu", size, kMaxMessageBytes);
    return false;
  }
  std::u16string text;
  std::string problem;
  if (!Decode(data, static_cast<std::size_t>(size), &text, &problem)) {
    ReportError("Dropped a pipe message of %ld bytes: %s", size, problem.c_str());
    return false;
  }
  if (text.empty()) return false;
  PutIntoQueue(text);
  return text == quitWord_;  // still delivered; nothing is read after it
}

void CNamedPipe::PutIntoQueue(const std::u16string& message) {
  std::lock_guard<std::recursive_mutex> hold(queueLock_);
  queue_.push_back(message);
}

void CNamedPipe::DeliveryLoop() {
  for (;;) {
    bool quitDelivered = false;
    {
      std::lock_guard<std::recursive_mutex> hold(queueLock_);
      // By index: a callback may queue more, which this pass delivers too.
      for (std::size_t i = 0; i < queue_.size(); ++i) {
        std::u16string message = queue_[i];
        callback_(message);
        if (message == quitWord_) {
          quitDelivered = true;
          break;
        }
      }
      queue_.clear();  // what stood behind the quit word is dropped
    }
    if (quitDelivered) break;
    std::unique_lock<std::mutex> wait(wakeLock_);
    if (wake_.wait_for(wait, std::chrono::milliseconds(kDeliveryPauseMs), [this] { return stopDelivery_.load(); }))
      break;
  }
  delivering_ = false;
}

bool CNamedPipe::Write(const std::u16string& message) {
  platform::SleepMs(writeDelayMs_);
  const std::string wire = Encode(message);
  if (wire.size() > kMaxMessageBytes) {
    ReportError("Cannot write a pipe message of %zu bytes: more than %zu", wire.size(), kMaxMessageBytes);
    return false;
  }
  const bool quit = message == u"QUIT";
  {
    std::lock_guard<std::mutex> hold(connectionLock_);
    if (!outbound_.Valid()) return false;
    // The peer may close before this end does: that is no peer going away.
    if (quit) quitting_ = true;
    int error = 0;
    if (!outbound_.Send(wire.data(), wire.size(), &error)) {
      quitting_ = false;
      return false;
    }
  }
  if (quit) Close();
  return true;
}

void CNamedPipe::Close() {
  running_ = false;
  std::lock_guard<std::mutex> hold(connectionLock_);
  // Wakes the reader, which closes the sockets on its way out.
  inbound_.Shutdown();
  outbound_.Shutdown();
  if (!reader_.joinable()) {
    inbound_.Close();
    outbound_.Close();
  }
}

void CNamedPipe::StopThreads() {
  running_ = false;
  {
    std::lock_guard<std::mutex> hold(wakeLock_);
    stopDelivery_ = true;
  }
  wake_.notify_all();
  for (std::thread* thread : {&reader_, &delivery_}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();  // the end is closed from its own callback
    } else {
      thread->join();
    }
  }
  delivering_ = false;
}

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

bool CNamedPipe::Decode(const char* data, std::size_t size, std::u16string* text, std::string* problem) {
  text->clear();
  if (size % 2 != 0) {
    *problem = "odd length";
    return false;
  }
  std::u16string units;
  bool terminated = false;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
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
