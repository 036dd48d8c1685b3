// A systemd machine for agent tests: its data folder /var/lib/Coravel is a
// fresh host folder with a minimal configuration, so the agent's daily logs
// can be read from the test while the machine runs.
#pragma once
#include <string>

#include "support/SystemdMachine.h"

namespace testsupport {

class AgentMachine : public SystemdMachine {
 public:
  // The host folder is "/tmp/<tag>-data-XXXXXX"; removed again with the machine.
  explicit AgentMachine(const std::string& tag);
  ~AgentMachine();

  const std::string& DataFolder() const { return data_; }
  // Every daily log of the data folder, concatenated.
  std::string Logs() const;
  // Polls the logs until they hold `text`.
  bool LogHas(const std::string& text, int timeoutMs = 30000) const;

 private:
  AgentMachine(const std::string& tag, std::string data);
  static std::string MakeDataFolder(const std::string& tag);

  std::string data_;
};

}  // namespace testsupport
