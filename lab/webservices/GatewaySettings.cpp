/*
 * Builds the gateway.ini text from settings that may change between requests, so the methods hold
 * one mutex for their whole run and must not call one another, as it is not recursive.
 */
#include "lab/webservices/GatewaySettings.h"

#include <cstdlib>

GatewaySettings::GatewaySettings(std::string isp, std::string country, long profile, long firstAgentId)
    : isp_(std::move(isp)), country_(std::move(country)), profile_(profile), nextAgentId_(firstAgentId) {}

std::string GatewaySettings::Answer(const std::string& remote, const std::string& agent) {
  std::lock_guard<std::mutex> hold(lock_);
  // Empty or non-numeric text parses as 0 and so counts as having no ID. With a first ID of 1000,
  // two such agents get 1000 and 1001, an agent sending 77 gets 77 back, and a fixed ID overrides
  // both without using up a number.
  long agentId = std::strtol(agent.c_str(), nullptr, 10);
  if (fixedAgentId_ != 0) {
    agentId = fixedAgentId_;
  } else if (agentId == 0) {
    agentId = nextAgentId_++;
  }
  std::string ini = "[gateway]\r\n";
  ini += "ip_address=" + (ipAddress_.empty() ? remote : ipAddress_) + "\r\n";
  ini += "isp=" + isp_ + "\r\n";
  ini += "country=" + country_ + "\r\n";
  ini += "profile=" + std::to_string(profile_) + "\r\n";
  ini += "agent_id=" + std::to_string(agentId) + "\r\n";
  for (const auto& [name, value] : extras_) ini += name + "=" + value + "\r\n";
  return ini;
}

void GatewaySettings::SetIsp(const std::string& isp) {
  std::lock_guard<std::mutex> hold(lock_);
  isp_ = isp;
}

void GatewaySettings::SetCountry(const std::string& country) {
  std::lock_guard<std::mutex> hold(lock_);
  country_ = country;
}

void GatewaySettings::SetProfile(long profile) {
  std::lock_guard<std::mutex> hold(lock_);
  profile_ = profile;
}

void GatewaySettings::SetIpAddress(const std::string& ip) {
  std::lock_guard<std::mutex> hold(lock_);
  ipAddress_ = ip;
}

void GatewaySettings::SetFixedAgentId(long id) {
  std::lock_guard<std::mutex> hold(lock_);
  fixedAgentId_ = id;
}

void GatewaySettings::SetExtra(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> hold(lock_);
  // Replacing in place keeps the order of the lines; if a name occurs twice, only its first entry
  // changes.
  for (auto& extra : extras_) {
    if (extra.first == name) {
      extra.second = value;
      return;
    }
  }
  extras_.emplace_back(name, value);
}

void GatewaySettings::ClearExtras() {
  std::lock_guard<std::mutex> hold(lock_);
  extras_.clear();
}

void GatewaySettings::AddNumberedExtras(long count) {
  std::lock_guard<std::mutex> hold(lock_);
  // A count of zero or less adds nothing.
  for (long i = 1; i <= count; ++i) extras_.emplace_back("key" + std::to_string(i), "value" + std::to_string(i));
}
