// The service's answers to what the tray asks over the channel: the user's
// settings writes ("SET_SETTINGS") and the figures of the connection details
// dialog ("GET_CONNECTION_DETAILS"), answered to the asking tray only. The
// sender check is the channel's own: only root, the service's user or a user
// with a local session on this machine gets a connection at all.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "agent/comms/CServiceCommsNotify.h"
#include "agent/foundation/CReporter.h"

class CServiceComms;
class DatabasePost;
class SpeedHistory;

class CTrayRequests : public CServiceCommsNotify, public CReporter {
 public:
  // Longest ISP name passed on: the answer must fit one channel message.
  static constexpr std::size_t kMaxTextChars = 128;

  // Subscribes to the channel; unsubscribes when destroyed.
  explicit CTrayRequests(CServiceComms& channel);
  CTrayRequests(CServiceComms& channel, SpeedHistory& history, const DatabasePost& results);
  ~CTrayRequests() override;
  CTrayRequests(const CTrayRequests&) = delete;
  CTrayRequests& operator=(const CTrayRequests&) = delete;

  void OnServiceCommand(std::u16string word, std::u16string argument) override;

  // "Name=0|Name=1|...": every field checked before anything is written.
  // False with the reason when any field is not a settable name with 0 or 1.
  static bool ParseSettings(const std::u16string& argument, std::vector<std::pair<std::string, bool>>* values,
                            std::string* reason);
  // Validates, writes and saves; the answer message.
  std::u16string SetSettings(const std::u16string& argument);
  // "CONNECTION_DETAILS name=value|..." and "SPEED_HISTORY YYYYMMDD:kbps,...".
  std::u16string ConnectionDetails() const;
  std::u16string SpeedHistoryMessage() const;

 private:
  // Each field in turn; stops at the first bad one.
  static bool TakeSettings(const std::u16string& argument, std::vector<std::pair<std::string, bool>>* values,
                           std::string* reason);

  CServiceComms& channel_;
  SpeedHistory& history_;
  const DatabasePost& results_;
};
