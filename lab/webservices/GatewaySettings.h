// What the gateway detection service answers: its own settings, the address
// it saw, and an agent ID for agents that have none yet.
#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class GatewaySettings {
 public:
  GatewaySettings(std::string isp, std::string country, long profile, long firstAgentId);

  // The "gateway.ini" answer for a request from `remote` carrying `agent`
  // (0 or empty for an agent without an ID).
  std::string Answer(const std::string& remote, const std::string& agent);

  // Changes from the control endpoint; an empty `name` of Extra clears the extras.
  void SetIsp(const std::string& isp);
  void SetCountry(const std::string& country);
  void SetProfile(long profile);
  void SetIpAddress(const std::string& ip);  // "" answers the address seen
  void SetFixedAgentId(long id);             // 0 assigns new IDs again
  void SetExtra(const std::string& name, const std::string& value);
  void ClearExtras();
  // Appends "key1=value1" to "keyN=valueN" without looking for duplicates (big answers).
  void AddNumberedExtras(long count);

 private:
  std::mutex lock_;
  std::string isp_;
  std::string country_;
  long profile_;
  long nextAgentId_;
  long fixedAgentId_ = 0;
  std::string ipAddress_;
  std::vector<std::pair<std::string, std::string>> extras_;
};
