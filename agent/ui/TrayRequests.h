// The tray's questions to the service and their answers: the settings it asks
// the service to write, the connection details it asks for, and a waiter that
// sends one request and catches the answer off the channel.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/comms/CServiceCommsNotify.h"

// "SET_SETTINGS Name=0|Name=1|..."; empty when a name is not one the tray may
// set (the service would refuse the whole message).
std::u16string ComposeSetSettings(const std::vector<std::pair<std::string, bool>>& values);

// "name=value|name=value" of "CONNECTION_DETAILS"; fields without "=" are skipped.
std::map<std::u16string, std::u16string> ParseConnectionDetails(const std::u16string& argument);

struct DaySpeed {
  std::string day;  // "YYYYMMDD"
  long kbps = 0;
};
// "YYYYMMDD:kbps,..." of "SPEED_HISTORY", oldest first; malformed entries are
// skipped, and only the last 30 are kept.
std::vector<DaySpeed> ParseSpeedHistory(const std::u16string& argument);

// Replaces the printf conversions of a resource text ("%s", "%d", "%ld") in
// order with the given texts; "%%" becomes "%".
std::u16string FormatText(const std::u16string& format, const std::vector<std::u16string>& values);

// Subscribes to the channel for its lifetime and records the first message
// whose word is one of `answers`.
class CServiceRequest : public CServiceCommsNotify {
 public:
  explicit CServiceRequest(std::vector<std::u16string> answers);
  ~CServiceRequest() override;
  CServiceRequest(const CServiceRequest&) = delete;
  CServiceRequest& operator=(const CServiceRequest&) = delete;

  // Sends the request; false when it could not be written (no service).
  bool Send(const std::u16string& request);
  // True once an answer came; word and argument of the first one.
  bool Answered(std::u16string* word = nullptr, std::u16string* argument = nullptr) const;
  // Every answer so far, in arrival order.
  std::vector<std::pair<std::u16string, std::u16string>> Answers() const;
  // Waits up to timeoutMs for the answer word `word`.
  bool WaitFor(const std::u16string& word, std::uint32_t timeoutMs);

  void OnServiceCommand(std::u16string word, std::u16string argument) override;

 private:
  std::vector<std::u16string> answerWords_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::u16string, std::u16string>> answers_;
};
