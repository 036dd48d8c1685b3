// The process's one channel object: in the service the server end of the
// service-tray channel, in the tray the client end. Receivers subscribe for
// every message; a message is a command word, optionally a blank and an argument.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/comms/CNamedPipe.h"
#include "agent/comms/CServiceCommsNotify.h"

class CServiceComms : public CNamedPipe {
 public:
  static constexpr const char* kBaseName = "QUORLANE_COMMS";
  static constexpr int kConnectAttempts = 10;
  static constexpr std::uint32_t kConnectPauseMs = 1000;

  CServiceComms();
  ~CServiceComms() override = default;

  // Service side: the server end with the quit word "QUIT".
  bool CreateServer();
  // Tray side: up to ten attempts to reach the service, a second apart.
  bool ConnectClient();

  // Writes the message to the peer (the service: to every tray); true when
  // written. A message to an absent peer is lost.
  virtual bool Send(const std::u16string& message);
  // The answer to the message being handed to the receivers: the service
  // writes it to the asking client only.
  bool SendReply(const std::u16string& message);
  // Puts the message into the own queue: it reaches the own receivers as if
  // the peer had sent it (at once, on this thread, when no end is open).
  void PostLocal(const std::u16string& message);
  void Subscribe(CServiceCommsNotify* receiver);
  void Unsubscribe(CServiceCommsNotify* receiver);

  // Sees every message given to Send or SendReply, in order, whether or not a peer is
  // connected (the tray's view of the service, for tests and the demo).
  using SendTap = std::function<void(const std::u16string&)>;
  void SetSendTap(SendTap tap);

  // Splits at the first blank: the word before it, the argument after it.
  static void SplitMessage(const std::u16string& message, std::u16string& word,
                           std::u16string& argument);

  // Tests shorten the pause between connection attempts.
  void SetConnectPauseMs(std::uint32_t ms) { connectPauseMs_ = ms; }

 protected:
  // Hands one message to every receiver in subscription order.
  void Dispatch(const std::u16string& message);

 private:
  // Hands an outgoing message to the tap, if one is set (outside its lock).
  void ShowTap(const std::u16string& message);
  std::recursive_mutex subscribersLock_;
  std::vector<CServiceCommsNotify*> subscribers_;
  std::mutex tapLock_;
  SendTap tap_;
  std::uint32_t connectPauseMs_ = kConnectPauseMs;
};

// The process's channel object, created on first use and never destroyed.
CServiceComms& ServiceComms();
