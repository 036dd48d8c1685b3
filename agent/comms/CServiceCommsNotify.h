// Receiver of the service-tray messages: every message that arrives (from the
// peer or posted locally) is split into its command word and argument and
// handed to each subscribed receiver, which acts on the words it knows.
#pragma once
#include <string>

class CServiceCommsNotify {
 public:
  virtual ~CServiceCommsNotify() = default;
  virtual void OnServiceCommand(std::u16string word, std::u16string argument) = 0;
};
