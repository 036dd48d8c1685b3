// The service's end of the channel inside a test: records every message the
// tray sends and answers the tray's requests with fixed figures.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/comms/CServiceComms.h"

class FakeService : public CServiceCommsNotify {
 public:
  // The answer to one received message (word, argument); empty answers send nothing.
  using Answerer = std::function<std::vector<std::u16string>(const std::u16string&, const std::u16string&)>;

  FakeService();
  ~FakeService() override;
  bool Start();
  void Stop();
  void SetAnswerer(Answerer answerer);
  bool Send(const std::u16string& message);

  // Every message received, as "WORD argument".
  std::vector<std::u16string> Received() const;
  // Waits until a message equal to `message` arrived.
  bool WaitFor(const std::u16string& message, int timeoutMs);

  void OnServiceCommand(std::u16string word, std::u16string argument) override;

 private:
  CServiceComms end_;
  Answerer answerer_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::u16string> received_;
  bool started_ = false;
};

// The fixed figures of the connection details the fake service gives.
std::vector<std::u16string> LabConnectionDetails();
