/*
 * Gives a systemd test machine a temporary data folder with a starting AGC.bin, and reads the
 * agent's .lgf logs straight from that folder on the host.
 */
#include "support/AgentMachine.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string AgentMachine::MakeDataFolder(const std::string& tag) {
  std::string pattern = "/tmp/" + tag + "-data-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real path; failure gives
  // an empty string.
  if (!::mkdtemp(pattern.data())) return {};
  std::ofstream(pattern + "/AGC.bin") << "[Task.ConfigUpdate]\nConfigUrl=http://127.0.0.1:9/config\n";
  return pattern;
}

AgentMachine::AgentMachine(const std::string& tag) : AgentMachine(tag, MakeDataFolder(tag)) {}

AgentMachine::AgentMachine(const std::string& /*tag*/, std::string data)
    : SystemdMachine({{data, "/var/lib/Coravel"}}), data_(std::move(data)) {}

AgentMachine::~AgentMachine() {
  PowerOff();  // before its data folder goes
  std::error_code ignored;
  if (!data_.empty()) std::filesystem::remove_all(data_, ignored);
}

std::string AgentMachine::Logs() const {
  std::string text;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(data_, ignored)) {
    if (entry.path().extension() != ".lgf") continue;
    std::ifstream in(entry.path());
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

bool AgentMachine::LogHas(const std::string& text, int timeoutMs) const {
  return WaitUntil([&] { return Logs().find(text) != std::string::npos; }, timeoutMs);
}

}  // namespace testsupport
