/*
 * Turns the raw pipe into a command channel: messages arriving on the delivery thread pass through
 * Dispatch, which splits them and calls the subscribers in turn. Outgoing messages are shown to
 * the tap before Write or Reply sends them. Subscribers and tap have separate locks, so sending
 * from a receiver does not involve the subscriber lock.
 */
#include "agent/comms/CServiceComms.h"

#include <algorithm>
#include <exception>

#include "platform/clock.h"

namespace {
constexpr const char16_t* kQuitWord = u"QUIT";
}  // namespace

CServiceComms::CServiceComms() { SetName("ServiceComms"); }

bool CServiceComms::CreateServer() {
  SetNames(kBaseName, ".");
  if (!Open(true, kQuitWord, [this](std::u16string message) { Dispatch(message); })) {
    ReportError("Failed to create the server pipe");
    return false;
  }
  Report("Created pipe");
  return true;
}

bool CServiceComms::ConnectClient() {
  SetNames(kBaseName, ".");
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    if (Open(false, kQuitWord, [this](std::u16string message) { Dispatch(message); })) return true;
    // No pause follows the last attempt: ten attempts wait nine times, about 9 seconds by default.
    if (attempt < kConnectAttempts) platform::SleepMs(connectPauseMs_);
  }
  ReportError("Failed to connect client to named pipe");
  return false;
}

void CServiceComms::ShowTap(const std::u16string& message) {
  SendTap tap;
  {
    // Copied so the tap runs unlocked and may itself call Send or SetSendTap.
    std::lock_guard<std::mutex> lock(tapLock_);
    tap = tap_;
  }
  if (tap) tap(message);
}

bool CServiceComms::Send(const std::u16string& message) {
  ShowTap(message);
  return Write(message);
}

bool CServiceComms::SendReply(const std::u16string& message) {
  ShowTap(message);
  return Reply(message);
}

void CServiceComms::PostLocal(const std::u16string& message) {
  // Without a running delivery thread a queued message would just lie there, so it is dispatched
  // directly.
  if (Delivering()) {
    PutIntoQueue(message);
  } else {
    Dispatch(message);
  }
}

void CServiceComms::Subscribe(CServiceCommsNotify* receiver) {
  std::lock_guard<std::recursive_mutex> lock(subscribersLock_);
  subscribers_.push_back(receiver);
}

void CServiceComms::Unsubscribe(CServiceCommsNotify* receiver) {
  std::lock_guard<std::recursive_mutex> lock(subscribersLock_);
  // Removes one entry only; a receiver subscribed twice stays subscribed once.
  auto it = std::find(subscribers_.begin(), subscribers_.end(), receiver);
  if (it != subscribers_.end()) subscribers_.erase(it);
}

void CServiceComms::SetSendTap(SendTap tap) {
  std::lock_guard<std::mutex> lock(tapLock_);
  tap_ = std::move(tap);
}

void CServiceComms::SplitMessage(const std::u16string& message, std::u16string& word,
                                 std::u16string& argument) {
  // "SHOW_MSG 1|a b" gives "SHOW_MSG" and "1|a b"; later blanks stay in the argument.
  auto blank = message.find(u' ');
  if (blank == std::u16string::npos) {
    word = message;
    argument.clear();
  } else {
    word = message.substr(0, blank);
    argument = message.substr(blank + 1);
  }
}

void CServiceComms::Dispatch(const std::u16string& message) {
  std::u16string word, argument;
  SplitMessage(message, word, argument);
  // Held during the calls, so Unsubscribe from another thread returns only after the pass. Being
  // recursive, it lets receivers call back in.
  std::lock_guard<std::recursive_mutex> lock(subscribersLock_);
  // Index loop: a receiver may subscribe or unsubscribe during the pass.
  for (std::size_t i = 0; i < subscribers_.size(); ++i) {
    // A receiver's failure stays with that receiver: the channel keeps serving.
    try {
      subscribers_[i]->OnServiceCommand(word, argument);
    } catch (const std::exception& e) {
      ReportError("A receiver failed on a channel message: %s", e.what());
    } catch (...) {
      ReportError("A receiver failed on a channel message");
    }
  }
}

CServiceComms& ServiceComms() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static CServiceComms* comms = new CServiceComms();
  return *comms;
}
